import gc
import importlib
import inspect
import logging
import sys
import time
import types

import openai
import pytest
import tenacity

import sorvane
from sorvane import exceptions
from sorvane import resilience as res
from support.leak import assert_no_leak

LOGGER = "sorvane.resilience"
FMT = "Retry %d/%d após erro: %s. Aguardando %.1fs..."
OPENAI_MISSING = ("Pacote 'openai' nao importou: erros de rede do provider OpenAI nao "
                  "serao repetidos. Reinstale a dependencia (pip install openai).")


def bare(cls):
    """An instance of an exception class without running its constructor."""
    return cls.__new__(cls)


@pytest.fixture
def sleeps(monkeypatch):
    """Pauses asked of tenacity, not slept."""
    seen = []
    monkeypatch.setattr(time, "sleep", seen.append)
    return seen


@pytest.fixture
def records(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    return lambda: [r for r in caplog.records if r.name == LOGGER]


def failing(exc_factory, fail_times=None, result="ok"):
    calls = []

    def fn(*args, **kwargs):
        calls.append((args, kwargs))
        if fail_times is None or len(calls) <= fail_times:
            raise exc_factory()
        return result

    return fn, calls


# ---------------------------------------------------------------------------
# Module surface
# ---------------------------------------------------------------------------

def test_module_surface():
    names = [n for n in vars(res) if not n.startswith("__")]
    assert names == [
        "logging", "threading", "time", "Enum", "Tuple", "Type", "partial",
        "RetryCallState", "retry", "retry_if_exception", "stop_after_attempt",
        "stop_before_delay", "wait_random_exponential", "ModelError", "SorvaneRateLimitError",
        "logger", "RETRYABLE_EXCEPTIONS", "APIConnectionError", "APITimeoutError",
        "InternalServerError", "RateLimitError", "_log_retry", "_is_transient",
        "_wait_retry_after", "create_retry_decorator", "CircuitState", "CircuitBreaker"]
    assert "__all__" not in vars(res)
    assert res.logger is logging.getLogger(LOGGER)
    assert res.SorvaneRateLimitError is exceptions.RateLimitError
    assert res.ModelError is exceptions.ModelError
    assert res.retry is tenacity.retry and res.Enum.__module__ == "enum"
    # A malformed answer is not transient: the engine repairs or re-asks it itself.
    assert res.RETRYABLE_EXCEPTIONS == (
        exceptions.RateLimitError, openai.RateLimitError,
        openai.APITimeoutError, openai.APIConnectionError, openai.InternalServerError)
    assert res.RateLimitError is openai.RateLimitError


def test_signatures_and_docs():
    assert str(inspect.signature(res.create_retry_decorator)) == \
        "(max_retries=3, min_wait=1.0, max_wait=16.0, retry_after_max=60.0, max_delay=None)"
    assert str(inspect.signature(res._log_retry)) == "(retry_state)"
    noop = res.create_retry_decorator(0)
    assert noop.__name__ == "noop_decorator" and str(inspect.signature(noop)) == "(fn)"
    assert res.create_retry_decorator.__doc__.startswith("Cria o decorador de retry")


# ---------------------------------------------------------------------------
# Retry behaviour, through tenacity
# ---------------------------------------------------------------------------

def test_defaults_retry_openai_timeout_three_times_then_succeed(sleeps, records):
    fn, calls = failing(lambda: bare(openai.APITimeoutError), fail_times=3, result=42)
    wrapped = res.create_retry_decorator()(fn)
    assert wrapped(1, k=2) == 42
    assert calls == [((1,), {"k": 2})] * 4
    logged = records()
    assert [(r.levelno, r.msg) for r in logged] == [(logging.WARNING, FMT)] * 3
    assert [r.args[:3] for r in logged] == [(n, 3, "APITimeoutError") for n in (1, 2, 3)]
    # The pause logged is the pause slept, drawn from [0, min(16, 2**(n-1))].
    assert [r.args[3] for r in logged] == sleeps
    for n, pause in enumerate(sleeps, start=1):
        assert 0 <= pause <= 2 ** (n - 1)


def test_exhausted_retries_reraise_last_exception(sleeps, records):
    raised = []

    def boom():
        raised.append(exceptions.RateLimitError(f"falha {len(raised)}"))
        raise raised[-1]

    wrapped = res.create_retry_decorator(max_retries=1, min_wait=0)(boom)
    with pytest.raises(exceptions.RateLimitError) as info:
        wrapped()
    assert len(raised) == 2 and info.value is raised[-1]
    assert [(r.getMessage(), r.args) for r in records()] == [
        ("Retry 1/1 após erro: RateLimitError. Aguardando 0.0s...", (1, 1, "RateLimitError", 0.0))]
    assert sleeps == [0.0]


def test_always_failing_with_defaults_makes_four_calls(sleeps, records):
    fn, calls = failing(lambda: exceptions.RateLimitError("429"))
    with pytest.raises(exceptions.RateLimitError):
        res.create_retry_decorator(min_wait=0)(fn)()
    assert len(calls) == 4
    assert [r.getMessage() for r in records()] == [
        f"Retry {n}/3 após erro: RateLimitError. Aguardando 0.0s..." for n in (1, 2, 3)]


def test_non_transient_error_is_not_retried(sleeps, records):
    fn, calls = failing(lambda: ValueError("x"))
    with pytest.raises(ValueError):
        res.create_retry_decorator()(fn)()
    assert len(calls) == 1 and sleeps == [] and records() == []


def test_max_wait_caps_every_pause(sleeps):
    fn, _ = failing(lambda: exceptions.RateLimitError())
    with pytest.raises(exceptions.RateLimitError):
        res.create_retry_decorator(5, min_wait=10, max_wait=0.25)(fn)()
    assert len(sleeps) == 5 and all(0 <= s <= 0.25 for s in sleeps)


@pytest.mark.parametrize("max_retries", [0, -1, False, 0.9, -5.5])
def test_no_retries_gives_pass_through_decorator(max_retries):
    def f():
        pass

    first = res.create_retry_decorator(max_retries)
    assert first(f) is f and first(fn=f) is f
    assert res.create_retry_decorator(max_retries) is not first


def test_retry_library_called_with_the_policy(monkeypatch):
    seen = {}

    def fake_retry(*args, **kwargs):
        seen["args"], seen["kwargs"] = args, kwargs
        return "decorator"

    monkeypatch.setattr(res, "retry", fake_retry)
    assert res.create_retry_decorator(2.7, 3, True) == "decorator"
    kw = seen["kwargs"]
    assert seen["args"] == () and list(kw) == ["stop", "wait", "retry", "before_sleep", "reraise"]
    assert kw["stop"].max_attempt_number == 3
    assert kw["retry"].predicate.func is res._is_transient
    assert kw["retry"].predicate.args == (res.RETRYABLE_EXCEPTIONS,)
    assert kw["wait"].func is res._wait_retry_after
    backoff, cap = kw["wait"].args
    assert isinstance(backoff, tenacity.wait_random_exponential) and cap == 60.0
    assert (backoff.multiplier, backoff.max, backoff.min) == (3.0, 1.0, 0)
    assert type(backoff.multiplier) is float and type(backoff.max) is float
    assert kw["before_sleep"] is res._log_retry and kw["reraise"] is True


def test_globals_are_read_at_each_call(monkeypatch, sleeps, records):
    monkeypatch.setattr(res, "RETRYABLE_EXCEPTIONS", (KeyError,))
    fn, calls = failing(lambda: KeyError("k"), fail_times=1)
    assert res.create_retry_decorator(min_wait=0)(fn)() == "ok" and len(calls) == 2

    hook_calls = []
    monkeypatch.setattr(res, "_log_retry", hook_calls.append)
    fn, calls = failing(lambda: KeyError("k"), fail_times=1)
    res.create_retry_decorator(min_wait=0)(fn)()
    assert len(hook_calls) == 1 and isinstance(hook_calls[0], tenacity.RetryCallState)

    monkeypatch.setattr(res, "RETRYABLE_EXCEPTIONS", ())
    f = lambda: None  # noqa: E731
    assert res.create_retry_decorator()(f) is f

    monkeypatch.delattr(res, "stop_after_attempt")
    monkeypatch.setattr(res, "RETRYABLE_EXCEPTIONS", (KeyError,))
    with pytest.raises(NameError, match="stop_after_attempt"):
        res.create_retry_decorator()


def test_decorator_keeps_tuple_it_was_made_with(monkeypatch, sleeps):
    deco = res.create_retry_decorator(min_wait=0)
    monkeypatch.setattr(res, "RETRYABLE_EXCEPTIONS", (ValueError,))
    fn, calls = failing(lambda: exceptions.RateLimitError(), fail_times=1)
    assert deco(fn)() == "ok" and len(calls) == 2


@pytest.mark.parametrize("call, msg", [
    (lambda: res.create_retry_decorator(None),
     "Argument 'max_retries' has incorrect type (expected int, got NoneType)"),
    (lambda: res.create_retry_decorator("3"),
     "Argument 'max_retries' has incorrect type (expected int, got str)"),
    (lambda: res.create_retry_decorator(min_wait="1"),
     "Argument 'min_wait' has incorrect type (expected float, got str)"),
    (lambda: res.create_retry_decorator(1, 1.0, None),
     "Argument 'max_wait' has incorrect type (expected float, got NoneType)"),
    (lambda: res.create_retry_decorator(1, 2, 3, 4, 5, 6),
     "create_retry_decorator() takes at most 5 positional arguments (6 given)"),
    (lambda: res.create_retry_decorator(max_delay="1"),
     "Argument 'max_delay' has incorrect type (expected float, got str)"),
    (lambda: res._is_transient([KeyError], KeyError()),
     "Argument 'kinds' has incorrect type (expected tuple, got list)"),
    (lambda: res.create_retry_decorator(retries=1),
     "create_retry_decorator() got an unexpected keyword argument 'retries'"),
    (lambda: res.create_retry_decorator(1, max_retries=1),
     "create_retry_decorator() got multiple values for argument 'max_retries'"),
    (lambda: res._log_retry(), "_log_retry() takes exactly 1 positional argument (0 given)"),
    (lambda: res.create_retry_decorator(0)(),
     "noop_decorator() takes exactly 1 positional argument (0 given)"),
])
def test_argument_errors(call, msg):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == msg


# ---------------------------------------------------------------------------
# What is retried, and after which pause
# ---------------------------------------------------------------------------

def http_error(cls, status, headers=None, body=None):
    """An openai error built as the client builds it from an HTTP response."""
    from openai._base_client import httpx2 as httpx  # the HTTP library the client is built on
    request = httpx.Request("POST", "http://127.0.0.1/v1/chat/completions")
    response = httpx.Response(status, headers=headers or {}, request=request)
    return cls("erro", response=response, body=body)


QUOTA = {"message": "You exceeded your current quota", "type": "insufficient_quota",
         "code": "insufficient_quota"}


@pytest.mark.parametrize("exc, transient", [
    (lambda: http_error(openai.RateLimitError, 429), True),
    (lambda: http_error(openai.RateLimitError, 429, body=QUOTA), False),   # no wait brings credit back
    (lambda: http_error(openai.InternalServerError, 503), True),
    (lambda: bare(openai.APITimeoutError), True),
    (lambda: exceptions.RateLimitError("local"), True),
    (lambda: exceptions.ModelError("fora do formato"), False),            # same request, same answer
    (lambda: http_error(openai.BadRequestError, 400), False),
])
def test_what_is_transient(exc, transient, sleeps):
    assert res._is_transient(res.RETRYABLE_EXCEPTIONS, exc()) is transient
    fn, calls = failing(exc)
    with pytest.raises(Exception):
        res.create_retry_decorator(2, min_wait=0)(fn)()
    assert len(calls) == (3 if transient else 1)


@pytest.mark.parametrize("headers, expected", [
    ({"retry-after": "7"}, [7.0, 7.0]),
    ({"Retry-After": "120"}, [30.0, 30.0]),           # capped
    ({"retry-after-ms": "1500"}, [1.5, 1.5]),
    ({"retry-after": "Wed, 21 Oct 2026 07:28:00 GMT"}, None),   # a date: the usual back-off
    ({}, None),
])
def test_retry_after_is_honoured_and_capped(sleeps, headers, expected):
    fn, calls = failing(lambda: http_error(openai.RateLimitError, 429, headers), fail_times=2)
    assert res.create_retry_decorator(3, min_wait=0.001, max_wait=0.002, retry_after_max=30.0)(fn)() == "ok"
    if expected is None:
        assert len(sleeps) == 2 and all(s <= 0.002 for s in sleeps)
    else:
        assert sleeps == expected


def test_max_delay_stops_before_a_pause_past_the_budget(sleeps):
    fn, calls = failing(lambda: http_error(openai.RateLimitError, 429, {"retry-after": "20"}))
    with pytest.raises(openai.RateLimitError):
        res.create_retry_decorator(5, retry_after_max=60.0, max_delay=10.0)(fn)()
    assert len(calls) == 1 and sleeps == []   # waiting 20 s would end past the 10 s left


# ---------------------------------------------------------------------------
# _log_retry on its own
# ---------------------------------------------------------------------------

def state(outcome=None, attempt=1, max_attempts=4, next_action=None, **extra):
    stop = types.SimpleNamespace(max_attempt_number=max_attempts)
    return types.SimpleNamespace(outcome=outcome, attempt_number=attempt,
                                 retry_object=types.SimpleNamespace(stop=stop),
                                 next_action=next_action, **extra)


def outcome_of(exc):
    return types.SimpleNamespace(exception=lambda: exc)


@pytest.mark.parametrize("retry_state, args", [
    (state(outcome_of(KeyError("k")), 2, 4, types.SimpleNamespace(sleep=1.25)),
     (2, 3, "KeyError", 1.25)),
    (state(None, 1, 4, None), (1, 3, "unknown", 0)),
    (state(outcome_of(None), 3, 10, types.SimpleNamespace(sleep=0)), (3, 9, "unknown", 0)),
    (types.SimpleNamespace(attempt_number=5, retry_object=types.SimpleNamespace(
        stop=types.SimpleNamespace(max_attempt_number=6))), (5, 5, "unknown", 0)),
])
def test_log_retry_line(records, retry_state, args):
    assert res._log_retry(retry_state) is None
    (record,) = records()
    assert (record.levelno, record.msg, record.args) == (logging.WARNING, FMT, args)
    assert type(record.args[3]) is type(args[3])


def test_log_retry_errors():
    no_max = state()
    no_max.retry_object.stop = object()
    with pytest.raises(AttributeError, match="max_attempt_number"):
        res._log_retry(no_max)
    with pytest.raises(AttributeError, match="attempt_number"):
        res._log_retry(types.SimpleNamespace(outcome=None))

    def broken():
        raise RuntimeError("outcome")
    with pytest.raises(RuntimeError, match="outcome"):
        res._log_retry(state(types.SimpleNamespace(exception=broken)))


# ---------------------------------------------------------------------------
# Loading without openai
# ---------------------------------------------------------------------------

@pytest.fixture
def fresh_import(monkeypatch):
    """Imports sorvane.resilience anew with `openai` replaced by the given value."""
    def load(openai_value):
        monkeypatch.setattr(sorvane, "resilience", res)
        monkeypatch.delitem(sys.modules, "sorvane.resilience")
        monkeypatch.setitem(sys.modules, "openai", openai_value)
        try:
            return importlib.import_module("sorvane.resilience")
        finally:
            # Leave the original module in place for the other tests.
            monkeypatch.setitem(sys.modules, "openai", openai)
            sys.modules["sorvane.resilience"] = res
    return load


def test_openai_missing(fresh_import, records, sleeps):
    mod = fresh_import(None)
    assert mod is not res
    assert mod.RETRYABLE_EXCEPTIONS == (exceptions.RateLimitError,)
    assert [(r.levelno, r.getMessage()) for r in records()] == [(logging.ERROR, OPENAI_MISSING)]
    assert not hasattr(mod, "APITimeoutError")
    assert [n for n in vars(mod) if not n.startswith("__")][15:18] == [
        "logger", "RETRYABLE_EXCEPTIONS", "_log_retry"]
    fn, calls = failing(lambda: bare(openai.APITimeoutError))
    with pytest.raises(openai.APITimeoutError):
        mod.create_retry_decorator()(fn)()
    assert len(calls) == 1


def test_openai_missing_a_name(fresh_import, records):
    partial = types.ModuleType("openai")
    partial.APIConnectionError = openai.APIConnectionError
    partial.APITimeoutError = openai.APITimeoutError
    mod = fresh_import(partial)
    assert len(mod.RETRYABLE_EXCEPTIONS) == 1 and len(records()) == 1
    assert mod.APIConnectionError is openai.APIConnectionError  # bound before the failure


def test_openai_failing_otherwise_fails_the_load(fresh_import):
    broken = types.ModuleType("openai")

    def __getattr__(name):
        raise RuntimeError("openai quebrado")
    broken.__getattr__ = __getattr__
    with pytest.raises(RuntimeError, match="openai quebrado"):
        fresh_import(broken)


def test_no_leaks(monkeypatch):
    monkeypatch.setattr(time, "sleep", lambda seconds: None)
    quiet_logger = logging.Logger("quiet")    # unregistered: only this test holds it
    quiet_logger.disabled = True
    monkeypatch.setattr(res, "logger", quiet_logger)
    # These calls go through logging and tenacity, whose caches and the interpreter's
    # free lists refill over the first thousands of calls after the other tests: long
    # warm-ups and a slack well below one block per call.
    check = lambda fn, **kw: assert_no_leak(fn, warmup=3000, slack=300, **kw)  # noqa: E731
    error = KeyError("k")
    quiet = state(outcome_of(error), 2, 4, types.SimpleNamespace(sleep=1.5))
    watched = [quiet, quiet.outcome, quiet.next_action, quiet.next_action.sleep, error,
               quiet_logger]
    gc.collect()
    before = [sys.getrefcount(o) for o in watched]
    check(lambda: res._log_retry(quiet))
    assert [sys.getrefcount(o) for o in watched] == before
    check(lambda: res._log_retry(types.SimpleNamespace(outcome=None)))
    check(lambda: res.create_retry_decorator(0))
    check(lambda: res.create_retry_decorator(None))
    check(lambda: res.create_retry_decorator(1, max_retries=1))
    check(lambda: res.create_retry_decorator(2, 0.5, 4))

    def fn():
        raise exceptions.RateLimitError("x")
    check(res.create_retry_decorator(2, min_wait=0)(fn), calls=1000)
    check(res.create_retry_decorator(2, min_wait=0, max_delay=5.0)(fn), calls=1000)
    rate_limited = http_error(openai.RateLimitError, 429, {"retry-after": "7"})
    check(lambda: res._wait_retry_after(lambda s: 0.5, 3.0, state(outcome_of(rate_limited))))
    check(lambda: res._is_transient(res.RETRYABLE_EXCEPTIONS, rate_limited))
    # The other ways through the header and quota reads: milliseconds, an HTTP date (a
    # ValueError cleared), no header, no response, no outcome, a header lookup that
    # raises, a quota error (not retried) and an error whose code raises.
    for headers in ({"retry-after-ms": "1500"}, {"retry-after": "Wed, 21 Oct 2026 07:28:00 GMT"},
                    {"retry-after": "-3"}, {}):
        got = state(outcome_of(http_error(openai.RateLimitError, 429, headers)))
        check(lambda: res._wait_retry_after(lambda s: 0.5, 3.0, got))
    check(lambda: res._wait_retry_after(lambda s: 0.5, 3.0, state(outcome_of(KeyError("k")))))
    check(lambda: res._wait_retry_after(lambda s: 0.5, 3.0, state(None)))
    bad_headers = types.SimpleNamespace(response=types.SimpleNamespace(headers=types.SimpleNamespace(
        get=lambda name: 1 / 0)))
    check(lambda: res._wait_retry_after(lambda s: 0.5, 3.0,
                                        state(types.SimpleNamespace(exception=lambda: bad_headers))))
    quota = http_error(openai.RateLimitError, 429, body=QUOTA)
    check(lambda: res._is_transient(res.RETRYABLE_EXCEPTIONS, quota))

    class BrokenCode(exceptions.RateLimitError):
        @property
        def code(self):
            raise RuntimeError("code")
    check(lambda: res._is_transient(res.RETRYABLE_EXCEPTIONS, BrokenCode("x")))
