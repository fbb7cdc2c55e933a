"""Document-reading engine: PDF text, keyword page selection, structured answers from the provider."""

from .core import ATTACHED_DOCUMENT, ExtractionResult, QuestionResult, RespostaTexto, Sorvane
from .metrics import PRICES, Metrics, price_for
from .questions import PageRange, Question, QuestionConfig

__all__ = [
    "Sorvane",
    "Question",
    "QuestionConfig",
    "PageRange",
    "ExtractionResult",
    "QuestionResult",
    "RespostaTexto",
    "Metrics",
    "PRICES",
    "price_for",
    "ATTACHED_DOCUMENT",
]
