import enum
import gc
import inspect
import logging
import pickle
import pydoc
import sys
import threading
import types

import pytest

from sorvane import resilience as res
from support.leak import assert_no_leak as check

CircuitBreaker, CircuitState = res.CircuitBreaker, res.CircuitState
CLOSED, OPEN, HALF_OPEN = CircuitState.CLOSED, CircuitState.OPEN, CircuitState.HALF_OPEN
LOGGER = "sorvane.resilience"

TO_OPEN = (logging.WARNING, "Circuit breaker: CLOSED -> OPEN (%d falhas consecutivas)")
TO_HALF = (logging.INFO, "Circuit breaker: OPEN -> HALF_OPEN (chamada de teste)")
TO_CLOSED = (logging.INFO, "Circuit breaker: HALF_OPEN -> CLOSED (recuperado)")
REOPEN = (logging.WARNING, "Circuit breaker: HALF_OPEN -> OPEN (falha na recuperação)")

DOC = """
    Circuit breaker para proteger contra falhas em cascata no batch processing.

    States:
        CLOSED  - Operação normal, contando falhas consecutivas.
        OPEN    - Bloqueado após atingir threshold. Espera recovery_timeout para testar.
        HALF_OPEN - Permite uma chamada de teste; sucesso volta a CLOSED, falha volta a OPEN.

    Args:
        failure_threshold: Número de falhas consecutivas para abrir o circuito
        recovery_timeout: Segundos para aguardar antes de tentar novamente (HALF_OPEN)
    """


class Clock:
    def __init__(self, now=1000.0):
        self.now = now

    def time(self):
        return self.now


@pytest.fixture
def clock(monkeypatch):
    c = Clock()
    monkeypatch.setattr(res, "time", c)
    return c


@pytest.fixture
def logs(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)

    def take():
        out = [(r.levelno, r.msg, r.args) for r in caplog.records if r.name == LOGGER]
        caplog.clear()
        return out
    return take


def snapshot(cb):
    return (cb._state, cb._failure_count, cb._last_failure_time, cb._probe_in_flight)


def make(stored, clock, threshold=3, timeout=10):
    """A breaker in the given stored state; the last failure at clock.now."""
    cb = CircuitBreaker(threshold, timeout)
    if stored is CLOSED:
        return cb
    for _ in range(threshold):
        cb.record_failure()
    if stored is HALF_OPEN:
        clock.now += timeout
        assert cb.can_execute() is True
        clock.now -= timeout
    return cb


# ---------------------------------------------------------------------------
# Transitions
# ---------------------------------------------------------------------------

# (stored state, seconds after the last failure, operation) ->
# (result, stored state after, count after, probe after, log)
TABLE = [
    (CLOSED, 0, "can_execute", True, CLOSED, 0, False, None),
    (CLOSED, 0, "record_success", None, CLOSED, 0, False, None),
    (CLOSED, 0, "record_failure", None, CLOSED, 1, False, None),
    (OPEN, 9.999, "can_execute", False, OPEN, 3, False, None),
    (OPEN, 10, "can_execute", True, HALF_OPEN, 3, True, TO_HALF + ((),)),
    (OPEN, 0, "record_failure", None, OPEN, 4, False, None),
    (OPEN, 0, "record_success", None, CLOSED, 0, False, None),
    (HALF_OPEN, 50, "can_execute", False, HALF_OPEN, 3, True, None),
    (HALF_OPEN, 0, "record_success", None, CLOSED, 0, False, TO_CLOSED + ((),)),
    (HALF_OPEN, 0, "record_failure", None, OPEN, 4, False, REOPEN + ((),)),
    (OPEN, 0, "reset", None, CLOSED, 0, False, None),
    (HALF_OPEN, 0, "reset", None, CLOSED, 0, False, None),
]


@pytest.mark.parametrize("stored, after, op, result, state, count, probe, log", TABLE)
def test_transition_table(clock, logs, stored, after, op, result, state, count, probe, log):
    cb = make(stored, clock)
    last = cb._last_failure_time
    logs()
    clock.now += after
    assert getattr(cb, op)() is result
    assert cb._state is state and cb._failure_count == count and cb._probe_in_flight is probe
    assert logs() == ([log] if log else [])
    if op == "record_failure":
        assert cb._last_failure_time == clock.now
    elif op == "reset":
        assert cb._last_failure_time == 0 and type(cb._last_failure_time) is int
    else:
        assert cb._last_failure_time == last


def test_new_breaker():
    cb = CircuitBreaker()
    assert cb.state is CLOSED and cb.can_execute() is True
    assert list(vars(cb)) == ["_failure_threshold", "_recovery_timeout", "_state",
                              "_failure_count", "_last_failure_time", "_probe_in_flight", "_lock"]
    assert (cb._failure_threshold, cb._recovery_timeout) == (5, 60)
    assert snapshot(cb) == (CLOSED, 0, 0, False) and type(cb._last_failure_time) is int
    assert type(cb._lock) is type(threading.Lock()) and not cb._lock.locked()
    assert CircuitBreaker()._lock is not cb._lock


def test_defaults_open_on_fifth_failure(clock, logs):
    cb = CircuitBreaker()
    for _ in range(4):
        cb.record_failure()
    assert cb.state is CLOSED and logs() == []
    cb.record_failure()
    assert cb.state is OPEN and cb._failure_count == 5
    assert logs() == [TO_OPEN + ((5,),)]
    assert cb.can_execute() is False


def test_a_timeout_opens_a_closed_circuit_at_once(clock, logs):
    cb = CircuitBreaker()
    cb.record_timeout()
    assert cb.state is OPEN and cb._failure_count == 1 and cb.can_execute() is False
    assert logs() == [(logging.WARNING, "Circuit breaker: CLOSED -> OPEN (provider sem resposta no prazo)", ())]
    clock.now += 60
    assert cb.can_execute() is True          # the probe after the usual recovery time
    cb.record_timeout()                      # the probe timed out too: open again, one log line
    assert cb.state is OPEN and cb._failure_count == 2
    assert [entry[:2] for entry in logs()] == [TO_HALF, REOPEN]
    clock.now += 60
    assert cb.can_execute() is True
    cb.record_success()
    assert cb.state is CLOSED and cb._failure_count == 0


def test_success_between_failures_resets_the_count(clock):
    cb = CircuitBreaker()
    for _ in range(4):
        cb.record_failure()
    cb.record_success()
    for _ in range(4):
        cb.record_failure()
    assert cb.state is CLOSED and cb._failure_count == 4


def test_state_reports_half_open_without_moving(clock, logs):
    cb = make(OPEN, clock, 5, 60)
    clock.now += 59.5
    assert cb.state is OPEN
    clock.now += 0.5
    assert cb.state is HALF_OPEN
    assert snapshot(cb)[0] is OPEN and cb._probe_in_flight is False
    assert logs() == [TO_OPEN + ((5,),)]


def test_single_probe_and_its_outcomes(clock, logs):
    cb = make(OPEN, clock, 2, 30)
    clock.now += 30
    assert [cb.can_execute() for _ in range(3)] == [True, False, False]
    cb.record_failure()                       # probe failed: reopened, timer restarted
    assert cb.state is OPEN and cb._failure_count == 3
    clock.now += 29
    assert cb.can_execute() is False
    clock.now += 1
    assert cb.can_execute() is True
    cb.record_success()
    assert cb.state is CLOSED and cb._failure_count == 0
    assert [entry[:2] for entry in logs()] == [TO_OPEN, TO_HALF, REOPEN, TO_HALF, TO_CLOSED]


def test_failure_while_open_postpones_the_probe(clock, logs):
    cb = make(OPEN, clock, 5, 60)
    logs()
    clock.now += 40
    cb.record_failure()
    assert cb._failure_count == 6 and logs() == []
    clock.now += 59
    assert cb.can_execute() is False
    clock.now += 1
    assert cb.can_execute() is True


@pytest.mark.parametrize("threshold", [0, 1, -3])
def test_low_threshold_opens_on_first_failure(clock, threshold):
    cb = CircuitBreaker(threshold)
    cb.record_failure()
    assert cb.state is OPEN


def test_zero_recovery_timeout_admits_probe_at_once(clock):
    cb = CircuitBreaker(1, 0)
    cb.record_failure()
    assert cb.can_execute() is True and cb._state is HALF_OPEN


def test_wall_clock_going_back_keeps_circuit_open(clock):
    cb = make(OPEN, clock)
    clock.now -= 3600
    assert cb.can_execute() is False and cb.state is OPEN


def test_default_clock_is_time_time():
    cb = CircuitBreaker(1, 0)
    cb.record_failure()
    assert type(cb._last_failure_time) is float
    assert cb.state is HALF_OPEN


# ---------------------------------------------------------------------------
# Arguments
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("args, kwargs, expected", [
    ((), {"recovery_timeout": 1.5}, (5, 1)),
    ((2.9, -7.5), {}, (2, -7)),
    ((True,), {"recovery_timeout": False}, (1, 0)),
    ((), {"failure_threshold": 10**30}, (10**30, 60)),
])
def test_constructor_converts_numbers(args, kwargs, expected):
    cb = CircuitBreaker(*args, **kwargs)
    assert (cb._failure_threshold, cb._recovery_timeout) == expected
    assert type(cb._failure_threshold) is int and type(cb._recovery_timeout) is int


@pytest.mark.parametrize("call, msg", [
    (lambda: CircuitBreaker(failure_threshold=None),
     "Argument 'failure_threshold' has incorrect type (expected int, got NoneType)"),
    (lambda: CircuitBreaker(5, "60"),
     "Argument 'recovery_timeout' has incorrect type (expected int, got str)"),
    (lambda: CircuitBreaker(1, 2, 3), "__init__() takes at most 2 positional arguments (3 given)"),
    (lambda: CircuitBreaker(timeout=3), "__init__() got an unexpected keyword argument 'timeout'"),
    (lambda: CircuitBreaker().can_execute(1),
     "can_execute() takes exactly 0 positional arguments (1 given)"),
    (lambda: CircuitBreaker().record_success(x=1),
     "record_success() got an unexpected keyword argument 'x'"),
    (lambda: CircuitBreaker().record_failure(None),
     "record_failure() takes exactly 0 positional arguments (1 given)"),
    (lambda: CircuitBreaker().reset(0), "reset() takes exactly 0 positional arguments (1 given)"),
    (lambda: CircuitBreaker()._recovery_elapsed(0),
     "_recovery_elapsed() takes exactly 0 positional arguments (1 given)"),
    (lambda: CircuitBreaker.reset(), "CircuitBreaker.reset() missing 1 required positional "
                                     "argument: 'self'"),
])
def test_argument_errors(call, msg):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == msg


# ---------------------------------------------------------------------------
# Class shape: a real Python class
# ---------------------------------------------------------------------------

class Reference:
    """Same members, defined in Python, for the class layout."""

    def __init__(self, failure_threshold=5, recovery_timeout=60): ...

    @property
    def state(self): ...

    def _recovery_elapsed(self): ...

    def can_execute(self): ...

    def record_success(self): ...

    def record_failure(self): ...

    def record_timeout(self): ...

    def reset(self): ...


def test_class_shape():
    assert CircuitBreaker.__doc__ == DOC
    assert CircuitBreaker.__bases__ == (object,) and type(CircuitBreaker) is type
    assert (CircuitBreaker.__module__, CircuitBreaker.__qualname__) == (LOGGER, "CircuitBreaker")
    assert list(CircuitBreaker.__dict__) == list(Reference.__dict__)
    assert isinstance(CircuitBreaker.__dict__["state"], property)
    assert CircuitBreaker.can_execute.__qualname__ == "CircuitBreaker.can_execute"
    assert CircuitBreaker.reset.__module__ == LOGGER


def test_signatures_and_help():
    sig = lambda obj: str(inspect.signature(obj))  # noqa: E731
    assert sig(CircuitBreaker) == "(failure_threshold=5, recovery_timeout=60)"
    assert sig(CircuitBreaker.__init__) == "(self, failure_threshold=5, recovery_timeout=60)"
    assert sig(CircuitBreaker.can_execute) == "(self)"
    assert sig(CircuitBreaker().record_failure) == "()"
    assert sig(CircuitBreaker.__dict__["state"].fget) == "(self)"
    text = pydoc.render_doc(CircuitBreaker, renderer=pydoc.plaintext)
    for line in ("CircuitBreaker(failure_threshold=5, recovery_timeout=60)",
                 "can_execute(self)", "record_success(self)", "reset(self)",
                 "Readonly properties defined here:", "failure_threshold: Número de falhas"):
        assert line in text
    cb = CircuitBreaker()
    assert CircuitBreaker.can_execute(self=cb) is True
    CircuitBreaker.__init__(self=cb, failure_threshold=2)
    assert cb._failure_threshold == 2


def test_circuit_state_enum():
    assert issubclass(CircuitState, enum.Enum)
    assert [(m.name, m.value) for m in CircuitState] == [
        ("CLOSED", "CLOSED"), ("OPEN", "OPEN"), ("HALF_OPEN", "HALF_OPEN")]
    assert (CircuitState.__module__, CircuitState.__qualname__) == (LOGGER, "CircuitState")
    assert CircuitState("OPEN") is OPEN
    assert pickle.loads(pickle.dumps(HALF_OPEN)) is HALF_OPEN


# ---------------------------------------------------------------------------
# Attribute lookup, globals and the lock
# ---------------------------------------------------------------------------

def test_subclass_and_replaced_methods(clock):
    class Always(CircuitBreaker):
        def __init__(self):
            super().__init__(1, 10**9)
            self.writes = []

        def _recovery_elapsed(self):
            return True

        def __setattr__(self, name, value):
            if hasattr(self, "writes"):
                self.writes.append(name)
            super().__setattr__(name, value)

    cb = Always()
    cb.record_failure()
    assert cb.writes == ["_failure_count", "_last_failure_time", "_probe_in_flight", "_state"]
    assert cb.state is HALF_OPEN and cb.can_execute() is True

    plain = make(OPEN, clock)
    plain._recovery_elapsed = lambda: 1
    assert plain.can_execute() is True


def test_methods_replaced_on_the_class(monkeypatch, clock):
    cb = make(OPEN, clock)
    monkeypatch.setattr(CircuitBreaker, "_recovery_elapsed", lambda self: True)
    assert cb.state is HALF_OPEN and cb.can_execute() is True
    monkeypatch.setattr(CircuitBreaker, "can_execute", lambda self: "replaced")
    assert cb.can_execute() == "replaced"


def test_globals_read_at_each_call(monkeypatch, clock):
    made = []

    class FakeThreading:
        @staticmethod
        def Lock():
            made.append(threading.RLock())
            return made[-1]

    monkeypatch.setattr(res, "threading", FakeThreading)
    cb = CircuitBreaker(1, 5)
    assert cb._lock is made[0]
    clock.now = 7.25
    cb.record_failure()
    assert cb._last_failure_time == 7.25

    class OtherState(enum.Enum):
        CLOSED = "c"
        OPEN = "o"
        HALF_OPEN = "h"
    monkeypatch.setattr(res, "CircuitState", OtherState)
    cb.reset()
    assert cb._state is OtherState.CLOSED and cb.state is OtherState.CLOSED


class Recorder:
    """A context manager standing in for the lock, recording the protocol."""

    def __init__(self, swallow=False):
        self.events, self.swallow = [], swallow

    def __enter__(self):
        self.events.append("enter")

    def __exit__(self, *exc):
        self.events.append(("exit", exc[0], type(exc[1])))
        return self.swallow


def test_every_operation_runs_inside_the_lock(clock):
    cb = CircuitBreaker(1, 0)
    cb._lock = Recorder()
    cb.can_execute()
    cb.record_failure()
    cb.state
    cb.record_success()
    cb.reset()
    assert cb._lock.events == ["enter", ("exit", None, type(None))] * 5
    cb._recovery_elapsed()                    # takes no lock
    assert len(cb._lock.events) == 10


class Boom(Exception):
    pass


def boom(*args):
    raise Boom


BOOM_LOGGER = types.SimpleNamespace(warning=boom, info=boom)


class RaisingLogger:
    def __init__(self, cb):
        self.cb, self.held = cb, []

    def _log(self, *args):
        self.held.append(self.cb._lock.locked())
        raise Boom

    warning = info = _log


def test_lock_released_when_logging_raises(monkeypatch, clock):
    cb = CircuitBreaker(1, 5)
    logger = RaisingLogger(cb)
    monkeypatch.setattr(res, "logger", logger)
    with pytest.raises(Boom):
        cb.record_failure()
    assert logger.held == [True] and not cb._lock.locked()
    assert cb._state is OPEN and cb._failure_count == 1     # assignments made stay
    clock.now += 5
    with pytest.raises(Boom):
        cb.can_execute()
    assert not cb._lock.locked() and cb._state is HALF_OPEN and cb._probe_in_flight


def test_exit_sees_the_error_and_may_swallow_it(monkeypatch, clock):
    cb = CircuitBreaker(1, 5)
    monkeypatch.setattr(res, "logger", BOOM_LOGGER)
    cb._lock = Recorder()
    with pytest.raises(Boom):
        cb.record_failure()
    assert cb._lock.events[-1] == ("exit", Boom, Boom)
    cb._lock = Recorder(swallow=True)
    clock.now += 5
    assert cb.can_execute() is None           # the code after the block: nothing returned


def test_lock_not_a_context_manager():
    cb = CircuitBreaker()
    cb._lock = object()
    with pytest.raises(TypeError, match="does not support the context manager protocol"):
        cb.can_execute()
    cb._lock = type("EnterOnly", (), {"__enter__": lambda self: None})()
    with pytest.raises(TypeError, match=r"\(missed __exit__ method\)"):
        cb.reset()


def test_one_probe_among_many_threads(clock):
    cb = make(OPEN, clock, 3, 10)
    clock.now += 10
    n = 16
    barrier = threading.Barrier(n)
    results = []

    def worker():
        barrier.wait()
        results.append(cb.can_execute())

    threads = [threading.Thread(target=worker) for _ in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(results) == [False] * (n - 1) + [True]


def test_shared_breaker_keeps_its_invariants_under_threads():
    cb = CircuitBreaker(3, 0)
    errors = []

    def worker(k):
        try:
            for i in range(400):
                if cb.can_execute():
                    (cb.record_failure if (i + k) % 3 else cb.record_success)()
                with cb._lock:
                    state, count, probe = cb._state, cb._failure_count, cb._probe_in_flight
                assert state is not OPEN or count >= 3
                assert state is not HALF_OPEN or probe is True
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == [] and not cb._lock.locked()


def test_no_leaks(monkeypatch):
    # Long warm-ups and a slack well below one block per call: logging and the
    # interpreter's free lists refill over the first calls after the other tests.
    def assert_no_leak(fn):
        check(fn, warmup=3000, slack=300)
    quiet = logging.Logger("quiet")           # unregistered: only this test holds it
    quiet.disabled = True
    monkeypatch.setattr(res, "logger", quiet)
    monkeypatch.setattr(res, "time", types.SimpleNamespace(time=lambda: 5.0))
    cb = CircuitBreaker(2, 0)

    def cycle():
        cb.can_execute()
        cb.record_failure()
        cb.record_failure()
        cb.state
        cb.can_execute()
        cb.can_execute()
        cb.record_success()
        cb.reset()

    watched = [cb, cb._lock, CLOSED, OPEN, HALF_OPEN, CircuitState, res.time, quiet]
    cycle()  # the class-attribute caches take their one reference to each member here
    gc.collect()
    before = [sys.getrefcount(o) for o in watched]
    assert_no_leak(cycle)
    assert [sys.getrefcount(o) for o in watched] == before
    assert_no_leak(lambda: CircuitBreaker(3.5, recovery_timeout=True))
    assert_no_leak(lambda: CircuitBreaker(None))
    assert_no_leak(lambda: cb.can_execute(1))
    timed_out = CircuitBreaker(5, 0)                  # a time-out opens a closed circuit at once
    assert_no_leak(lambda: (timed_out.record_timeout(), timed_out.record_timeout(), timed_out.reset()))
    monkeypatch.setattr(res, "logger", BOOM_LOGGER)
    failing = CircuitBreaker(1, 0)
    assert_no_leak(failing.record_failure)            # error through the real lock
    assert_no_leak(lambda: (timed_out.reset(), timed_out.record_timeout()))   # its log line raises
    swallowing = CircuitBreaker(1, 0)
    swallowing._lock = Recorder(swallow=True)
    swallowing._lock.events = types.SimpleNamespace(append=lambda event: None)
    assert_no_leak(lambda: (swallowing.record_failure(), swallowing.can_execute()))
