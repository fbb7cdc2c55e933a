"""Page selection for one question over a 30-page contract: the engine's select_pages
(native fold, each page once) against the pure-Python fold of each page per keyword."""
from __future__ import annotations

import unicodedata

from harness import Case

from sorvane.engine.pdf import Page
from sorvane.engine.selection import select_pages

PARTES = (
    "CONTRATO DE PRESTAÇÃO DE SERVIÇOS\n"
    "CONTRATANTE: ALFA TECNOLOGIA E SISTEMAS LTDA., inscrita no CNPJ sob o nº 12.345.678/0001-95, "
    "com sede na Avenida Paulista, nº 1.000, São Paulo/SP, neste ato representada por sua sócia.\n"
)
CLAUSULAS = (
    "CLÁUSULA PRIMEIRA – DO OBJETO. A prestação de serviços de limpeza e conservação predial.\n"
    "CLÁUSULA SEGUNDA – DA VIGÊNCIA. O presente instrumento vigorará por 12 (doze) meses.\n"
    "CLÁUSULA TERCEIRA – DO VALOR E DO PAGAMENTO. O valor mensal é de R$ 15.000,00, pago até o "
    "quinto dia útil do mês subsequente, mediante apresentação de nota.\n"
    "CLÁUSULA QUARTA – DAS OBRIGAÇÕES. Cabe às partes cumprir fielmente este ajuste.\n"
    "CLÁUSULA QUINTA – DA RESCISÃO. A rescisão poderá ocorrer mediante aviso prévio de 30 dias.\n"
) * 4
PAGES = [Page(PARTES + CLAUSULAS, {"page": 1})] + [Page(CLAUSULAS, {"page": i}) for i in range(2, 31)]
# The keywords of the checker's "empresas" question.
KEYWORDS = ["cnpj", "contratante", "contratada", "inscrita", "razão social", "ltda", "s/a"]


def py_fold(text: str) -> str:
    decomposed = unicodedata.normalize("NFD", text)
    return "".join(c for c in decomposed if unicodedata.category(c) != "Mn").lower()


def py_select_pages(pages, keywords):
    terms = [py_fold(k) for k in keywords if k]
    if not terms:
        return list(pages)
    hits = [p for p in pages if any(t in py_fold(p.text) for t in terms)]
    return hits or list(pages)


assert select_pages(PAGES, KEYWORDS) == py_select_pages(PAGES, KEYWORDS)

CASES = [
    Case("select_pages (30 pages, 7 keywords)", lambda: select_pages(PAGES, KEYWORDS),
         lambda: py_select_pages(PAGES, KEYWORDS), 10),
]
