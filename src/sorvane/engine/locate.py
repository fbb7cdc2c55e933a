"""Where a value was read: the page and text line where it starts, found after folding.

A value answered from a document (a company name, a person, a number) is looked up again in
the page texts so that each answer can point at its source. The match ignores accents and
case, and tolerates what a PDF's text layer does to running text: words broken across lines,
end-of-line hyphenation and repeated whitespace. It never matches inside a word (``ANA`` is
not found in ``MARIANA``).
"""

from __future__ import annotations

import bisect
import functools
import re
from dataclasses import dataclass, field
from typing import Any, Dict, Iterable, List, Mapping, Optional, Sequence, Tuple

from sorvane.contract.models import Origem
from sorvane.extraction import fold

__all__ = ["RecordFields", "localizar", "situar", "situar_registros"]

# A line break inside a word: an optional hyphen, then the break, then the next line's indent.
_QUEBRA_NA_PALAVRA = r"(?:-?[^\S\n]*\n[^\S\n]*)?"
# Characters a text layer leaves where a word was hyphenated (soft hyphen; U+0002 from the PDF
# reader) or that join nothing.
_INVISIVEIS = str.maketrans("", "", "\u00ad\u200b\u2060\ufeff\x02")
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
        return Origem(pagina=numero, linha=linha + 1, texto=linhas[linha].translate(_INVISIVEIS).strip())
    return None


@dataclass(frozen=True)
class RecordFields:
    """Os campos dos registros de uma resposta que vêm do texto do documento, como os sabe
    a camada que faz as perguntas.

    ``origem``: os campos que situam um registro no documento, em ordem (o primeiro
    encontrado nas páginas dá a origem). ``lidos``: por lista da resposta ("empresas"...),
    os campos lidos do texto (os demais são derivados); um deles fora do texto confiável
    põe o registro em dúvida quando há página de OCR de baixa confiança.
    """

    origem: Tuple[str, ...] = ()
    lidos: Mapping[str, Tuple[str, ...]] = field(default_factory=dict)


def situar(paginas: Sequence[Any], valores: Iterable[Optional[str]]) -> Optional[Origem]:
    """A origem do primeiro dos ``valores`` encontrado nas ``paginas`` (objetos com ``text``,
    ``number`` e ``ocr_confidence``, como as páginas do PDF lido): o número da página no
    documento e, em página lida por OCR, a confiança dela."""
    textos = [p.text for p in paginas]
    for valor in valores:
        if not valor:
            continue
        origem = localizar(textos, valor)
        if origem is None:
            continue
        pagina = paginas[origem.pagina - 1]
        confianca = pagina.ocr_confidence
        return origem.model_copy(update={
            "pagina": pagina.number, "ocr": confianca is not None,
            "confianca": None if confianca is None else float(confianca)})
    return None


def situar_registros(resposta: Dict[str, Any], paginas: Sequence[Any], campos: Sequence[str]) -> None:
    """Preenche ``origem`` de cada registro das listas da resposta (empresas, assinaturas)
    com onde ele foi lido pelo primeiro dos ``campos`` encontrado nas páginas, ou ``None``
    quando nenhum está lá."""
    for registros in resposta.values():
        if not isinstance(registros, list):
            continue
        for registro in registros:
            if isinstance(registro, dict) and "origem" in registro:
                origem = situar(paginas, (registro.get(c) for c in campos))
                registro["origem"] = None if origem is None else origem.model_dump()
