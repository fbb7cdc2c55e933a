"""Country adapter registry: the adapter for a country code."""

from __future__ import annotations

import importlib
from typing import Any, Callable, Dict, List, Union

from .base import CountryAdapter

__all__ = ["get_adapter", "register_adapter", "available_countries"]

# Country code -> "module:Class" (loaded on first use) or a factory.
_ADAPTERS: Dict[str, Union[str, Callable[[], CountryAdapter]]] = {
    "BR": "sorvane.contract.countries.br.adapter:BrazilAdapter",
}


def register_adapter(country: str, factory: Union[str, Callable[[], CountryAdapter]]) -> None:
    """Registra o adaptador de um país: uma fábrica ou o texto "modulo:Classe"."""
    _ADAPTERS[_code(country)] = factory


def available_countries() -> List[str]:
    """Códigos dos países com adaptador, em ordem alfabética."""
    return sorted(_ADAPTERS)


def get_adapter(country: str, **settings: Any) -> CountryAdapter:
    """Um novo adaptador para o país (código sem diferença de caixa, ex.: "BR" ou "br").

    ``settings`` vão à fábrica como argumentos nomeados (para o Brasil, ``registry``: o
    snapshot local do cadastro em vez dos serviços web).
    """
    code = _code(country)
    factory = _ADAPTERS.get(code)
    if factory is None:
        raise ValueError(
            f"País não suportado: {country!r}. Países disponíveis: {', '.join(available_countries())}."
        )
    if isinstance(factory, str):
        module_name, _, attr = factory.partition(":")
        factory = getattr(importlib.import_module(module_name), attr)
    return factory(**settings)


def _code(country: str) -> str:
    if not isinstance(country, str):
        raise TypeError(f"country deve ser str, não {type(country).__name__}")
    code = country.strip().upper()
    if not code:
        raise ValueError("country is required (e.g., country='BR')")
    return code
