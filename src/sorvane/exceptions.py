"""Exceptions of the sorvane package."""


class SorvaneError(Exception):
    """Base class of the package's errors."""


class RateLimitError(SorvaneError):
    """The provider refused the call for exceeding its rate limit (transient)."""


class ModelError(SorvaneError):
    """The model's answer could not be used: empty, refused, cut short, filtered, or not
    in the asked format even after one repair and one request with the parser's error.
    Final: at temperature 0 the same request gets the same answer."""


class ProviderTimeoutError(SorvaneError, TimeoutError):
    """The provider did not answer within the document's time budget (every attempt and
    pause counted). Says nothing about the document: the provider is slow or down."""


class RegistryUnavailableError(SorvaneError):
    """The company registry could not be asked: every source failed for a transport
    reason (time-out, refused connection, DNS, HTTP 5xx or 429), or the local snapshot is
    incomplete or unreadable. Never means "no such company".

    ``reason`` is a one-line text fit to show a person (no secrets, no traceback).
    """

    def __init__(self, reason: str):
        super().__init__(reason)
        self.reason = reason


class SnapshotIncompleteError(RegistryUnavailableError):
    """The local registry snapshot does not hold a complete release (an import that did
    not finish, or a table with no rows), so a miss there cannot mean "not found"."""
