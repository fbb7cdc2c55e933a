"""Resiliência nas chamadas aos providers: retry de erros transitórios e circuit breaker."""
import logging
import threading
import time
from enum import Enum
from typing import Any, Callable, Tuple, Type, TypeVar

from tenacity import (
    RetryCallState,
    retry,
    retry_if_exception_type,
    stop_after_attempt,
    wait_random_exponential,
)

from .exceptions import ModelError
from .exceptions import RateLimitError as SorvaneRateLimitError

_F = TypeVar("_F", bound=Callable[..., Any])

logger: logging.Logger

# The package's two transient errors, then (when openai imports) openai's
# RateLimitError, APITimeoutError, APIConnectionError and InternalServerError.
RETRYABLE_EXCEPTIONS: Tuple[Type[BaseException], ...]

# Bound only when the openai package imports.
APIConnectionError: Type[Exception]
APITimeoutError: Type[Exception]
InternalServerError: Type[Exception]
RateLimitError: Type[Exception]

def _log_retry(retry_state: RetryCallState) -> None: ...
def create_retry_decorator(
    max_retries: int = 3, min_wait: float = 1.0, max_wait: float = 16.0
) -> Callable[[_F], _F]: ...

class CircuitState(Enum):
    CLOSED = "CLOSED"
    OPEN = "OPEN"
    HALF_OPEN = "HALF_OPEN"

class CircuitBreaker:
    _failure_threshold: int
    _recovery_timeout: int
    _state: CircuitState
    _failure_count: int
    _last_failure_time: float
    _probe_in_flight: bool
    _lock: threading.Lock
    def __init__(self, failure_threshold: int = 5, recovery_timeout: int = 60) -> None: ...
    @property
    def state(self) -> CircuitState: ...
    def _recovery_elapsed(self) -> bool: ...
    def can_execute(self) -> bool: ...
    def record_success(self) -> None: ...
    def record_failure(self) -> None: ...
    def reset(self) -> None: ...
