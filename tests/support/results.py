"""Verification results shaped like ``verificar``'s, for the HTML report tests."""
from __future__ import annotations

PARTNERS = [
    {"nome": "MARIANA COSTA RIBEIRO", "qualificacao": "Sócio-Administrador", "data_entrada": "2015-03-10",
     "cpf_representante": "", "nome_representante": "", "qualificacao_representante": ""},
    {"nome": "GAMA PARTICIPAÇÕES LTDA", "qualificacao": "Sócio", "data_entrada": "2010-01-15",
     "cpf_representante": "***456789**", "nome_representante": "PEDRO HENRIQUE GOMES",
     "qualificacao_representante": "Procurador"},
]


def field(campo, status, contrato, receita, mensagem):
    return {"campo": campo, "status": status, "valor_contrato": contrato, "valor_receita": receita,
            "mensagem": mensagem}


def company(i: int, name: str, *, status="aprovado", **extra) -> dict:
    cnpj = f"{i:02d}.345.678/0001-{i:02d}"
    rec = {
        "cnpj": cnpj, "razao_social_contrato": name, "razao_social_receita": name,
        "papel_no_contrato": "CONTRATADA" if i % 2 else "CONTRATANTE",
        "campos": [
            field("CNPJ", "aprovado", cnpj, cnpj, "CNPJ encontrado"),
            field("Situação Cadastral", status, "-", "ATIVA" if status == "aprovado" else "BAIXADA",
                  "Empresa ATIVA" if status == "aprovado" else "Empresa BAIXADA"),
            field("Razão Social", "aprovado", name, name, "Confere"),
            field("Endereço", "pendente", f"Rua {i}, nº 10", f"RUA {i} 12 CENTRO", "Similaridade: 71%"),
        ],
        "cnpj_encontrado": True, "cnpj_buscado_por_nome": False, "empresa_ativa": status == "aprovado",
        "razao_social_confere": True, "socios": [dict(p) for p in PARTNERS],
        "problemas": [] if status == "aprovado" else ["Empresa com situação: BAIXADA"],
    }
    rec.update(extra)
    return rec


def signatory(name: str, company_rec: dict, *, power=True, qualification="Sócio-Administrador") -> dict:
    status = "aprovado" if power else "reprovado"
    return {
        "nome_signatario": name, "cargo": "Diretora", "empresa_representada": company_rec["razao_social_contrato"],
        "cnpj_empresa": company_rec["cnpj"], "tipo_assinatura": "manuscrita",
        "campos": [field("Poder de Assinatura", status, name, qualification if power else "QSA: X, Y",
                         f"Signatário tem poder ({qualification})" if power else "Signatário NÃO encontrado no QSA")],
        "tem_poder_assinatura": power, "qualificacao_qsa": qualification if power else None,
        "problemas": [] if power else ["Signatário sem poder de assinatura"],
    }


def result(names, *, verdict="REPROVADO", signatories=None) -> dict:
    """A full verification result with one company per name; the last one is not active."""
    companies = [company(i + 1, n, status="reprovado" if i == len(names) - 1 else "aprovado")
                 for i, n in enumerate(names)]
    if signatories is None:
        signatories = [signatory("Mariana Costa Ribeiro", companies[0])] if companies else []
    lists = {"aprovado": [], "reprovado": [], "pendente": []}
    for rec in companies + signatories:
        owner = rec.get("razao_social_receita") or rec.get("nome_signatario")
        for c in rec["campos"]:
            lists[c["status"]].append(f"{c['campo']} - {owner}")
    return {
        "resultado_final": verdict,
        "justificativa": f"{len(lists['reprovado'])} campo(s) reprovado(s)",
        "campos_aprovados": lists["aprovado"], "campos_reprovados": lists["reprovado"],
        "campos_pendentes": lists["pendente"],
        "total_campos": sum(map(len, lists.values())), "total_aprovados": len(lists["aprovado"]),
        "total_reprovados": len(lists["reprovado"]), "total_pendentes": len(lists["pendente"]),
        "empresas": companies, "assinaturas": signatories,
        "dados_contrato": {"tipo_contrato": "Prestação de serviços", "valor": "R$ 18.500,00"},
        "metricas": {"tokens": 12345, "custo_usd": 0.5, "tempo_segundos": 3.14159},
    }
