"""Page selection by question keywords, accent- and case-insensitive, and context text."""

from __future__ import annotations

from typing import Iterable, List, Optional, Sequence

from sorvane.extraction import fold

from .pdf import Page
from .questions import PageRange

__all__ = ["fold", "select_pages", "context_text"]


def select_pages(pages: Sequence[Page], keywords: Iterable[str], page_range: Optional[PageRange] = None) -> List[Page]:
    """Páginas da faixa que contêm alguma das keywords.

    Sem keywords, ou quando nenhuma página da faixa contém alguma, valem todas as
    páginas da faixa: a pergunta nunca fica sem o documento.
    """
    chosen = [pages[i] for i in page_range.select(len(pages))] if page_range else list(pages)
    terms = [fold(k) for k in keywords if k]
    if not terms:
        return chosen
    hits = []
    for page in chosen:
        text = fold(page.text)  # once per page, whatever the number of keywords
        if any(t in text for t in terms):
            hits.append(page)
    return hits or chosen


def context_text(pages: Sequence[Page]) -> str:
    """Texto das páginas com o número de cada uma, para o modelo citar a origem."""
    parts = [f"[Página {p.metadata.get('page', i + 1)}]\n{p.text.strip()}" for i, p in enumerate(pages) if p.text.strip()]
    return "\n\n".join(parts)
