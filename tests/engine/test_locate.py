"""Finding an answered value back in the page texts: page, line and that line."""
from __future__ import annotations

from pathlib import Path

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from sorvane.engine.locate import localizar

PAGINAS = [
    "CONTRATO DE LOCAÇÃO\n\nPelo presente instrumento, de um lado",
    "LOCADORA: ALFA TECNO-\n   LOGIA E SISTEMAS   LTDA., inscrita no CNPJ sob o nº\n12.345.678/0001-95,"
    " representada por\nsua sócia MARIANA COSTA\nRIBEIRO",
    "São Paulo, 1º de março de 2024.\n______________________\nJoão Carlos da Silva\nDiretor",
    "DISTRIBUIDORA DE REFRIGE\x02\nRAÇÃO LTDA",
]


@pytest.mark.parametrize(
    "valor, onde",
    [
        # hyphenated at the end of a line, then indented, with doubled spaces
        ("Alfa Tecnologia e Sistemas Ltda", (2, 1, "LOCADORA: ALFA TECNO-")),
        # a name broken across two lines
        ("Mariana Costa Ribeiro", (2, 4, "sua sócia MARIANA COSTA")),
        # accents and case either way
        ("JOAO CARLOS DA SILVA", (3, 3, "João Carlos da Silva")),
        ("sao paulo", (3, 1, "São Paulo, 1º de março de 2024.")),
        ("12.345.678/0001-95", (2, 3, "12.345.678/0001-95, representada por")),
        # the PDF reader's mark of a hyphenated word, left out of the line given back
        ("Distribuidora de Refrigeração Ltda", (4, 1, "DISTRIBUIDORA DE REFRIGE")),
        # the first page where it appears wins
        ("de", (1, 1, "CONTRATO DE LOCAÇÃO")),
    ],
)
def test_found_where_it_starts(valor, onde):
    origem = localizar(PAGINAS, valor)
    assert origem is not None
    assert (origem.pagina, origem.linha, origem.texto) == onde
    assert (origem.ocr, origem.confianca) == (False, None)


@pytest.mark.parametrize(
    "valor",
    [
        "Beta Serviços Ltda",        # not in the document
        "Ana",                       # only inside another word (MARIANA)
        "ALFA TECNOLOGIA S.A.",      # the same start, another legal form
        "12.345.678/0001-9",         # a prefix of a number
        "",
        "   \n ",
        "x" * 10_000,                # longer than any field
    ],
)
def test_not_found(valor):
    assert localizar(PAGINAS, valor) is None


def test_pages_without_text_are_skipped():
    assert localizar(["", "   ", "Ana Souza"], "ANA SOUZA").pagina == 3
    assert localizar([], "Ana") is None


def test_records_placed_on_the_document_page_with_its_ocr_confidence():
    """Pages chosen from the middle of a document keep their numbers; an OCR page gives its
    confidence; a record is placed by its name, else by its number; None when nothing of
    it is in the pages."""
    from sorvane.contract.countries.br.campos import CAMPOS_LIDOS
    from sorvane.engine.locate import situar_registros
    from sorvane.engine.pdf import Page

    paginas = [Page("Cláusula 9.\nTexto.", {"page": 4}),
               Page("LOCADORA: ALFA LTDA\nCNPJ 12.345.678/0001-95\nJoão Lima", {"page": 5, "ocr_confidence": 71})]
    resposta = {"empresas": [{"razao_social": "Alfa Ltda", "cnpj": None, "origem": None},
                             {"razao_social": "ALFA LTDA TECNOLOGIA", "cnpj": "12.345.678/0001-95", "origem": None},
                             {"razao_social": "GAMA S.A.", "cnpj": "98.765.432/0001-98", "origem": None}],
                "assinaturas": [{"nome_signatario": "JOAO LIMA", "origem": None}]}
    situar_registros(resposta, paginas, CAMPOS_LIDOS.origem)
    onde = [r["origem"] and (r["origem"]["pagina"], r["origem"]["linha"], r["origem"]["ocr"], r["origem"]["confianca"])
            for r in resposta["empresas"] + resposta["assinaturas"]]
    assert onde == [(5, 1, True, 71.0), (5, 2, True, 71.0), None, (5, 3, True, 71.0)]


def test_origin_has_the_shape_the_result_schema_gives_it():
    import json

    import jsonschema

    from sorvane.contract.models import Origem

    schema = json.loads((Path(__file__).resolve().parents[2] / "src" / "sorvane" / "contract" / "schemas"
                         / "resultado-v2.schema.json").read_text(encoding="utf-8"))
    validator = jsonschema.Draft202012Validator({"$ref": "#/$defs/origem", "$defs": schema["$defs"]})
    for origem in (localizar(PAGINAS, "Mariana Costa Ribeiro"),
                   Origem(pagina=2, linha=7, texto="x", ocr=True, confianca=71.5)):
        validator.validate(origem.model_dump())
    with pytest.raises(jsonschema.ValidationError):
        validator.validate({**origem.model_dump(), "pagina": 0})


_PALAVRA = st.text(alphabet="abcdeçãéíóúABCÇÃÉ0123456789/.-", min_size=1, max_size=8).filter(lambda w: w.strip("-"))


@settings(max_examples=200, deadline=None)
@given(paginas=st.lists(st.lists(st.lists(_PALAVRA, min_size=1, max_size=6), min_size=1, max_size=5),
                        min_size=1, max_size=3),
       escolha=st.tuples(st.integers(0), st.integers(0), st.integers(0), st.integers(1, 4)),
       caixa=st.sampled_from([str.upper, str.lower, str.title]))
def test_a_run_of_words_is_found_where_it_starts_or_before(paginas, escolha, caixa):
    """Any run of whole words of a page, in any case and with its line breaks made spaces,
    is found: on its own page and line, or on an earlier one where the same words stand."""
    p = escolha[0] % len(paginas)
    palavras = [(i, w) for i, linha in enumerate(paginas[p]) for w in linha]
    k = escolha[1] % len(palavras)
    trecho = palavras[k:k + escolha[3]]
    textos = ["\n".join("  ".join(linha) for linha in pagina) for pagina in paginas]
    origem = localizar(textos, caixa(" ".join(w for _, w in trecho)))
    assert origem is not None
    assert (origem.pagina, origem.linha) <= (p + 1, trecho[0][0] + 1)
