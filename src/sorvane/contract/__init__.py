"""Contract verification."""

from typing import Any, List

# The checker imports this package's submodules, so it is loaded on first use.
_CHECKER_NAMES = frozenset({"verificar_contrato", "ContractChecker"})


def __getattr__(name: str) -> Any:
    if name in _CHECKER_NAMES:
        from . import checker

        value = getattr(checker, name)
        globals()[name] = value
        return value
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__() -> List[str]:
    return sorted(set(globals()) | _CHECKER_NAMES)
