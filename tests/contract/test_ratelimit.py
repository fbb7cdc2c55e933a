"""Rate limits of the outside services: spacing of the requests, 429 with Retry-After,
and a wait too long to be made, which is a failure to reach the service."""
import email.utils
import os
import subprocess
import sys
import threading
import time
import types
from datetime import datetime, timedelta, timezone

import pytest

from sorvane import _ratelimit
from sorvane.contract.countries.br.adapter import BrazilAdapter
from sorvane.exceptions import RegistryUnavailableError
from support.http import Reply

from support.registry_web import BRASIL, RECEITA, company, serve, services, valid_cnpj  # noqa: F401


@pytest.mark.parametrize("text, parsed", [
    ("3/min", (0.05, 1)), ("10/s:4", (10.0, 4)), ("7200/h", (2.0, 1)), ("off", None),
])
def test_rate_settings(text, parsed):
    assert _ratelimit.parse_rate(text) == parsed


@pytest.mark.parametrize("text", ["3", "3/day", "-1/s", "nan/s", "3/s:0", "x/min"])
def test_bad_rate_settings_are_refused(text, monkeypatch):
    with pytest.raises(ValueError):
        _ratelimit.parse_rate(text)


def test_burst_then_even_spacing(monkeypatch):
    # turns booked at one instant: the waits are the schedule's alone, however slow the run
    monkeypatch.setattr(_ratelimit, "time", types.SimpleNamespace(monotonic=lambda: 1000.0, time=time.time))
    limiter = _ratelimit.Limiter(10.0, burst=3)
    waits = [limiter.reserve(max_wait=10) for _ in range(5)]
    assert waits == pytest.approx([0, 0, 0, 0.1, 0.2])
    with pytest.raises(_ratelimit.WaitTooLong):
        limiter.reserve(max_wait=0.05)
    assert limiter.reserve(max_wait=10) == pytest.approx(0.3)  # a refused turn is not booked


def test_requests_spaced_by_the_rate_measured_at_the_server(services, monkeypatch):
    monkeypatch.setenv("SORVANE_RATE_BRASILAPI", "10/s")
    serve(services, *range(5))
    adapter = BrazilAdapter(cache=False)
    threads = [threading.Thread(target=adapter.lookup_company, args=(valid_cnpj(i),)) for i in range(5)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(10)
    times = sorted(r.at for r in services.requests)
    assert len(times) == 5
    # five turns 0.1 s apart (a thread that wakes late may come closer to the next one)
    assert 0.35 <= times[-1] - times[0] < 1.5


_CHILD = """
import sys
from sorvane.contract.countries.br import cnpj
from sorvane.contract.countries.br.adapter import BrazilAdapter
cnpj.BRASIL_API_URL = sys.argv[1] + "/api/cnpj/v1/{cnpj}"
adapter = BrazilAdapter(cache=False)
print("ready", flush=True)
sys.stdin.readline()
for key in sys.argv[2:]:
    assert adapter.lookup_company(key)
"""


def test_processes_of_a_host_share_the_rate(services, monkeypatch):
    """Two worker processes asking at once keep together to one rate."""
    monkeypatch.setenv("SORVANE_RATE_BRASILAPI", "4/s")
    serve(services, *range(8))
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    procs = [subprocess.Popen([sys.executable, "-c", _CHILD, services.url,
                               *(valid_cnpj(i) for i in range(k, 8, 2))],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
             for k in (0, 1)]
    try:
        for p in procs:
            assert p.stdout.readline().strip() == "ready"
        for p in procs:
            p.stdin.write("go\n")
            p.stdin.flush()
        assert [p.wait(timeout=60) for p in procs] == [0, 0]
    finally:
        for p in procs:
            p.kill() if p.poll() is None else None
            p.stdin.close()
            p.stdout.close()
    times = sorted(r.at for r in services.requests)
    assert len(times) == 8
    assert times[-1] - times[0] >= 1.6  # eight turns 0.25 s apart; each process alone: 0.75 s


def _http_date(seconds):
    return email.utils.format_datetime(datetime.now(timezone.utc) + timedelta(seconds=seconds), usegmt=True)


@pytest.mark.parametrize("retry_after", ["1", "date"])
def test_429_waits_for_retry_after_then_asks_again(services, retry_after):
    key = valid_cnpj(1)
    value = _http_date(2) if retry_after == "date" else retry_after
    services.sequence("GET", BRASIL + key, [Reply(429, {"message": "too many"}, {"Retry-After": value}),
                                           Reply(200, company(1))])
    record = BrazilAdapter(cache=False).lookup_company(key)
    assert record["fonte"] == "BrasilAPI"
    first, second = services.requests
    assert second.at - first.at >= 0.95
    assert all(r.path.startswith(BRASIL) for r in services.requests)  # no fallback needed


def test_retry_after_past_the_wait_limit_is_a_failure_not_not_found(services):
    key = valid_cnpj(1)
    for path in (BRASIL, RECEITA):
        services.route("GET", path + key, status=429, body={}, headers={"Retry-After": "3600"})
    started = time.monotonic()
    with pytest.raises(RegistryUnavailableError, match="HTTP 429"):
        BrazilAdapter(cache=False).lookup_company(key)
    assert time.monotonic() - started < 5
    assert len(services.requests) == 2


def test_turn_past_the_wait_limit_is_a_failure(services, monkeypatch):
    monkeypatch.setenv("SORVANE_RATE_BRASILAPI", "1/h")
    monkeypatch.setenv("SORVANE_RATE_MAX_WAIT", "1")
    serve(services, 1, 2)
    services.route("GET", RECEITA + valid_cnpj(2), status=503)
    adapter = BrazilAdapter(cache=False)
    assert adapter.lookup_company(valid_cnpj(1))
    with pytest.raises(RegistryUnavailableError, match="limite de requisições"):
        adapter.lookup_company(valid_cnpj(2))
    assert [r.path for r in services.requests] == [BRASIL + valid_cnpj(1), RECEITA + valid_cnpj(2)]


def test_429_without_end_is_asked_a_bounded_number_of_times(services):
    key = valid_cnpj(1)
    services.route("GET", BRASIL + key, status=429, body={}, headers={"Retry-After": "0"})
    services.route("GET", RECEITA + key, status=429, body={}, headers={"Retry-After": "0"})
    with pytest.raises(RegistryUnavailableError):
        BrazilAdapter(cache=False).lookup_company(key)
    assert len(services.requests) == 2 * _ratelimit.MAX_ATTEMPTS
