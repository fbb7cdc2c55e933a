"""sorvane: verificação de contratos comerciais brasileiros."""

from typing import Any, List

# The engine and its dependencies (openai, pypdfium2) load on first use, so that
# `import sorvane.extraction` stays light and the checker loads without them.
_ENGINE_NAMES = frozenset(
    {"Sorvane", "Question", "QuestionConfig", "PageRange", "ExtractionResult", "QuestionResult", "Metrics"}
)


def __getattr__(name: str) -> Any:
    if name in _ENGINE_NAMES:
        from . import engine

        value = getattr(engine, name)
        globals()[name] = value
        return value
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__() -> List[str]:
    return sorted(set(globals()) | _ENGINE_NAMES)
