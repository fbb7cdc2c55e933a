import json
import re
import runpy
from pathlib import Path

import pypdfium2 as pdfium
import pytest

from sorvane.contract import models
from sorvane.contract.countries.br.cnpj import limpar_cnpj
from sorvane.contract.countries.br.keywords import normalizar_texto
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
                         "cpf": None, "empresa_representada": None, "cnpj_empresa": None, "origem": None,
                         "incerto": None}]}
    assert set(extract("dados_contrato", "").values()) == {None}


def test_arguments():
    with pytest.raises(ValueError, match="Pergunta desconhecida"):
        extract("socios", EXEMPLO)
    with pytest.raises(TypeError, match="Argument 'text' has incorrect type \\(expected str, got bytes\\)"):
        extract("empresas", EXEMPLO.encode())
    with pytest.raises(TypeError, match="Argument 'tag' has incorrect type"):
        extract(None, EXEMPLO)


def test_same_answers_from_the_rendered_pdf(tmp_path):
    texto = _texto_do_pdf(EXEMPLO, tmp_path / "contrato.pdf")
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


# --- The contract corpus: real layouts, rendered to PDF and read back from its text layer ----

CORPUS = RAIZ / "examples" / "corpus"
CONTRATOS_CORPUS = sorted((CORPUS / "contratos").glob("*.txt"))
_RENDER = {}


def _render(texto, destino):
    if "render" not in _RENDER:
        _RENDER["render"] = runpy.run_path(str(RAIZ / "examples" / "make_sample_pdf.py"))["render"]
    return _RENDER["render"](texto, destino)


def _texto_do_pdf(texto, destino):
    """The text the local provider gets: the PDF text layer, page by page."""
    doc = pdfium.PdfDocument(str(_render(texto, destino)))
    try:
        return "\n\n".join(doc[i].get_textpage().get_text_bounded() for i in range(len(doc))).replace("\r\n", "\n")
    finally:
        doc.close()


def _nome(texto):
    return " ".join(normalizar_texto(texto or "").split()).rstrip(".")


def _palavras(endereco):
    return set(re.sub(r"[^\w]+", " ", normalizar_texto(endereco or "")).split())


def test_corpus_is_large_and_varied():
    esperados = [json.loads(t.with_suffix(".json").read_text(encoding="utf-8")) for t in CONTRATOS_CORPUS]
    assert len(esperados) >= 25
    conjuntos = {e["conjunto"] for e in esperados}
    assert "desenvolvimento" in conjuntos and any(c.startswith("reserva") for c in conjuntos)
    assert {e["veredito"] for e in esperados} == {"APROVADO", "REPROVADO", "PENDENTE"}


@pytest.mark.parametrize("contrato", CONTRATOS_CORPUS, ids=lambda p: p.stem)
def test_corpus_extraction(contrato, tmp_path):
    """Every corpus contract: its companies (exact name, CNPJ, role, address words, in order)
    and its signatories, each with the company they sign for; nobody else."""
    esperado = json.loads(contrato.with_suffix(".json").read_text(encoding="utf-8"))
    texto = _texto_do_pdf(contrato.read_text(encoding="utf-8"), tmp_path / "c.pdf")
    empresas = extract("empresas", texto)["empresas"]
    assert [(_nome(e["razao_social"]), limpar_cnpj(e["cnpj"]), _nome(e["papel_no_contrato"]), _palavras(e["endereco"]))
            for e in empresas] == [
        (_nome(e["razao_social"]), limpar_cnpj(e["cnpj"]), _nome(e["papel"]), _palavras(e["endereco"]))
        for e in esperado["empresas"]]
    assinaturas = extract("assinaturas", texto)["assinaturas"]
    assert {_nome(a["nome_signatario"]): _nome(a["empresa_representada"]) for a in assinaturas} == {
        _nome(s["nome"]): _nome(s["empresa"]) for s in esperado["signatarios"]}
    cnpjs = {_nome(e["razao_social"]): e["cnpj"] for e in empresas}
    assert all(a["cnpj_empresa"] == cnpjs[_nome(a["empresa_representada"])] for a in assinaturas)
    assert models.ExtracaoAssinaturas(assinaturas=assinaturas).model_dump()["assinaturas"] == assinaturas


def test_corpus_registry_matches_the_corpus(tmp_path):
    """The corpus registry says what the expected verdicts assume: every company of an
    approved contract is there (by its CNPJ) with its signatories in the partner list."""
    db = tmp_path / "r.db"
    assert importar(CORPUS / "registro", db, silencioso=True).ok
    with RegistroLocal(db) as reg:
        for contrato in CONTRATOS_CORPUS:
            esperado = json.loads(contrato.with_suffix(".json").read_text(encoding="utf-8"))
            if esperado["veredito"] != "APROVADO":
                continue
            for e in esperado["empresas"]:
                r = reg.lookup(e["cnpj"])
                assert r is not None and r["situacao"] == "ATIVA", (contrato.stem, e["razao_social"])
                assert _nome(r["razao_social"]) == _nome(e["razao_social"])
                socios = {_nome(s["nome"]) for s in r["socios"]} | {_nome(s["nome_representante"]) for s in r["socios"]}
                for s in esperado["signatarios"]:
                    if _nome(s["empresa"]) == _nome(e["razao_social"]):
                        assert _nome(s["nome"]) in socios, (contrato.stem, s["nome"])


@pytest.mark.parametrize("contrato, veredito", [
    ("15_falha_signatario", "REPROVADO"),   # the contractor's signer is not in its partner list
    ("16_falha_inapta", "REPROVADO"),       # the supplier is INAPTA in the registry
    ("18_falha_baixada", "REPROVADO"),      # the subcontractor is BAIXADA
    ("17_falha_endereco", "PENDENTE"),      # the licensor's address is not its registered one
    ("19_cnpj_alfanumerico", "APROVADO"),   # a company with an alphanumeric CNPJ, found by it
    ("25_transporte_sem_signatarios", "PENDENTE"),  # nobody is named as signing
    ("26_aditivo_cnpj_errado", "PENDENTE"),  # found by name under another CNPJ than the written one
])
def test_planted_faults_give_their_verdict_offline(contrato, veredito, tmp_path, monkeypatch):
    from sorvane.contract import ContractChecker

    db = tmp_path / "r.db"
    assert importar(CORPUS / "registro", db, silencioso=True).ok
    monkeypatch.setenv("SORVANE_REGISTRY", str(db))
    pdf = _render((CORPUS / "contratos" / f"{contrato}.txt").read_text(encoding="utf-8"), tmp_path / "c.pdf")
    r = ContractChecker(country="BR", provider="local", verbose=False).verificar(str(pdf))
    assert r["resultado_final"] == veredito
    assert {e["razao_social_contrato"] for e in r["empresas"]} == {
        e["razao_social"] for e in json.loads((CORPUS / "contratos" / f"{contrato}.json").read_text())["empresas"]}


# --- Small fixtures for the tricky cases --------------------------------------------------

_QUALIFICACAO = ", inscrita no CNPJ sob o nº 23.456.781/0001-29, com sede na Rua A, 10, Centro, Natal/RN"


@pytest.mark.parametrize("texto, nome", [
    ("CONTRATANTE: AURORA SOFTWARE LTDA." + _QUALIFICACAO, "AURORA SOFTWARE LTDA"),
    ("CONTRATO DE PRESTAÇÃO DE SERVIÇOS\nAURORA SOFTWARE LTDA" + _QUALIFICACAO, "AURORA SOFTWARE LTDA"),
    ("Pelo presente, de um lado Beta S.A., CNPJ 11.222.333/0001-81, e a empresa AURORA SOFTWARE LTDA"
     + _QUALIFICACAO, "AURORA SOFTWARE LTDA"),
    ("Beta S.A., CNPJ 11.222.333/0001-81, doravante CONTRATANTE; E, de outro lado, AURORA SOFTWARE LTDA"
     + _QUALIFICACAO, "AURORA SOFTWARE LTDA"),
    ("DISTRIBUIDORA AURORA LTDA, cujo nome fantasia é Aurora" + _QUALIFICACAO, "DISTRIBUIDORA AURORA LTDA"),
    ("REPRESENTADA\nAurora Software Ltda." + _QUALIFICACAO, "Aurora Software Ltda"),
    ("II) e a empresa AURORA SOFTWARE LTDA" + _QUALIFICACAO, "AURORA SOFTWARE LTDA"),
    ("(b) AURORA SOFTWARE LTDA" + _QUALIFICACAO, "AURORA SOFTWARE LTDA"),
    ("como INTERVENIENTE ANUENTE, GRANITO PARTICIPAÇÕES S.A." + _QUALIFICACAO, "GRANITO PARTICIPAÇÕES S.A."),
    ("I - AURORA COMÉRCIO LTDA - ME" + _QUALIFICACAO, "AURORA COMÉRCIO LTDA - ME"),
    ("CONTRATADA – ALFA - COMÉRCIO E SERVIÇOS LTDA" + _QUALIFICACAO, "ALFA - COMÉRCIO E SERVIÇOS LTDA"),
    ("CONTRATANTE: iFood LTDA" + _QUALIFICACAO, "iFood LTDA"),
    ("De um lado, eBay Comércio do Brasil Ltda." + _QUALIFICACAO, "eBay Comércio do Brasil Ltda"),
    ("CONTRATANTE: ALFA tecnologia LTDA" + _QUALIFICACAO, "ALFA tecnologia LTDA"),
    ("De um lado, a empresa ALFA LTDA" + _QUALIFICACAO, "ALFA LTDA"),
    ("CONTRATANTE: LTDA" + _QUALIFICACAO, None),
], ids=["label", "title-above", "e-a-empresa", "de-outro-lado", "nome-fantasia", "role-line", "numbered",
        "lettered", "como",
        "dash-me", "dash-inside", "brand-lower-first", "brand-in-text", "lower-case-word", "article-outside",
        "only-legal-form"])
def test_company_name_is_exact(texto, nome):
    assert extract("empresas", texto)["empresas"][-1]["razao_social"] == nome


@pytest.mark.parametrize("linha", ["CEP 13015-002", "RG 12.345.678-9"])
def test_a_label_and_a_number_are_no_company_name(linha):
    """A line of address or registration data broken off its paragraph (as OCR leaves
    them) before a party's qualification is not taken as the company's name."""
    empresas = extract("empresas", linha + "\n" + _QUALIFICACAO.lstrip(","))["empresas"]
    assert all(e["razao_social"] != linha for e in empresas)


@pytest.mark.parametrize("escrito, esperado", [
    ("nº 23.456.781/0001-29", "23.456.781/0001-29"),
    ("nº 23456781000129", "23456781000129"),
    ("nº 23.456.781/\n0001-29", "23.456.781/0001-29"),               # broken across lines
    ("nº 23.456.781.0001-29", "23.456.781.0001-29"),                  # dot instead of slash
    ("nº 23456781/0001-29", "23456781/0001-29"),                      # missing dots
    ("nº 56.712.384/0002-00", "56.712.384/0002-00"),                  # branch
    ("nº 12.ABC.345/01DE-35", "12.ABC.345/01DE-35"),                  # alphanumeric, masked
    ("nº 12ABC34501DE35", "12ABC34501DE35"),                          # alphanumeric, bare
    ("nº ABCDEFGH000135", "ABCDEFGH000135"),                          # alphanumeric root of letters only
    ("nº 23.456.781/0001-28", "23.456.781/0001-28"),                  # wrong check digit: as written
])
def test_cnpj_in_every_form(escrito, esperado):
    texto = f"CONTRATADA: AURORA SOFTWARE LTDA, inscrita no CNPJ sob o {escrito}, com sede na Rua A, 10, Natal/RN."
    assert extract("empresas", texto)["empresas"][0]["cnpj"] == esperado


def test_parties_in_a_table():
    texto = ("PARTES\nCONTRATANTE | AURORA SOFTWARE LTDA | CNPJ 23.456.781/0001-29 | Rua A, 10,\nCentro, Natal/RN\n"
             "CONTRATADA | POLARIS LIMPEZA LTDA | CNPJ 37.894.561/0001-91 | Rua B, 20, Manaus/AM\n"
             "As partes acima identificadas resolvem o que segue.")
    assert [(e["razao_social"], e["cnpj"], e["papel_no_contrato"], e["endereco"])
            for e in extract("empresas", texto)["empresas"]] == [
        ("AURORA SOFTWARE LTDA", "23.456.781/0001-29", "CONTRATANTE", "Rua A, 10, Centro, Natal/RN"),
        ("POLARIS LIMPEZA LTDA", "37.894.561/0001-91", "CONTRATADA", "Rua B, 20, Manaus/AM")]


def test_cnpj_is_never_invented():
    # an unlabelled number that is not a valid CNPJ is not taken; a valid one elsewhere is
    texto = ("CONTRATADA: AURORA SOFTWARE LTDA, protocolo 12345678901234, com sede na Rua A, 10, Natal/RN, "
             "pessoa jurídica.")
    assert extract("empresas", texto)["empresas"][0]["cnpj"] is None
    texto = texto.replace("protocolo 12345678901234", "NIRE 12345678901234, registro 23456781000129")
    assert extract("empresas", texto)["empresas"][0]["cnpj"] == "23456781000129"


@pytest.mark.parametrize("escrito, esperado", [
    ("Rua A, nº 10, Centro, na cidade de São Paulo, Estado de São Paulo, CEP 01001-000",
     "Rua A, nº 10, Centro, São Paulo/SP, CEP 01001-000"),
    ("Rua A, 10, Centro, Curitiba, Paraná, CEP 80060-010", "Rua A, 10, Centro, Curitiba/PR, CEP 80060-010"),
    ("Av. B, 1012, Centro, nesta Capital, CEP 20071-002", "Av. B, 1012, Centro, CEP 20071-002"),
    ("Rua C, 5, Centro, São Paulo, CEP 01001-000", "Rua C, 5, Centro, São Paulo, CEP 01001-000"),
    ("Rua D, 7, no município de Nova Lima, Estado de Minas Gerais", "Rua D, 7, Nova Lima/MG"),
    ("Rua E, 9, Goiânia - GO (\"FABRICANTE\")", "Rua E, 9, Goiânia - GO"),
])
def test_address_as_the_registry_writes_it(escrito, esperado):
    texto = f"CONTRATADA: AURORA SOFTWARE LTDA, CNPJ 23.456.781/0001-29, com sede na {escrito}, neste ato representada."
    assert extract("empresas", texto)["empresas"][0]["endereco"] == esperado


@pytest.mark.parametrize("texto, papel", [
    ("doravante denominada simplesmente CONTRATADA", "CONTRATADA"),
    ("aqui denominada LOCADORA", "LOCADORA"),
    ("denominada de LOCATÁRIA", "LOCATÁRIA"),
    ("adiante designada simplesmente \"COMODANTE\"", "COMODANTE"),
    ("doravante chamada PARTE REVELADORA", "PARTE REVELADORA"),
    ("(\"FABRICANTE\")", "FABRICANTE"),
    ("doravante denominada SEGUNDA CONSORCIADA", "SEGUNDA CONSORCIADA"),
])
def test_designations(texto, papel):
    assert extract("empresas", "AURORA SOFTWARE LTDA" + _QUALIFICACAO + ", " + texto + ".")["empresas"][0][
        "papel_no_contrato"] == papel


_PARTES = ("CONTRATANTE: AURORA SOFTWARE LTDA, CNPJ 23.456.781/0001-29, com sede na Rua A, 10, Natal/RN.\n"
           "CONTRATADA: POLARIS LIMPEZA LTDA, CNPJ 37.894.561/0001-91, com sede na Rua B, 20, Manaus/AM.\n"
           "CLÁUSULA PRIMEIRA – DO OBJETO\nLimpeza.\nCLÁUSULA SEGUNDA – DO PREÇO\nValor: R$ __________\n"
           "Parágrafo Único\nNatal, 1 de março de 2025.\n")


def _assinantes(blocos):
    return {a["nome_signatario"]: a["empresa_representada"]
            for a in extract("assinaturas", _PARTES + blocos)["assinaturas"]}


@pytest.mark.parametrize("blocos, esperado", [
    # stacked, label above, "Nome:" field
    ("CONTRATANTE:\n__________\nNome: Helena Marques Viana\nCONTRATADA:\n__________\nNome: Wellington Souza Barros",
     {"Helena Marques Viana": "AURORA SOFTWARE LTDA", "Wellington Souza Barros": "POLARIS LIMPEZA LTDA"}),
    # two blocks side by side, the text layer runs their lines together
    ("__________ __________\nAURORA SOFTWARE LTDA POLARIS LIMPEZA LTDA\nHelena Marques Viana Wellington Souza Barros",
     {"Helena Marques Viana": "AURORA SOFTWARE LTDA", "Wellington Souza Barros": "POLARIS LIMPEZA LTDA"}),
    # side by side, labelled fields of both columns on one line, interleaved rows
    ("CONTRATANTE: CONTRATADA:\n__________\n__________\nNome: Helena Marques Viana Nome: Wellington Souza Barros",
     {"Helena Marques Viana": "AURORA SOFTWARE LTDA", "Wellington Souza Barros": "POLARIS LIMPEZA LTDA"}),
    # company written below the name
    ("__________\nHelena Marques Viana\np/ AURORA SOFTWARE LTDA\n__________\nWellington Souza Barros\n"
     "p/ POLARIS LIMPEZA LTDA",
     {"Helena Marques Viana": "AURORA SOFTWARE LTDA", "Wellington Souza Barros": "POLARIS LIMPEZA LTDA"}),
    # several signers for one company, "Rep. legal:", "Por:"
    ("AURORA SOFTWARE LTDA\n__________\nRep. legal: Helena Marques Viana\n__________\nPor: Otávio Reis Brandão\n"
     "POLARIS LIMPEZA LTDA\n__________\nWellington Souza Barros - Diretor",
     {"Helena Marques Viana": "AURORA SOFTWARE LTDA", "Otávio Reis Brandão": "AURORA SOFTWARE LTDA",
      "Wellington Souza Barros": "POLARIS LIMPEZA LTDA"}),
    # witnesses, a guarantor and an engineer sign for themselves
    ("CONTRATANTE:\n__________\nHelena Marques Viana\nFIADOR:\n__________\nCarlos Alberto Mendonça\n"
     "RESPONSÁVEL TÉCNICO:\n__________\nEng. Marcelo Dias Fontoura\nTestemunhas:\n__________ __________\n"
     "Nome: Sérgio Paiva Nunes Nome: Aline Rocha Campos",
     {"Helena Marques Viana": "AURORA SOFTWARE LTDA"}),
    # a second row of blocks without companies continues the columns of the row above
    ("__________ __________\nAURORA SOFTWARE LTDA POLARIS LIMPEZA LTDA\nAna Clara Moura Bruno Dias Leal\n"
     "__________ __________\nCaio Nunes Prado Davi Rocha Silva",
     {"Ana Clara Moura": "AURORA SOFTWARE LTDA", "Bruno Dias Leal": "POLARIS LIMPEZA LTDA",
      "Caio Nunes Prado": "AURORA SOFTWARE LTDA", "Davi Rocha Silva": "POLARIS LIMPEZA LTDA"}),
    # label, line and name on one line, the name wrapped onto the next; a heading above the blocks
    ("ASSINATURAS:\nPor AURORA SOFTWARE LTDA: __________ Helena\nMarques Viana, Sócia\n"
     "Por POLARIS LIMPEZA LTDA: __________ Wellington Souza Barros, Sócio",
     {"Helena Marques Viana": "AURORA SOFTWARE LTDA", "Wellington Souza Barros": "POLARIS LIMPEZA LTDA"}),
    # blanks to fill in the clauses and a place and date written after the blocks are not signatures
    ("__________\nHelena Marques Viana\nAURORA SOFTWARE LTDA\nNova Lima, 18 de junho de 2024.",
     {"Helena Marques Viana": "AURORA SOFTWARE LTDA"}),
    # phrases, roles and titles are not names
    ("E firmam com duas testemunhas.\nSEGUNDA CONTRATANTE\n__________\nSr. Paulo Roberto Amaral\nHead Comercial",
     {"Paulo Roberto Amaral": None}),
    # stray letters read by OCR at a signature line are not a signatory
    ("__________\nHelena Marques Viana\nAURORA SOFTWARE LTDA\n__________\nP E",
     {"Helena Marques Viana": "AURORA SOFTWARE LTDA"}),
], ids=["stacked", "side-by-side", "interleaved-labels", "company-below", "several-signers", "not-signatories",
        "second-row", "wrapped-name", "place-and-date", "phrases", "stray-letters"])
def test_signature_blocks(blocos, esperado):
    assert _assinantes(blocos) == esperado


def test_parties_in_lines_of_items_and_broken_text():
    texto = ("CONTRATANTE\nNome: AURORA SOFTWARE LTDA\nCNPJ: 23.456.781/0001-29\nEndereço: Rua A, 10, Natal/RN\n"
             "Nome: Helena Marques Viana\n"
             "CONTRATADA: POLARIS LIMPEZA LTDA, inscrita no CNPJ sob o nº 37.894.561/0001-91, com sede na Rua B, 20, "
             "Manaus/AM, neste ato repre-\nsentada por seu sócio Wellington Souza Barros.")
    assert [(e["razao_social"], e["endereco"]) for e in extract("empresas", texto)["empresas"]] == [
        ("AURORA SOFTWARE LTDA", "Rua A, 10, Natal/RN"), ("POLARIS LIMPEZA LTDA", "Rua B, 20, Manaus/AM")]
    assert [a["nome_signatario"] for a in extract("assinaturas", texto)["assinaturas"]] == ["Wellington Souza Barros"]


def test_digital_signature_footers():
    r = extract("assinaturas", _PARTES + (
        "Documento assinado digitalmente por HELENA MARQUES VIANA, CPF ***.426.846-**, em 18/06/2024, ICP-Brasil.\n"
        "Assinado de forma digital por AURORA SOFTWARE LTDA:23456781000129\n"
        "Assinado de forma digital por WELLINGTON SOUZA BARROS:***079244***\n"
        "Assinado por:\nOtávio Reis Brandão\n"
        "Documento assinado digitalmente\nBEATRIZ SANTOS CORRÊA\nData: 03/07/2026 10:12:01-0300\n"))["assinaturas"]
    assert [(a["nome_signatario"], a["cpf"], a["tipo_assinatura"]) for a in r] == [
        ("HELENA MARQUES VIANA", "***.426.846-**", "digital"), ("WELLINGTON SOUZA BARROS", None, "digital"),
        ("Otávio Reis Brandão", None, "digital"), ("BEATRIZ SANTOS CORRÊA", None, "digital")]


def test_representatives_of_the_qualification_keep_their_company():
    texto = _PARTES.replace("Natal/RN.", "Natal/RN, neste ato representada por seus sócios Helena Marques Viana "
                                        "e Otávio Reis Brandão.", 1)
    # their names in a row of blocks are linked by the qualification, whatever the row order
    r = {a["nome_signatario"]: (a["empresa_representada"], a["cargo"])
         for a in extract("assinaturas", texto + "__________ __________ __________\n"
                                                "Otávio Reis Brandão Wellington Souza Barros Helena Marques Viana\n"
                                                "AURORA SOFTWARE LTDA POLARIS LIMPEZA LTDA AURORA SOFTWARE LTDA")[
             "assinaturas"]}
    assert r == {"Helena Marques Viana": ("AURORA SOFTWARE LTDA", "Sócio"),
                 "Otávio Reis Brandão": ("AURORA SOFTWARE LTDA", "Sócio"),
                 "Wellington Souza Barros": ("POLARIS LIMPEZA LTDA", None)}


@pytest.mark.parametrize("representacao, esperado", [
    ("representada por seus diretores, ANA LIMA, brasileira, CPF 111.444.777-35, e JOÃO REIS, brasileiro",
     [("ANA LIMA", "Diretor", "111.444.777-35"), ("JOÃO REIS", "Diretor", None)]),
    ("representada por JOÃO DA SILVA, Diretor, brasileiro, administrador",
     [("JOÃO DA SILVA", "Diretor", None)]),
    ("representada pelo Sr. Pedro Gomes, brasileiro, casado, administrador", [("Pedro Gomes", None, None)]),
    ("representada na forma de seu contrato social por Ana Lima e Caio Prado (Sócios)",
     [("Ana Lima", "Sócio", None), ("Caio Prado", "Sócio", None)]),
])
def test_representatives_and_their_titles(representacao, esperado):
    texto = "CONTRATADA: AURORA SOFTWARE LTDA, CNPJ 23.456.781/0001-29, com sede na Rua A, 10, Natal/RN, " + representacao
    assert [(a["nome_signatario"], a["cargo"], a["cpf"]) for a in extract("assinaturas", texto)["assinaturas"]] == esperado
