"""Finding an answered value back in the page texts: page, line and that line."""
from __future__ import annotations

import pytest

from sorvane.engine.locate import localizar

PAGINAS = [
    "CONTRATO DE LOCAÇÃO\n\nPelo presente instrumento, de um lado",
    "LOCADORA: ALFA TECNO-\n   LOGIA E SISTEMAS   LTDA., inscrita no CNPJ sob o nº\n12.345.678/0001-95,"
    " representada por\nsua sócia MARIANA COSTA\nRIBEIRO",
    "São Paulo, 1º de março de 2024.\n______________________\nJoão Carlos da Silva\nDiretor",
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
