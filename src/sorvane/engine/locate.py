"""Where a value was read: the page and text line where it starts, found after folding.

A value answered from a document (a company name, a person, a CNPJ) is looked up again in
the page texts so that each answer can point at its source. The match ignores accents and
case, and tolerates what a PDF's text layer does to running text: words broken across lines,
end-of-line hyphenation and repeated whitespace. It never matches inside a word (``ANA`` is
not found in ``MARIANA``).
"""

from __future__ import annotations

import bisect
import functools
import re
from typing import List, Optional, Sequence, Tuple

from sorvane.contract.models import Origem
from sorvane.extraction import fold

__all__ = ["localizar"]

# A line break inside a word: an optional hyphen, then the break, then the next line's indent.
_QUEBRA_NA_PALAVRA = r"(?:-?[^\S\n]*\n[^\S\n]*)?"
# Characters a text layer leaves where a word was hyphenated (soft hyphen) or joins nothing.
_INVISIVEIS = str.maketrans("", "", "\u00ad\u200b\u2060\ufeff")
# A value much longer than any field is not searched for (its pattern would be as long).
_MAX_VALOR = 4096


@functools.lru_cache(maxsize=64)
def _preparar(pagina: str) -> Tuple[str, List[int], List[str]]:
    """The page folded line by line (lines joined by ``\\n``), where each folded line starts,
    and the original lines."""
    linhas = pagina.splitlines()
    dobradas = [fold(linha.translate(_INVISIVEIS)) for linha in linhas]
    inicios = []
    pos = 0
    for d in dobradas:
        inicios.append(pos)
        pos += len(d) + 1
    return "\n".join(dobradas), inicios, linhas


@functools.lru_cache(maxsize=256)
def _padrao(valor: str) -> Optional["re.Pattern[str]"]:
    palavras = fold(valor.translate(_INVISIVEIS)).split()
    if not palavras:
        return None
    corpo = r"\s+".join(_QUEBRA_NA_PALAVRA.join(re.escape(c) for c in p) for p in palavras)
    antes = r"(?<!\w)" if re.match(r"\w", palavras[0]) else ""
    depois = r"(?!\w)" if re.search(r"\w$", palavras[-1]) else ""
    return re.compile(antes + corpo + depois)


def localizar(paginas: Sequence[str], valor: str) -> Optional[Origem]:
    """Primeira página e linha onde ``valor`` começa nos textos ``paginas`` (uma string por
    página, na ordem do documento), ou ``None`` quando ele não está lá.

    Acentos e maiúsculas não contam, nem quebras de linha, hifenização no fim da linha ou
    espaços repetidos; o valor não casa dentro de outra palavra. ``pagina`` e ``linha``
    contam a partir de 1 e ``texto`` é a linha da página onde o valor começa.
    """
    if not isinstance(valor, str) or len(valor) > _MAX_VALOR:
        return None
    padrao = _padrao(valor)
    if padrao is None:
        return None
    for numero, pagina in enumerate(paginas, 1):
        if not isinstance(pagina, str) or not pagina:
            continue
        texto, inicios, linhas = _preparar(pagina)
        achado = padrao.search(texto)
        if achado is None:
            continue
        linha = bisect.bisect_right(inicios, achado.start()) - 1
        return Origem(pagina=numero, linha=linha + 1, texto=linhas[linha].strip())
    return None
