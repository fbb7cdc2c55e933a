"""Known secret values (API keys) masked out of the error texts the package prints,
stores or raises: one function for every layer.

Provider errors may quote the key they were sent (the whole key, or escaped in a JSON
or Python text); whatever the status or the provider, an error that leaves the engine
or the authentication layer has every known key replaced by ``***``.
"""
from __future__ import annotations

import os
from typing import Any, Iterable, Optional, Tuple

__all__ = ["MASK", "ENV_OPENAI_API_KEY", "ENV_AZURE_API_KEY", "ENV_CNPJA_API_KEY", "KEY_VARIABLES", "known_keys", "mask_text", "mask_exception"]

MASK = "***"
#: Environment variables that hold keys of the package's services.
ENV_OPENAI_API_KEY = "OPENAI_API_KEY"
ENV_AZURE_API_KEY = "AZURE_API_KEY"
ENV_CNPJA_API_KEY = "CNPJA_API_KEY"
KEY_VARIABLES = (ENV_OPENAI_API_KEY, ENV_AZURE_API_KEY, ENV_CNPJA_API_KEY)
# Shorter values are not keys, and masking them would garble every text.
_MIN_LENGTH = 4


def known_keys(*given: Optional[str]) -> Tuple[str, ...]:
    """The keys given plus those in the environment (``KEY_VARIABLES``), longest first."""
    values = {v.strip() for v in given if isinstance(v, str)}
    values.update(os.environ.get(name, "").strip() for name in KEY_VARIABLES)
    return tuple(sorted((v for v in values if len(v) >= _MIN_LENGTH), key=len, reverse=True))


def _forms(key: str) -> Iterable[str]:
    yield key
    for escaped in (repr(key)[1:-1], key.encode("unicode_escape").decode("ascii")):
        if escaped != key:
            yield escaped


def mask_text(text: str, keys: Optional[Iterable[str]] = None) -> str:
    """``text`` with every known key (``keys``, or ``known_keys()``) replaced by ``***``."""
    if not isinstance(text, str):
        return text
    for key in known_keys() if keys is None else keys:
        if isinstance(key, str) and len(key) >= _MIN_LENGTH:
            for form in _forms(key):
                if form in text:
                    text = text.replace(form, MASK)
    return text


def _mask_value(value: Any, keys: Tuple[str, ...], depth: int = 0) -> Any:
    if isinstance(value, str):
        return mask_text(value, keys)
    if depth > 20:
        return value
    if isinstance(value, dict):
        return {k: _mask_value(v, keys, depth + 1) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        masked = [_mask_value(v, keys, depth + 1) for v in value]
        return masked if isinstance(value, list) else tuple(masked)
    return value


def mask_exception(exc: BaseException, keys: Optional[Iterable[str]] = None) -> BaseException:
    """Masks, in place, the texts an exception carries: its arguments (what ``str`` and
    ``repr`` show), a provider error's ``message`` and parsed ``body``, and the same along
    its chain of causes. The exception keeps its type; returns it."""
    keys = known_keys() if keys is None else tuple(k for k in keys if isinstance(k, str))
    if not keys:
        return exc
    seen = set()
    current: Optional[BaseException] = exc
    while current is not None and id(current) not in seen:
        seen.add(id(current))
        try:
            current.args = tuple(_mask_value(a, keys) for a in current.args)
        except (TypeError, AttributeError):
            pass
        for attr in ("message", "body", "msg", "reason"):
            value = getattr(current, attr, None)
            if isinstance(value, (str, dict, list, tuple)):
                try:
                    setattr(current, attr, _mask_value(value, keys))
                except (AttributeError, TypeError):
                    pass
        current = current.__cause__ or current.__context__
    return exc
