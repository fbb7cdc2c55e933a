"""Resiliência nas chamadas aos providers: retry de erros transitórios e circuit breaker."""
import logging
import threading
import time
from enum import Enum
from functools import partial
from typing import Any, Callable, Optional, Tuple, Type, TypeVar

from tenacity import (
    RetryCallState,
    retry,
    retry_if_exception,
    stop_after_attempt,
    stop_before_delay,
    wait_random_exponential,
)

from .exceptions import ModelError
from .exceptions import RateLimitError as SorvaneRateLimitError

_F = TypeVar("_F", bound=Callable[..., Any])

logger: logging.Logger

# The package's own rate limit, then (when openai imports) openai's RateLimitError,
# APITimeoutError, APIConnectionError and InternalServerError. A malformed answer is not
# transient: the engine repairs it or asks once more with the parser's error.
RETRYABLE_EXCEPTIONS: Tuple[Type[BaseException], ...]

# Bound only when the openai package imports.
APIConnectionError: Type[Exception]
APITimeoutError: Type[Exception]
InternalServerError: Type[Exception]
RateLimitError: Type[Exception]

def _log_retry(retry_state: RetryCallState) -> None: ...
def _is_transient(kinds: Tuple[Type[BaseException], ...], exc: BaseException) -> bool: ...
def _wait_retry_after(
    fallback: Callable[[RetryCallState], float], cap: float, retry_state: RetryCallState
) -> float: ...
def create_retry_decorator(
    max_retries: int = 3,
    min_wait: float = 1.0,
    max_wait: float = 16.0,
    retry_after_max: float = 60.0,
    max_delay: Optional[float] = None,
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
    def record_timeout(self) -> None: ...
    def reset(self) -> None: ...
