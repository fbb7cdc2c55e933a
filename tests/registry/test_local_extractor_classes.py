"""Classes of layout that contracts written by others use, each with a small fixture of
its own: the parties where they are, the legal name alone, and only people as signers."""
from __future__ import annotations

import pytest

from sorvane.contract.countries.br.local_extractor import extract

_QUAL = "inscrita no CNPJ sob o nº {cnpj}, com sede na Rua das Palmeiras, nº 90, Bom Fim, Porto Alegre/RS, CEP 90035-090"
A = ("ALFA TECNOLOGIA LTDA", "23.456.781/0001-29")
B = ("BETA SERVIÇOS S.A.", "11.222.333/0001-81")


def _empresas(texto):
    return [(e["razao_social"], e["cnpj"], e["papel_no_contrato"]) for e in extract("empresas", texto)["empresas"]]


def _assinaturas(texto):
    return {a["nome_signatario"]: a["empresa_representada"] for a in extract("assinaturas", texto)["assinaturas"]}


@pytest.mark.parametrize("texto, esperado", [
    # summary-table sections: "QUADRO I – ROLE" above a paragraph, and a drawn table read back
    # without its borders ("Razão social ALFA ..."), each section closing the one before
    (f"QUADRO I – LOCADORA\n{A[0]}, {_QUAL.format(cnpj=A[1])}, representada por sua sócia, ANA SOUZA LIMA.\n"
     f"QUADRO II – LOCATÁRIA\nRazão social {B[0]}\nCNPJ {B[1]}\nEndereço Rua A, 1, Centro, Natal/RN\n"
     "QUADRO III – IMÓVEL\nLoja na Rua Harmonia, 12.",
     [(A[0], A[1], "LOCADORA"), (B[0], B[1], "LOCATÁRIA")]),
    # the next party right after ", e" in the same sentence
    (f"{A[0]}, pessoa jurídica de direito privado, {_QUAL.format(cnpj=A[1])}, e {B[0]}, pessoa jurídica de "
     f"direito privado, inscrita no CNPJ sob o nº {B[1]}, com sede na Rua B, 2, Natal/RN, doravante denominada "
     "CONSORCIADA.",
     [(A[0], A[1], None), (B[0], B[1], "CONSORCIADA")]),
    # role words and labels around the legal name
    (f"Pelo presente, de um lado, como CONTRATANTE {A[0]}, {_QUAL.format(cnpj=A[1])}, e, de outro lado,\n\n"
     f"QUADRO I - CONTRATADA {B[0]}, inscrita no CNPJ sob o nº {B[1]}, com sede na Rua B, 2, Natal/RN.",
     [(A[0], A[1], "CONTRATANTE"), (B[0], B[1], "CONTRATADA")]),
    (f"CONTRATANTE – PESSOA JURÍDICA\n{A[0]}, {_QUAL.format(cnpj=A[1])}.",
     [(A[0], A[1], "CONTRATANTE")]),
    (f"{B[0]} (“Depositante”), {_QUAL.format(cnpj=B[1])}.", [(B[0], B[1], None)]),
    # a line of business at the start of a name is part of it
    (f"VENDEDORA: DISTRIBUIDORA {A[0]}, {_QUAL.format(cnpj=A[1])}.", [("DISTRIBUIDORA " + A[0], A[1], "VENDEDORA")]),
    (f"Pelo presente, a DISTRIBUIDORA {A[0]}, {_QUAL.format(cnpj=A[1])}.", [("DISTRIBUIDORA " + A[0], A[1], None)]),
    # a word hyphenated at the end of a line, as the PDF text layer marks it
    (f"CONTRATANTE: DISTRIBUIDORA DE REFRIGE\x02\nRAÇÃO LTDA, {_QUAL.format(cnpj=A[1])}.",
     [("DISTRIBUIDORA DE REFRIGERAÇÃO LTDA", A[1], "CONTRATANTE")]),
    # labels with more words than the role, each on a line of its own, no blank line between
    (f"CONTRATO DE PRESTAÇÃO DE SERVIÇOS DE PESSOA JURÍDICA\n"
     f"DADOS DO CONTRATANTE: {A[0]}, {_QUAL.format(cnpj=A[1])}.\nDADOS DO CONTRATADO: {B[0]}, inscrita no CNPJ "
     f"sob o nº {B[1]}, com sede na Rua B, 2, Natal/RN.",
     [(A[0], A[1], "CONTRATANTE"), (B[0], B[1], "CONTRATADO")]),
    (f"Representada: {A[0]}, {_QUAL.format(cnpj=A[1])}.\nRepresentante Comercial: {B[0]}, CNPJ {B[1]}, Rua B, 2.",
     [(A[0], A[1], "REPRESENTADA"), (B[0], B[1], "REPRESENTANTE")]),
    # a list of parties opened in running text, after another company named without its number
    (f"na sede da {B[0]} (“Companhia”). PRESENÇA: acionistas, a saber: {A[0]}, {_QUAL.format(cnpj=A[1])}, "
     "neste ato representada por seu administrador.", [(A[0], A[1], None)]),
    # the title of an amendment before the company's name
    (f"ALTERAÇÃO CONTRATUAL DA SOCIEDADE {A[0]}, {_QUAL.format(cnpj=A[1])}.", [(A[0], A[1], None)]),
    # a registration number heading the document is no name
    (f"NIRE 35.2.1840033-9\n{A[0]}, {_QUAL.format(cnpj=A[1])}.", [(A[0], A[1], None)]),
], ids=["quadro-sections-and-drawn-table", "comma-e-next-party", "role-labels-before-name", "pessoa-juridica-label",
        "designation-after-name", "business-word-after-label", "business-word-after-article", "pdf-hyphenation-mark",
        "label-lines", "label-with-more-words", "a-saber-list", "amendment-title", "nire-heading"])
def test_parties_and_their_legal_names(texto, esperado):
    assert _empresas(texto) == esperado


def test_representation_clause_ends_with_its_sentence():
    """The people named after "representada por" are those of that sentence: the next
    section's district and street are not representatives."""
    texto = (f"QUADRO I – LOCADORA\n{A[0]}, {_QUAL.format(cnpj=A[1])}, neste ato representada por sua "
             "sócia-administradora, HELENA CASTRO RIBAS. Imóvel situado no Moinhos de Vento, Rua Padre Chagas, 415.\n"
             "Sr. Paulo, o Sr. Dr. e a Sra. Ana. Nada mais.")
    assert _assinaturas(texto) == {"HELENA CASTRO RIBAS": A[0]}


@pytest.mark.parametrize("linha", ["Rua Harmonia, nº 1.250, Bom Fim", "Bom Fim", "Jardim Vera Cruz",
                                   "Avenida Sete de Setembro", "QUADRO III", "Conselho Regional de Contabilidade"])
def test_places_and_labels_under_a_block_are_not_signers(linha):
    texto = (f"CONTRATANTE: {A[0]}, {_QUAL.format(cnpj=A[1])}, neste ato representada por sua sócia, "
             "ANA SOUZA LIMA.\n\nCLÁUSULA PRIMEIRA – DO OBJETO\nServiços.\n\nPorto Alegre, 1º de março de 2024.\n\n"
             f"CONTRATANTE:\n_______________________\n{A[0]}\nAna Souza Lima\nSócia-Administradora\n{linha}")
    assert _assinaturas(texto) == {"ANA SOUZA LIMA": A[0]}


_ATA = (f"{B[0]}\nCNPJ nº {B[1]}\nATA DA ASSEMBLEIA GERAL EXTRAORDINÁRIA\n\n"
        f"1. PRESENÇA: a acionista {A[0]}, {_QUAL.format(cnpj=A[1])}, neste ato representada por seu "
        "administrador, Sr. Leonardo Saraiva Kunz.\n2. MESA: Presidente: Sr. Leonardo Saraiva Kunz; Secretária: "
        "Sra. Paula Andrade Rech.\n3. DELIBERAÇÕES: aprovadas.\n\nPorto Alegre, 12 de abril de 2024.\n\nMesa:\n"
        "_______________________________ _______________________________\nLeonardo Saraiva Kunz Paula Andrade Rech\n"
        f"Presidente Secretária\n\nAcionista:\n{A[0]}\n_______________________________\np. Leonardo Saraiva Kunz\n")
_ALTERACAO = (f"SÉTIMA ALTERAÇÃO CONTRATUAL\n{A[0]}\n\nRODRIGO MENEZES BASTOS, brasileiro, casado, engenheiro, "
              "inscrito no CPF sob o nº 529.982.247-25, residente na Rua Mostardeiro, 120, Porto Alegre/RS;\n\n"
              f"únicos sócios da sociedade {A[0]}, {_QUAL.format(cnpj=A[1])}, resolvem alterar o contrato social.\n\n"
              "CLÁUSULA PRIMEIRA – DO CAPITAL\nO capital passa a R$ 500.000,00.\n\nPorto Alegre, 8 de julho de 2024.\n\n"
              "_______________________________\nRODRIGO MENEZES BASTOS\nSócio e Administrador\n")


@pytest.mark.parametrize("texto, esperado", [
    # minutes: the officers sign for the company of the act; its shareholder's officer signs for both
    (_ATA, [("Leonardo Saraiva Kunz", A[0]), ("Leonardo Saraiva Kunz", B[0]), ("Paula Andrade Rech", B[0])]),
    # an amendment: the partner signing with no company signs for the company amended
    (_ALTERACAO, [("RODRIGO MENEZES BASTOS", A[0])]),
], ids=["minutes-mesa", "amendment-partner"])
def test_corporate_acts_sign_for_their_company(texto, esperado):
    got = sorted((a["nome_signatario"], a["empresa_representada"]) for a in extract("assinaturas", texto)["assinaturas"])
    assert got == sorted(esperado)


def test_a_contract_between_companies_has_no_company_of_the_act():
    """Outside a corporate act, a signer with no company stays with none (never guessed)."""
    texto = (f"CONTRATO DE PRESTAÇÃO DE SERVIÇOS\n\nCONTRATANTE: {A[0]}, {_QUAL.format(cnpj=A[1])}.\n\n"
             "Porto Alegre, 1º de março de 2024.\n\n_______________________\nRodrigo Menezes Bastos\nSócio\n")
    assert _assinaturas(texto) == {"Rodrigo Menezes Bastos": None}


def test_drawn_table_with_cells_broken_over_lines():
    """A four-column table of parties as the text layer gives it back: no borders, each
    cell on lines of its own; a row is told by its role and its legal form."""
    texto = ("As partes abaixo identificadas:\nPAPEL RAZÃO SOCIAL CNPJ SEDE\nLOCADORA\nImobiliária Bela Vista\nLtda.\n"
             "61.827.365/0001-89\nRua Independência,\n710, Centro, Passo\nFundo/RS\nLOCATÁRIA Farmácia Popular do\n"
             "Planalto Ltda.\n72.938.476/0001-89\nAvenida Brasil, 1.220,\nBoqueirão, Passo\nFundo/RS\n"
             "têm entre si justo e contratado a locação do imóvel situado na Avenida Brasil.")
    assert [(e["razao_social"], e["cnpj"], e["papel_no_contrato"], e["endereco"])
            for e in extract("empresas", texto)["empresas"]] == [
        ("Imobiliária Bela Vista Ltda", "61.827.365/0001-89", "LOCADORA", "Rua Independência, 710, Centro, Passo Fundo/RS"),
        ("Farmácia Popular do Planalto Ltda", "72.938.476/0001-89", "LOCATÁRIA",
         "Avenida Brasil, 1.220, Boqueirão, Passo Fundo/RS")]


_SEDE_A = "Rua General Neto, nº 200, sala 5, Centro, Passo Fundo/RS, CEP 99010-020"


@pytest.mark.parametrize("texto, enderecos", [
    # minutes: the seat of the company they are about, where the meeting took place, by its name
    # or as "a sociedade"; the other party keeps its own address
    (f"{A[0]}\nCNPJ nº {A[1]}\nATA DA ASSEMBLEIA\n\n1. LOCAL: na sede social da {A[0]} (“Companhia”), na {_SEDE_A}.\n\n"
     f"2. PRESENÇA: a acionista {B[0]}, inscrita no CNPJ sob o nº {B[1]}, com sede na Rua B, 2, Natal/RN, CEP 59000-000.",
     {A[0]: _SEDE_A, B[0]: "Rua B, 2, Natal/RN, CEP 59000-000"}),
    (f"ATA DE REUNIÃO DE SÓCIOS DA\n{A[0]}\nCNPJ nº {A[1]}\n\nAos 5 dias, na sede da sociedade, na {_SEDE_A}, "
     "reuniram-se os sócios.", {A[0]: _SEDE_A}),
    # a seat of a company that is no party is nobody's address
    (f"ATA DE REUNIÃO DE SÓCIOS DA\n{A[0]}\nCNPJ nº {A[1]}\n\nAos 5 dias, na sede da GAMA OBRAS LTDA, na {_SEDE_A}, "
     "reuniram-se os sócios.", {A[0]: None}),
    # a two-column table of items, with its separators or read back without them
    (f"QUADRO II – LOCATÁRIA\n| Razão social | {B[0]} |\n| CNPJ | {B[1]} |\n| Endereço | {_SEDE_A} |\n"
     "| Representante legal | IGOR MATTOS VILLELA, sócio-administrador |", {B[0]: _SEDE_A}),
    (f"QUADRO II – LOCATÁRIA\nRazão social {B[0]}\nCNPJ {B[1]}\nEndereço {_SEDE_A}\n"
     "Representante legal IGOR MATTOS VILLELA, sócio-administrador", {B[0]: _SEDE_A}),
    # a label that opens a sentence is no item
    (f"QUADRO II – LOCATÁRIA\nRazão social {B[0]}\nCNPJ {B[1]}\nEndereço informado no cadastro do locador.",
     {B[0]: None}),
], ids=["minutes-named-seat", "minutes-seat-of-the-company", "seat-of-no-party", "item-value-table",
        "item-value-table-without-borders", "label-in-a-sentence"])
def test_the_seat_where_the_layout_states_it(texto, enderecos):
    assert {e["razao_social"]: e["endereco"] for e in extract("empresas", texto)["empresas"]} == enderecos


def test_minutes_titled_over_two_lines_signed_by_the_meeting_officers():
    texto = (f"ATA DE REUNIÃO DE SÓCIOS DA\n{A[0]}\nCNPJ nº {A[1]}\n\nReuniram-se os sócios da {A[0]}, a saber: "
             f"EDUARDO MENEGAT ROSSI, brasileiro, inscrito no CPF sob o nº 529.982.247-25; e {B[0]}, inscrita no CNPJ "
             f"sob o nº {B[1]}, com sede na Rua B, 2, Natal/RN, neste ato representada por seu administrador, Sr. Caio "
             "Brum Menegat.\nMESA: Presidente: Eduardo Menegat Rossi; Secretário: Caio Brum Menegat.\n\n"
             "Natal, 5 de fevereiro de 2025.\n\n_______________________________\nEduardo Menegat Rossi\nPresidente da Mesa\n\n"
             f"_______________________________\nCaio Brum Menegat\nSecretário\n\n{B[0]}\n"
             "_______________________________\np. Caio Brum Menegat\n")
    assert [e["razao_social"] for e in extract("empresas", texto)["empresas"]] == [A[0], B[0]]
    got = sorted((a["nome_signatario"].upper(), a["empresa_representada"])
                 for a in extract("assinaturas", texto)["assinaturas"])
    assert got == [("CAIO BRUM MENEGAT", A[0]), ("CAIO BRUM MENEGAT", B[0]), ("EDUARDO MENEGAT ROSSI", A[0])]


def test_table_of_companies_without_a_role_column():
    """A price-registration table (company, CNPJ broken over two lines, address, representative,
    items) under the paragraph of the body that registers them, as the text layer gives it."""
    texto = ("ATA DE REGISTRO DE PREÇOS Nº 12/2025\nA ASSOCIAÇÃO BENEFICENTE SÃO LUCAS, inscrita no CNPJ sob o nº "
             "23.456.781/0001-29, com\nsede na Rua A, 10, Centro, Natal/RN, registra os preços das empresas abaixo:\n"
             "EMPRESA CNPJ ENDEREÇO REPRESENTANTE ITENS\nMARQUES\nMATERIAIS\nMÉDICOS E\nHOSPITALARES\nLTDA\n"
             "11.222.333/0001-\n81\nRua das Acácias,\n1.200, sala 4,\nCentro, Natal/RN\nPaulo Henrique\nMarques\n1, 2, 7\n"
             "NOVA ERA\nDISTRIBUIDORA\nDE DESCARTÁVEIS\nLTDA\n12.345.678/0001-\n95\nAv. Salgado Filho,\n3.000, Lagoa\n"
             "Nova, Natal/RN\nSônia Maria\nFreitas\n3, 4, 5, 6\nCLÁUSULA PRIMEIRA – DO OBJETO\nRegistro de preços.\n")
    assert [(e["razao_social"], e["cnpj"]) for e in extract("empresas", texto)["empresas"]] == [
        ("MARQUES MATERIAIS MÉDICOS E HOSPITALARES LTDA", "11.222.333/0001-81"),
        ("NOVA ERA DISTRIBUIDORA DE DESCARTÁVEIS LTDA", "12.345.678/0001-95"),
        ("ASSOCIAÇÃO BENEFICENTE SÃO LUCAS", "23.456.781/0001-29")]
    assert _assinaturas(texto) == {"Paulo Henrique Marques": "MARQUES MATERIAIS MÉDICOS E HOSPITALARES LTDA",
                                   "Sônia Maria Freitas": "NOVA ERA DISTRIBUIDORA DE DESCARTÁVEIS LTDA"}


def test_a_person_named_like_the_company_is_the_person():
    """The first words of a company's name inside a person's name ("Otávio Mendonça Reis"
    for MENDONÇA REIS ...) are the person, not a reference to the company that would shift
    every block below to the wrong company."""
    texto = ("CEDENTE: MENDONÇA REIS COMÉRCIO DE MÁQUINAS LTDA, inscrita no CNPJ sob o nº 23.456.781/0001-29, com sede "
             "na Rua A, 1, Natal/RN, neste ato representada por seu sócio-administrador, Otávio Mendonça Reis.\n\n"
             "CESSIONÁRIA: ABDALLA SECURITIZADORA LTDA, inscrita no CNPJ sob o nº 11.222.333/0001-81, com sede na Rua B, "
             "2, Natal/RN, neste ato representada por seu administrador, Lucas Ferraz Abdalla.\n\n"
             "CLÁUSULA PRIMEIRA – DO OBJETO\nCessão.\n\nNatal, 23 de outubro de 2024.\n\n"
             "CEDENTE:\n______________________________\nOtávio Mendonça Reis\n\n"
             "CESSIONÁRIA:\n______________________________\nLucas Ferraz Abdalla\n")
    got = sorted((a["nome_signatario"], a["empresa_representada"]) for a in extract("assinaturas", texto)["assinaturas"])
    assert got == [("Lucas Ferraz Abdalla", "ABDALLA SECURITIZADORA LTDA"),
                   ("Otávio Mendonça Reis", "MENDONÇA REIS COMÉRCIO DE MÁQUINAS LTDA")]
