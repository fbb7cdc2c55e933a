import runpy
from pathlib import Path

import pytest

from sorvane.contract import models
from sorvane.contract.countries.br.local_extractor import extract
from sorvane.contract.countries.br.registry_db import RegistroLocal, normalizar_nome
from sorvane.contract.countries.br.registry_import import importar

RAIZ = Path(__file__).resolve().parents[2]
CONTRATOS = Path(__file__).resolve().parent / "contratos"
EXEMPLO = (RAIZ / "examples" / "contrato_exemplo.txt").read_text(encoding="utf-8")
LOCACAO = (CONTRATOS / "locacao_assinatura_digital.txt").read_text(encoding="utf-8")
FORNECIMENTO = (CONTRATOS / "fornecimento_compacto.txt").read_text(encoding="utf-8")
CESSAO = (CONTRATOS / "cessao_partes_em_clausula.txt").read_text(encoding="utf-8")

ESPERADO = {
    "exemplo": (
        EXEMPLO,
        [("12.345.678/0001-95", "ALFA TECNOLOGIA E SISTEMAS LTDA", "CONTRATANTE",
          "Rua das Flores, nº 123, Sala 4, Centro, São Paulo/SP, CEP 01001000"),
         ("98.765.432/0001-98", "BETA SERVIÇOS DE LIMPEZA S.A.", "CONTRATADA",
          "Avenida Rio Branco, nº 45, Andar 12, Centro, Rio de Janeiro/RJ, CEP 20090003")],
        [("MARIANA COSTA RIBEIRO", "Sócia-Administradora", "529.982.247-25", "ALFA TECNOLOGIA E SISTEMAS LTDA",
          "12.345.678/0001-95", "manuscrita"),
         ("JOÃO CARLOS DA SILVA", "Diretor", "111.444.777-35", "BETA SERVIÇOS DE LIMPEZA S.A.",
          "98.765.432/0001-98", "manuscrita")],
        {"tipo_contrato": "CONTRATO DE PRESTAÇÃO DE SERVIÇOS DE LIMPEZA E CONSERVAÇÃO",
         "data": "15 de março de 2024", "vigencia": "12 (doze) meses",
         "valor": "R$ 18.500,00 (dezoito mil e quinhentos reais)", "foro": "Comarca de São Paulo/SP"},
    ),
    # one paragraph, "de um lado / de outro lado", title case, CNPJ without mask or in parentheses,
    # "estabelecida na", quoted roles, an intervening party, digital signatures
    "locacao": (
        LOCACAO,
        [("45678912000155", "Gama Participações Ltda", "LOCADORA",
          "Rua da Bahia, 900, Lourdes, Belo Horizonte - MG, CEP 30160-011"),
         ("32.165.498/0001-39", "Delta Construções Eireli", "LOCATÁRIA", "Rua XV de Novembro, 700, Centro, Curitiba/PR"),
         ("74.185.296/0001-07", "ÉPSILON CONSULTORIA EMPRESARIAL LTDA", "INTERVENIENTE",
          "Avenida Ipiranga, 6681, Prédio 32, Porto Alegre/RS")],
        [("Pedro Henrique Gomes", None, "864.213.579-46", "Gama Participações Ltda", "45678912000155", "digital"),
         ("Carlos Eduardo Mendes", "Titular", "975.318.642-82", "Delta Construções Eireli", "32.165.498/0001-39",
          "digital"),
         ("Luciana Borges Tavares", "Sócia", None, "ÉPSILON CONSULTORIA EMPRESARIAL LTDA", "74.185.296/0001-07",
          "digital")],
        {"tipo_contrato": "Instrumento Particular de Contrato de Locação de Equipamentos",
         "objeto": "a locação de 3 (três) escavadeiras hidráulicas", "data": "2 de fevereiro de 2024",
         "vigencia": "6 (seis) meses", "valor": "R$ 42.000,00 (quarenta e dois mil reais)",
         "foro": "Comarca de Belo Horizonte"},
    ),
    # numbered label lines, spaced CNPJ, trade name, two representatives after a plural title,
    # "p/ EMPRESA" and "Nome - Cargo" signature lines, numeric date, no court clause
    "fornecimento": (
        FORNECIMENTO,
        [("98765432/0001-98", "BETA SERVIÇOS DE LIMPEZA S/A", "CONTRATANTE", "Av. Rio Branco, 45, Rio de Janeiro/RJ"),
         ("12 345 678 0001 95", "ALFA TECNOLOGIA E SISTEMAS LTDA", "CONTRATADA", "Rua das Flores, 123, São Paulo/SP")],
        [("JOÃO CARLOS DA SILVA", "Diretor", "111.444.777-35", "BETA SERVIÇOS DE LIMPEZA S/A", "98765432/0001-98",
          "manuscrita"),
         ("ANA PAULA FERREIRA", "Diretor", "246.813.579-28", "BETA SERVIÇOS DE LIMPEZA S/A", "98765432/0001-98",
          "manuscrita"),
         ("Mariana Costa Ribeiro", "Sócia-Administradora", "529.982.247-25", "ALFA TECNOLOGIA E SISTEMAS LTDA",
          "12 345 678 0001 95", "manuscrita")],
        {"tipo_contrato": "CONTRATO DE FORNECIMENTO", "objeto": "O fornecimento de licenças de software de gestão",
         "data": "05/06/2024", "vigencia": "prazo indeterminado", "valor": "R$ 120.000,00", "foro": None},
    ),
    # parties qualified inside the first clause, "1.1." numbering, other role words, no signature block
    "cessao": (
        CESSAO,
        [("45.678.912/0001-55", "GAMA PARTICIPAÇÕES LTDA", "CEDENTE", "Rua da Bahia, 900, Belo Horizonte/MG"),
         ("12.345.678/0001-95", "ALFA TECNOLOGIA E SISTEMAS LTDA", "CESSIONÁRIA", "Rua das Flores, 123, São Paulo/SP")],
        [("PEDRO HENRIQUE GOMES", "Sócio-administrador", None, "GAMA PARTICIPAÇÕES LTDA", "45.678.912/0001-55", None),
         ("MARIANA COSTA RIBEIRO", None, None, "ALFA TECNOLOGIA E SISTEMAS LTDA", "12.345.678/0001-95", None)],
        {"tipo_contrato": "CONTRATO DE CESSÃO DE USO", "objeto": "Cessão de uso de sala comercial", "data": None,
         "valor": None},
    ),
}


@pytest.mark.parametrize("caso", list(ESPERADO))
def test_empresas(caso):
    texto, empresas, _, _ = ESPERADO[caso]
    r = extract("empresas", texto)
    assert [(e["cnpj"], e["razao_social"], e["papel_no_contrato"], e["endereco"]) for e in r["empresas"]] == empresas
    assert models.ExtracaoEmpresas(**r).model_dump() == r


@pytest.mark.parametrize("caso", list(ESPERADO))
def test_assinaturas(caso):
    texto, _, assinaturas, _ = ESPERADO[caso]
    r = extract("assinaturas", texto)
    got = [(a["nome_signatario"], a["cargo"], a["cpf"], a["empresa_representada"], a["cnpj_empresa"],
            a["tipo_assinatura"]) for a in r["assinaturas"]]
    assert got == assinaturas           # witnesses are not there
    assert models.ExtracaoAssinaturas(**r).model_dump() == r


@pytest.mark.parametrize("caso", list(ESPERADO))
def test_dados_contrato(caso):
    texto, _, _, dados = ESPERADO[caso]
    r = extract("dados_contrato", texto)
    assert list(r) == ["tipo_contrato", "objeto", "data", "vigencia", "valor", "foro"]
    assert {k: r[k] for k in dados} == dados
    assert models.ExtracaoDadosContrato(**r).model_dump() == r


def test_objeto_of_sample():
    assert extract("dados_contrato", EXEMPLO)["objeto"].startswith(
        "a prestação, pela CONTRATADA, de serviços de limpeza e conservação predial")


def test_text_without_parties():
    assert extract("empresas", "") == {"empresas": []}
    assert extract("assinaturas", "Ata de reunião.\n\n____________\nNome: Fulano de Tal") == {
        "assinaturas": [{"nome_signatario": "Fulano de Tal", "tipo_assinatura": "manuscrita", "cargo": None,
                         "cpf": None, "empresa_representada": None, "cnpj_empresa": None}]}
    assert set(extract("dados_contrato", "").values()) == {None}


def test_arguments():
    with pytest.raises(ValueError, match="Pergunta desconhecida"):
        extract("socios", EXEMPLO)
    with pytest.raises(TypeError, match="Argument 'text' has incorrect type \\(expected str, got bytes\\)"):
        extract("empresas", EXEMPLO.encode())
    with pytest.raises(TypeError, match="Argument 'tag' has incorrect type"):
        extract(None, EXEMPLO)


def test_same_answers_from_the_rendered_pdf(tmp_path):
    pdfium = pytest.importorskip("pypdfium2")
    pytest.importorskip("fpdf")
    render = runpy.run_path(str(RAIZ / "examples" / "make_sample_pdf.py"))["render"]
    pdf = render(EXEMPLO, tmp_path / "contrato.pdf")
    doc = pdfium.PdfDocument(str(pdf))
    texto = "\n".join(doc[i].get_textpage().get_text_range() for i in range(len(doc)))
    doc.close()
    # wrapped lines, no blank lines, "\r\n" and a plain hyphen for the en dash: same answers
    for tag in ("empresas", "assinaturas", "dados_contrato"):
        assert extract(tag, texto) == extract(tag, EXEMPLO)


def test_sample_contract_matches_the_sample_registry(tmp_path):
    """The sample data hang together: every company is in the registry, every signatory is a partner."""
    db = tmp_path / "r.db"
    assert importar(RAIZ / "examples" / "registro", db, silencioso=True).ok
    with RegistroLocal(db) as reg:
        for texto in (EXEMPLO, LOCACAO, FORNECIMENTO, CESSAO):
            empresas = extract("empresas", texto)["empresas"]
            registros = {}
            for e in empresas:
                r = reg.lookup(e["cnpj"])
                assert r is not None and normalizar_nome(r["razao_social"]).startswith(
                    normalizar_nome(e["razao_social"])[:12])
                assert reg.search(e["razao_social"])["cnpj"] == r["cnpj"]
                registros[e["cnpj"]] = r
            for a in extract("assinaturas", texto)["assinaturas"]:
                socios = registros[a["cnpj_empresa"]]["socios"]
                nomes = {normalizar_nome(s["nome"]) for s in socios} | {
                    normalizar_nome(s["nome_representante"]) for s in socios if s["nome_representante"]}
                assert normalizar_nome(a["nome_signatario"]) in nomes
