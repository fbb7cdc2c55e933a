"""Exceptions of the sorvane package."""


class SorvaneError(Exception):
    """Base class of the package's errors."""


class RateLimitError(SorvaneError):
    """The provider refused the call for exceeding its rate limit (transient)."""


class ModelError(SorvaneError):
    """The model call failed in a way that may succeed on a new attempt (transient)."""
