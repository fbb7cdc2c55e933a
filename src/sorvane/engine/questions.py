"""Questions the engine asks about a document: identity, prompts, page filter, answer shape."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import List, Literal, Optional, Type

from pydantic import BaseModel

__all__ = ["QuestionConfig", "PageRange", "Question"]

TEXT_PLACEHOLDER = "{texto}"


@dataclass
class QuestionConfig:
    """Identidade de uma pergunta.

    ``id`` nomeia o campo da resposta num lote; ``tag`` é a chave pela qual o
    resultado é lido (igual a ``id`` quando omitida); ``name`` é o nome exibido ao
    modelo; ``description`` é uma anotação opcional acrescentada à pergunta num lote.
    """

    id: str
    name: str = ""
    tag: Optional[str] = None
    description: Optional[str] = None

    def __post_init__(self) -> None:
        if not isinstance(self.id, str) or not self.id:
            raise ValueError("QuestionConfig.id deve ser um texto não vazio")
        if not self.name:
            self.name = self.id
        if self.tag is None:
            self.tag = self.id


@dataclass(frozen=True)
class PageRange:
    """Faixa de páginas, numeradas a partir de 1 e inclusivas.

    Com ``from_position="end"`` a contagem começa na última página: ``PageRange(1, 2,
    "end")`` são as duas últimas páginas. ``end=None`` vai até o fim da contagem.
    """

    start: int = 1
    end: Optional[int] = None
    from_position: Literal["start", "end"] = "start"

    def __post_init__(self) -> None:
        if self.start < 1 or (self.end is not None and self.end < self.start):
            raise ValueError(f"faixa de páginas inválida: {self.start}..{self.end}")
        if self.from_position not in ("start", "end"):
            raise ValueError("from_position deve ser 'start' ou 'end'")

    def select(self, count: int) -> range:
        """Índices (a partir de 0) das páginas da faixa num documento de ``count`` páginas."""
        end = count if self.end is None else min(self.end, count)
        if self.from_position == "start":
            return range(self.start - 1, end)
        return range(max(count - end, 0), max(count - self.start + 1, 0))


@dataclass
class Question:
    """Uma pergunta sobre o documento.

    ``user_prompt`` recebe o texto do documento no lugar de "{texto}"; ``keywords``
    escolhem as páginas (sem diferenciar acento nem caixa); ``response_model`` é o
    modelo pydantic que a resposta deve seguir (``None``: resposta em texto livre).
    """

    config: QuestionConfig
    system_prompt: str = ""
    user_prompt: str = TEXT_PLACEHOLDER
    keywords: List[str] = field(default_factory=list)
    response_model: Optional[Type[BaseModel]] = None
    page_range: Optional[PageRange] = None

    def __post_init__(self) -> None:
        if not isinstance(self.config, QuestionConfig):
            raise TypeError(f"config deve ser QuestionConfig, não {type(self.config).__name__}")
        if self.response_model is not None and not (
            isinstance(self.response_model, type) and issubclass(self.response_model, BaseModel)
        ):
            raise TypeError("response_model deve ser uma subclasse de pydantic.BaseModel")
        self.keywords = list(self.keywords or [])

    @property
    def tag(self) -> str:
        return self.config.tag  # type: ignore[return-value]
