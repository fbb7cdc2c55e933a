"""What decides APROVADO or REPROVADO, and what stays PENDENTE: signer identity, power by
qualification, uncertain readings, people signing for themselves, and whether every party
and signature the document cites was verified."""
from types import SimpleNamespace

import pytest

from sorvane.contract import checker as ck
from sorvane.contract.countries.br.cnpj import comparar_partes_endereco
from sorvane.contract.models import AssinaturaExtraida
from support.checker_fakes import FakeResult, registro, socio

CNPJ = "11222333000181"
SEMELHANTE = "Nome semelhante no QSA: {}: confirmar identidade"
SEM_PODER = " sem poderes de administração no cadastro: confirmar no contrato social ou procuração"


@pytest.mark.parametrize("nome, qsa, status, mensagem", [
    ("João C. da Silva", [socio("JOAO CARLOS DA SILVA", "Diretor")], "aprovado", "Signatário tem poder (Diretor)"),
    ("Joao Carlos Silva", [socio("JOÃO CARLOS DA SILVA", "Presidente")], "aprovado", "Signatário tem poder (Presidente)"),
    ("João Pedro da Silva", [socio("JOAO CARLOS DA SILVA", "Diretor")], "pendente",
     SEMELHANTE.format("JOAO CARLOS DA SILVA (Diretor)")),
    ("Ricardo Almeida Souza", [socio("RICARDO ALMEIDA PRADO", "Sócio")], "pendente",
     SEMELHANTE.format("RICARDO ALMEIDA PRADO (Sócio)")),
    ("Ricardo Almeida Prado", [socio("RICARDO ALMEIDA PRADO", "Sócio")], "pendente", "Sócio" + SEM_PODER),
    ("Ana Lima Souza", [socio("ANA LIMA SOUZA", "Conselheiro de Administração")], "pendente",
     "Conselheiro de Administração" + SEM_PODER),
    ("Ana Lima Souza", [socio("ANA LIMA SOUZA", "Procurador")], "aprovado", "Signatário tem poder (Procurador)"),
    # one word is nobody's name: it never matches, and it is not sure enough to reject
    ("Ana", [socio("ANA LIMA SOUZA", "Diretor")], "pendente", "Signatário incerto (nome de uma palavra só): Ana"),
    ("Paulo Roberto Nunes", [socio("ANA LIMA SOUZA", "Diretor")], "reprovado", "Signatário NÃO encontrado no QSA"),
    # a district, a document label, a public body, a legal form taken for a signer
    ("Jardim Vera Cruz", [socio("ANA LIMA SOUZA")], "pendente", "Signatário incerto (nome de lugar: jardim): Jardim Vera Cruz"),
    ("Carteira de Identidade", [socio("ANA LIMA SOUZA")], "pendente",
     "Signatário incerto (palavra de documento: carteira): Carteira de Identidade"),
    ("Conselho Regional de Medicina do Estado de São Paulo", [socio("ANA LIMA SOUZA")], "pendente",
     "Signatário incerto (nome de órgão público: conselho): Conselho Regional de Medicina do Estado de São Paulo"),
    ("Paiva Manutenção Ltda", [socio("ANA LIMA SOUZA")], "pendente",
     "Signatário incerto (nome de empresa: ltda): Paiva Manutenção Ltda"),
])
def test_signer_against_the_qsa_of_his_company(checker, nome, qsa, status, mensagem):
    (v,) = checker._validar_assinaturas([AssinaturaExtraida(nome_signatario=nome, cnpj_empresa=CNPJ)],
                                        {CNPJ: registro(socios=qsa)})
    assert [(c.status, c.mensagem) for c in v.campos] == [(status, mensagem)]
    assert v.tem_poder_assinatura is (status == "aprovado")
    assert v.campos[0].evidencia["empresa"] == {"cnpj": CNPJ, "razao_social": "ACME COMERCIO LTDA"}


@pytest.mark.parametrize("qsa, status", [
    # the partner company administers this one: its administrator signs for it
    ([{"nome": "HOLDING LTDA", "qualificacao": "Sócio-Administrador", "nome_representante": "CAETANO BRUM VASCONCELLOS",
       "qualificacao_representante": "Administrador"}], "aprovado"),
    # no administrator of its own: the partners administer, each through its administrator
    ([{"nome": "HOLDING LTDA", "qualificacao": "Sócio", "nome_representante": "CAETANO BRUM VASCONCELLOS",
       "qualificacao_representante": "Administrador"}, socio("ODAIR PRESTES MACHADO", "Sócio")], "aprovado"),
    # it has its own director: a plain partner's administrator does not sign for it
    ([socio("RENATO VALADARES COUTINHO", "Diretor"),
      {"nome": "HOLDING LTDA", "qualificacao": "Sócio", "nome_representante": "CAETANO BRUM VASCONCELLOS",
       "qualificacao_representante": "Administrador"}], "pendente"),
    # his own entry wins over his representing a partner
    ([{"nome": "HOLDING LTDA", "qualificacao": "Sócio", "nome_representante": "CAETANO BRUM VASCONCELLOS",
       "qualificacao_representante": "Procurador"}, socio("CAETANO BRUM VASCONCELLOS", "Procurador"),
      socio("ANA LIMA SOUZA", "Administrador")], "aprovado"),
])
def test_representative_of_a_partner_company(checker, qsa, status):
    (v,) = checker._validar_assinaturas(
        [AssinaturaExtraida(nome_signatario="Caetano Brum Vasconcellos", cnpj_empresa=CNPJ)], {CNPJ: registro(socios=qsa)})
    assert v.campos[0].status == status


@pytest.mark.parametrize("outro, status", [
    ("Ana Lima Souza", "nao_verificado"),      # the administrator signs too: the quotista adds nothing
    ("Paulo Roberto Nunes", "pendente"),        # nobody with power signs: the quotista decides nothing either
])
def test_a_quotista_beside_the_administrator(checker, outro, status):
    cache = {CNPJ: registro(socios=[socio("ANA LIMA SOUZA", "Sócio-Administrador"), socio("RICARDO ALMEIDA PRADO", "Sócio")])}
    out = checker._validar_assinaturas([AssinaturaExtraida(nome_signatario=n, cnpj_empresa=CNPJ)
                                        for n in ("Ricardo Almeida Prado", outro)], cache)
    assert out[0].campos[0].status == status and not out[0].tem_poder_assinatura


def test_a_name_read_by_ocr_is_never_rejected(checker):
    (v,) = checker._validar_assinaturas(
        [AssinaturaExtraida(nome_signatario="Luciano Viana", cnpj_empresa=CNPJ, origem={"pagina": 2, "linha": 30, "texto": "x",
                                                                                "ocr": True})],
        {CNPJ: registro(socios=[socio("ANA LIMA SOUZA")])})
    assert (v.campos[0].status, v.campos[0].mensagem) == ("pendente", "Signatário incerto (lido por OCR): Luciano Viana")


@pytest.mark.parametrize("extra, verificado", [
    ({"tipo_assinatura": "testemunha"}, "Testemunha"),
    ({"cargo": "Avalista"}, "Assina por si"),
    ({"cargo": "Fiadora"}, "Assina por si"),
    ({"cargo": "Engenheiro Responsável"}, "Assina por si"),
    ({"cargo": "Interveniente Anuente"}, "Assina por si"),
    ({"cargo": "Engenheiro", "cnpj_empresa": CNPJ}, None),  # an engineer who signs for the company is checked
])
def test_who_signs_for_himself_is_recorded_not_checked(checker, extra, verificado):
    (v,) = checker._validar_assinaturas([AssinaturaExtraida(nome_signatario="Paulo Roberto Nunes", **extra)],
                                        {CNPJ: registro(socios=[socio("ANA LIMA SOUZA")])})
    if verificado is None:
        assert v.campos[0].status == "reprovado"
    else:
        assert v.campos[0].status == "nao_verificado" and v.campos[0].mensagem.startswith(verificado + ":")


# --- the address by its parts -------------------------------------------------------------

ENDERECO = {"logradouro": "RUA ITAPEVA", "numero": "538", "complemento": "CONJ 71", "bairro": "BELA VISTA",
            "cidade": "SAO PAULO", "uf": "SP", "cep": "01332000"}


@pytest.mark.parametrize("texto, decisao, motivo", [
    ("R. Itapeva, nº 538, cj. 71, São Paulo/SP, CEP 01332-000", "confere", None),
    ("Rua Itapeva, 538, conj. 71, Bela Vista, nesta Capital, CEP 01332000", "confere", None),
    ("Rua Itapeva, 538, Bela Vista, São Paulo/SP", "confere", None),               # no CEP: street, number, city
    ("Rua Itapeva, 538, São Paulo/SP, CEP 04538-133", "difere", "CEP difere: 04538-133 × 01332-000"),
    ("Rua Itapeva, 1.538, São Paulo/SP, CEP 01332-000", "difere", "Número difere: 1538 × 538"),
    ("Rua Itapeva, 538, Campinas/SP", "difere", "Município difere: campinas × sao paulo"),
    ("Rua Itapeva, 538, Rio de Janeiro - RJ", "difere", "Município difere: rio de janeiro × sao paulo"),
    ("Rua Itapeva, 538", "indefinido", None),
])
def test_address_parts(texto, decisao, motivo):
    r = comparar_partes_endereco(texto, {"endereco": ENDERECO})
    assert (r["decisao"], r["motivo"]) == (decisao, motivo)
    partes = {p["parte"]: p for p in r["partes"]}
    assert list(partes) == ["cep", "numero", "logradouro", "complemento", "bairro", "municipio", "uf"]
    assert partes["cep"]["receita"] == "01332-000"


def test_address_field_names_the_part_that_differs(fakes, checker):
    fakes.adapter.records[CNPJ] = registro(endereco=ENDERECO)
    from sorvane.contract.models import EmpresaExtraida

    (v,), _ = checker._validar_empresas([EmpresaExtraida(cnpj=CNPJ, razao_social="ACME COMERCIO LTDA",
                                                         endereco="Rua Itapeva, 538, São Paulo/SP, CEP 04538-133")])
    (end,) = [c for c in v.campos if c.campo == "Endereço"]
    assert (end.status, end.mensagem) == ("pendente", "CEP difere: 04538-133 × 01332-000")
    assert end.evidencia["regra"] == "parte do endereço difere" and len(end.evidencia["partes"]) == 7


# --- every party and signature accounted for ------------------------------------------------

TEXTO = """CONTRATO DE LOCAÇÃO

LOCADORA: ACME COMERCIO LTDA, inscrita no CNPJ sob o nº 11.222.333/0001-81, com sede na Rua Itapeva, 538,
São Paulo/SP, neste ato representada por ANA LIMA SOUZA.
LOCATÁRIA: BETA SERVIÇOS S.A., inscrita no CNPJ sob o nº 98.765.432/0001-98, representada por PAULO NUNES MOTA.

CLÁUSULA PRIMEIRA - DO OBJETO
Pagamento na conta do banco inscrito no CNPJ 60.746.948/0001-12.

São Paulo, 10 de março de 2025.
_______________________________ _______________________________
ACME COMERCIO LTDA BETA SERVIÇOS S.A.
Ana Lima Souza Paulo Nunes Mota
Testemunhas:
_______________________________
Fernanda Lima Duarte
"""


def run(fakes, documento, texto, empresas, assinaturas):
    fakes.adapter.records[CNPJ] = registro(socios=[socio("ANA LIMA SOUZA", "Diretora")],
                                           endereco=ENDERECO)
    fakes.answers.update({"empresas": {"empresas": empresas}, "assinaturas": {"assinaturas": assinaturas}})
    result = FakeResult(fakes.answers, fakes.metrics)
    result.page_texts = [texto]
    fakes.engine_cls.process = lambda self, path: result
    return ck.ContractChecker("BR", verbose=False).verificar(documento)


ACME = {"cnpj": "11.222.333/0001-81", "razao_social": "ACME COMERCIO LTDA", "endereco": "Rua Itapeva, 538, São Paulo/SP"}
ANA = {"nome_signatario": "Ana Lima Souza", "cnpj_empresa": "11.222.333/0001-81"}


def test_a_party_missed_by_the_extraction_keeps_the_contract_pending(fakes, documento):
    r = run(fakes, documento, TEXTO, [ACME], [ANA])
    assert r["resultado_final"] == "PENDENTE"
    assert r["justificativa"] == ("Parte citada e não verificada: 98.765.432/0001-98; "
                                  "Parte citada e não verificada: BETA SERVIÇOS S.A.; "
                                  "Assinatura não identificada: Paulo Nunes Mota")
    assert r["cobertura"] == {
        "empresas_citadas": ["11.222.333/0001-81", "98.765.432/0001-98", "ACME COMERCIO LTDA BETA SERVIÇOS S.A."],
        "empresas_verificadas": 1,
        "assinaturas_citadas": ["Ana Lima Souza", "Paulo Nunes Mota", "Fernanda Lima Duarte"],
        "assinaturas_verificadas": 1,
        "nao_verificadas": ["98.765.432/0001-98", "BETA SERVIÇOS S.A.", "Paulo Nunes Mota"]}
    assert "Parte citada e não verificada: 98.765.432/0001-98" in r["campos_pendentes"]


def test_a_rejection_waits_while_a_cited_party_is_unverified(fakes, documento):
    fora = {"nome_signatario": "Paulo Nunes Mota", "cnpj_empresa": "11.222.333/0001-81"}
    r = run(fakes, documento, TEXTO, [ACME], [ANA, fora])
    assert r["resultado_final"] == "PENDENTE" and r["total_reprovados"] == 0
    assert r["assinaturas"][1]["campos"][0]["mensagem"].startswith("Signatário fora do QSA de ACME COMERCIO LTDA")


def test_everything_accounted_for_decides(fakes, documento):
    texto = TEXTO.replace("LOCATÁRIA: BETA SERVIÇOS S.A., inscrita no CNPJ sob o nº 98.765.432/0001-98, "
                          "representada por PAULO NUNES MOTA.", "")
    texto = texto.replace(" BETA SERVIÇOS S.A.", "").replace(" Paulo Nunes Mota", "")
    r = run(fakes, documento, texto, [ACME], [ANA])
    assert (r["resultado_final"], r["cobertura"]["nao_verificadas"]) == ("APROVADO", [])


@pytest.mark.parametrize("linha, nao_verificadas", [
    ("Rua Itapeva, nº 538, Bela Vista", []),          # the street under the signer
    ("Bela Vista", []),                               # a district: a piece of the party's address
    ("Jardim Paulista, São Paulo/SP", []),            # a place word opening the line
    ("Conselho Regional de Contabilidade", []),       # a public body, no person
    ("Marcos Tavares Lima", ["Marcos Tavares Lima"]),  # a person nobody verified stays cited
])
def test_address_lines_under_a_signature_are_no_signers(fakes, documento, linha, nao_verificadas):
    texto = TEXTO.replace("LOCATÁRIA: BETA SERVIÇOS S.A., inscrita no CNPJ sob o nº 98.765.432/0001-98, "
                          "representada por PAULO NUNES MOTA.", "")
    texto = texto.replace(" BETA SERVIÇOS S.A.", "").replace(" Paulo Nunes Mota", "")
    texto = texto.replace("Ana Lima Souza\n", f"Ana Lima Souza\n{linha}\n")
    acme = {**ACME, "endereco": "Rua Itapeva, 538, Bela Vista, São Paulo/SP"}
    r = run(fakes, documento, texto, [acme], [ANA])
    assert r["cobertura"]["nao_verificadas"] == nao_verificadas
    assert r["resultado_final"] == ("PENDENTE" if nao_verificadas else "APROVADO")


def test_no_company_extracted_from_a_contract_that_names_one(fakes, documento):
    r = run(fakes, documento, TEXTO, [], [ANA])
    assert r["resultado_final"] == "PENDENTE"
    assert r["justificativa"].startswith("Nenhuma empresa identificada: requer análise manual")


def test_no_page_text_means_coverage_unknown(fakes, documento):
    r = run(fakes, documento, " \n", [ACME], [ANA])
    assert "cobertura" not in r and r["resultado_final"] == "APROVADO"


def test_a_signer_without_a_name_keeps_the_contract_pending(fakes, documento):
    texto = "CONTRATO\n\nACME COMERCIO LTDA, CNPJ 11.222.333/0001-81, com sede na Rua Itapeva, 538.\n"
    r = run(fakes, documento, texto, [ACME], [ANA, {"nome_signatario": None, "tipo_assinatura": "manuscrita"}])
    assert (r["resultado_final"], r["justificativa"]) == ("PENDENTE", "Signatário não identificado")
    assert "Identificação - (não identificado)" in r["campos_pendentes"]


def test_a_document_read_by_ocr_never_rejects_an_unplaced_name(fakes, documento):
    fakes.adapter.records[CNPJ] = registro(socios=[socio("ANA LIMA SOUZA", "Diretora")])
    fakes.answers.update({"empresas": {"empresas": [ACME]},
                          "assinaturas": {"assinaturas": [{"nome_signatario": "Luciano Viana", "cnpj_empresa": CNPJ}]}})
    result = FakeResult(fakes.answers, fakes.metrics)
    result.ocr_pages = [SimpleNamespace(page=1, confidence=91.0)]
    fakes.engine_cls.process = lambda self, path: result
    r = ck.ContractChecker("BR", verbose=False).verificar(documento)
    assert r["resultado_final"] == "PENDENTE" and "cobertura" not in r  # no page text: coverage not known
    assert r["assinaturas"][0]["campos"][0]["mensagem"] == \
        "Signatário incerto (documento lido por OCR): Luciano Viana"
