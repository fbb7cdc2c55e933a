"""A contract verified from end to end: generated PDF, local provider, locally served registry."""
import pytest

from sorvane.contract.countries.br import cnpj
from support.pdfs import text_pdf

CNPJ_ACME = "11.222.333/0001-81"
def contract_pages(signer="Ana Souza"):
    return [
        "CONTRATO DE PRESTAÇÃO DE SERVIÇOS\n\n"
        "CONTRATANTE: ACME SERVIÇOS LTDA, pessoa jurídica de direito privado, inscrita no CNPJ sob o "
        f"nº {CNPJ_ACME}, com sede na Rua das Flores, 100, Centro, São Paulo, SP, 01000000, neste ato "
        f"representada por sua sócia administradora {signer}.",
        "CLÁUSULA PRIMEIRA - DO OBJETO\nPrestação de serviços de limpeza.\n"
        "CLÁUSULA SEGUNDA - DO VALOR\nR$ 10.000,00 mensais.\n"
        "CLÁUSULA TERCEIRA - DO FORO\nFica eleito o foro de São Paulo.",
        "São Paulo, 10 de janeiro de 2024.\n\nAssinatura: ____________________\n"
        f"{signer} - CPF 123.456.789-00\nTestemunha: Carlos Lima",
    ]


CONTRACT_PAGES = contract_pages()
REGISTRY_RECORD = {
    "razao_social": "ACME SERVICOS LTDA",
    "descricao_situacao_cadastral": "ATIVA",
    "logradouro": "RUA DAS FLORES",
    "numero": "100",
    "bairro": "CENTRO",
    "municipio": "SAO PAULO",
    "uf": "SP",
    "cep": "01000000",
    "qsa": [{"nome_socio": "ANA SOUZA", "qualificacao_socio": "Sócio-Administrador"}],
}
EMPRESAS = {"empresas": [{
    "cnpj": CNPJ_ACME, "razao_social": "ACME SERVIÇOS LTDA",
    "endereco": "Rua das Flores, 100, Centro, São Paulo, SP, 01000000", "papel_no_contrato": "contratante",
}]}
DADOS = {"tipo_contrato": "Prestação de serviços", "objeto": "Limpeza", "valor": "R$ 10.000,00 mensais",
         "foro": "São Paulo"}


def signatory(name):
    return {"assinaturas": [{"nome_signatario": name, "cargo": "Sócia administradora",
                             "empresa_representada": "ACME SERVIÇOS LTDA", "cnpj_empresa": CNPJ_ACME}]}


@pytest.fixture
def setting(tmp_path, monkeypatch, http_server, openai_server):
    """The contract PDF, the provider and the registry services, all local."""
    for name in ("AZURE_API_KEY", "AZURE_API_ENDPOINT", "AZURE_DEPLOYMENT_NAME", "SORVANE_PROVIDER"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("OPENAI_API_KEY", "sk-e2e-test")
    monkeypatch.setenv("OPENAI_BASE_URL", openai_server.base_url)
    monkeypatch.setattr(cnpj, "BRASIL_API_URL", http_server.url + "/api/cnpj/v1/{cnpj}")
    monkeypatch.setattr(cnpj, "RECEITA_WS_URL", http_server.url + "/v1/cnpj/{cnpj}")
    monkeypatch.setattr(cnpj, "CASADOSDADOS_API", http_server.url + "/v2/public/cnpj/search")
    http_server.route("GET", "/api/cnpj/v1/11222333000181", body=REGISTRY_RECORD)
    openai_server.answer("empresas", EMPRESAS, prompt_tokens=1000, completion_tokens=100)
    openai_server.answer("dados_contrato", DADOS, prompt_tokens=800, completion_tokens=50)
    return text_pdf(tmp_path / "contrato.pdf", CONTRACT_PAGES), http_server, openai_server


@pytest.mark.parametrize(
    "signer, verdict, justification, rejected",
    [
        ("Ana Souza", "APROVADO", "Todos os 5 campos verificados foram aprovados", []),
        ("Pedro Alves", "REPROVADO", "1 campo(s) reprovado(s)", ["Poder de Assinatura - Pedro Alves"]),
    ],
)
def test_verificar_contrato_end_to_end(setting, tmp_path, signer, verdict, justification, rejected):
    from sorvane.contract import verificar_contrato

    _, registry, provider = setting
    pdf = text_pdf(tmp_path / "assinado.pdf", contract_pages(signer))
    provider.answer("assinaturas", signatory(signer), prompt_tokens=500, completion_tokens=40)
    result = verificar_contrato(str(pdf), "BR", verbose=False)

    assert (result["resultado_final"], result["justificativa"]) == (verdict, justification)
    assert result["campos_reprovados"] == rejected
    assert result["campos_aprovados"][:4] == [
        "CNPJ - ACME SERVICOS LTDA", "Situação Cadastral - ACME SERVICOS LTDA",
        "Razão Social - ACME SERVICOS LTDA", "Endereço - ACME SERVICOS LTDA",
    ]
    (empresa,) = result["empresas"]
    assert empresa["cnpj_encontrado"] and empresa["empresa_ativa"] and empresa["razao_social_confere"]
    assert result["assinaturas"][0]["tem_poder_assinatura"] is (verdict == "APROVADO")
    assert result["dados_contrato"]["foro"] == "São Paulo"
    assert result["metricas"]["tokens"] == 1100 + 540 + 850
    assert result["metricas"]["custo_usd"] == pytest.approx((2300 * 2.50 + 190 * 10.00) / 1e6)
    assert result["metricas"]["requisicoes"] == 1

    # the three questions in one request, the document text sent once
    (request,) = provider.requests
    assert request.schema_name == "RespostasEmLote" and request.body["model"] == "gpt-4o"
    assert request.text.count("inscrita no CNPJ") == 1 and "Testemunha: Carlos Lima" in request.text
    assert result["assinaturas"][0]["origem"]["pagina"] == 1  # named first in the representation clause
    assert [r.path for r in registry.requests] == ["/api/cnpj/v1/11222333000181"]


def test_verbose_run_prints_the_report(setting, capsys):
    from sorvane.contract import verificar_contrato

    pdf, _, provider = setting
    provider.answer("assinaturas", signatory("Ana Souza"))
    verificar_contrato(pdf, "BR")
    out = capsys.readouterr().out
    assert "RESULTADO FINAL: APROVADO" in out
    assert "sk-e2e-test" not in out


def test_engine_missing_gives_pending(setting, monkeypatch):
    import sys

    from sorvane.contract import verificar_contrato

    pdf, _, provider = setting
    monkeypatch.setitem(sys.modules, "pypdfium2", None)
    result = verificar_contrato(pdf, "BR", verbose=False)
    assert result["resultado_final"] == "PENDENTE"
    assert result["justificativa"] == "Sorvane não disponível. Instale com: pip install sorvane"
    assert provider.requests == []
