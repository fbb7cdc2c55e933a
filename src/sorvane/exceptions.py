"""Exceptions of the sorvane package."""


class SorvaneError(Exception):
    """Base class of the package's errors."""


class RateLimitError(SorvaneError):
    """The provider refused the call for exceeding its rate limit (transient)."""


class ModelError(SorvaneError):
    """The model call failed in a way that may succeed on a new attempt (transient)."""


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
