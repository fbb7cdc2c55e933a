"""Resilience: circuit breaker admit/outcome cycle and retry decorator construction."""
from __future__ import annotations

import threading
import time
from enum import Enum

from harness import Case

from sorvane import resilience as native
from sorvane.exceptions import ModelError, RateLimitError
from tenacity import retry, retry_if_exception_type, stop_after_attempt, wait_random_exponential


class PyState(Enum):
    CLOSED = "CLOSED"
    OPEN = "OPEN"
    HALF_OPEN = "HALF_OPEN"


class PyBreaker:
    """The same rule written the way a Python user would."""

    def __init__(self, failure_threshold: int = 5, recovery_timeout: int = 60):
        self._failure_threshold = failure_threshold
        self._recovery_timeout = recovery_timeout
        self._state = PyState.CLOSED
        self._failure_count = 0
        self._last_failure_time = 0
        self._probe_in_flight = False
        self._lock = threading.Lock()

    @property
    def state(self) -> PyState:
        with self._lock:
            if self._state == PyState.OPEN and self._recovery_elapsed():
                return PyState.HALF_OPEN
            return self._state

    def _recovery_elapsed(self) -> bool:
        return time.time() - self._last_failure_time >= self._recovery_timeout

    def can_execute(self) -> bool:
        with self._lock:
            if self._state == PyState.CLOSED:
                return True
            if self._state == PyState.OPEN:
                if self._recovery_elapsed():
                    self._state = PyState.HALF_OPEN
                    self._probe_in_flight = True
                    return True
                return False
            if self._probe_in_flight:
                return False
            self._probe_in_flight = True
            return True

    def record_success(self) -> None:
        with self._lock:
            self._state = PyState.CLOSED
            self._failure_count = 0
            self._probe_in_flight = False

    def record_failure(self) -> None:
        with self._lock:
            self._failure_count += 1
            self._last_failure_time = time.time()
            self._probe_in_flight = False
            if self._state == PyState.HALF_OPEN:
                self._state = PyState.OPEN
            elif self._state == PyState.CLOSED and self._failure_count >= self._failure_threshold:
                self._state = PyState.OPEN


PY_TRANSIENT = (RateLimitError, ModelError)


def py_create_retry_decorator(max_retries: int = 3, min_wait: float = 1.0, max_wait: float = 16.0):
    if not PY_TRANSIENT or max_retries <= 0:
        def noop_decorator(fn):
            return fn
        return noop_decorator
    return retry(
        stop=stop_after_attempt(max_retries + 1),
        wait=wait_random_exponential(multiplier=min_wait, max=max_wait),
        retry=retry_if_exception_type(PY_TRANSIENT),
        before_sleep=native._log_retry,
        reraise=True,
    )


def cycle(cb):
    def run():
        for _ in range(100):
            if cb.can_execute():
                cb.record_success()
    return run


def open_cycle(cb):
    # Open circuit, recovery time not over: refused, plus a failure noted meanwhile.
    for _ in range(cb._failure_threshold):
        cb.record_failure()

    def run():
        for _ in range(100):
            cb.can_execute()
            cb.state
    return run


CASES = [
    Case("CircuitBreaker can_execute + record_success (x100, CLOSED)",
         cycle(native.CircuitBreaker()), cycle(PyBreaker()), 1.0),
    Case("CircuitBreaker can_execute + state (x100, OPEN)",
         open_cycle(native.CircuitBreaker(recovery_timeout=10**9)),
         open_cycle(PyBreaker(recovery_timeout=10**9)), 1.0),
    # Four calls into tenacity's Python code make up nearly all of this call; entering
    # them from C costs a little more than the interpreter's inlined calls, so parity
    # is the ceiling here.
    Case("create_retry_decorator()", native.create_retry_decorator, py_create_retry_decorator, 0.9,
         note="dominated by tenacity's constructors"),
]
