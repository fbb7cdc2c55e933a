"""Lookup cache on a generated batch: requests that reach the web services, hit rate and
wall time, against the same batch without the cache, in one run.

    python bench/bench_cache.py [LOOKUPS] [COMPANIES] [THREADS]

A local server plays BrasilAPI (each answer delayed by ``DELAY`` seconds, as a public
service answers in tens of milliseconds at best); the batch asks ``LOOKUPS`` times for
``COMPANIES`` companies in a shuffled order, ``THREADS`` at a time, through
``BrazilAdapter.lookup_company``: once with the cache off, once with a new cache file
(cold), and once more with that file (warm: a later batch, or another worker process).
Rate limits are off, so the times show the cache, not the limits.

``CASES`` is empty: ``bench/run.py`` (native against Python) has nothing to run here.
"""
from __future__ import annotations

import os
import random
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests"))

CASES: list = []
DELAY = 0.05


def main(argv: list) -> int:
    lookups = int(argv[1]) if len(argv) > 1 else 1000
    companies = int(argv[2]) if len(argv) > 2 else 50
    threads = int(argv[3]) if len(argv) > 3 else 4
    from sorvane._ratelimit import DEFAULTS, env_name
    from sorvane.contract.countries.br import cnpj, registry_cache
    from sorvane.contract.countries.br.adapter import BrazilAdapter
    from support.http import ScriptedServer
    from support.registry_web import BRASIL, company, valid_cnpj

    for source in DEFAULTS:
        os.environ[env_name(source)] = "off"
    rng = random.Random(12)
    batch = [valid_cnpj(rng.randrange(companies)) for _ in range(lookups)]
    distinct = len(set(batch))
    rows = []
    with ScriptedServer() as srv, tempfile.TemporaryDirectory() as tmp:
        for i in range(companies):
            srv.route("GET", BRASIL + valid_cnpj(i), body=company(i), delay=DELAY)
        cnpj.BRASIL_API_URL = srv.url + BRASIL + "{cnpj}"
        db = os.path.join(tmp, "consultas.db")
        for label, setting in (("cache off", False), ("cache, cold", db), ("cache, warm", db)):
            adapter = BrazilAdapter(cache=setting)
            registry_cache.stats.reset()
            before = len(srv.requests)
            t0 = time.perf_counter()
            with ThreadPoolExecutor(threads) as pool:
                found = list(pool.map(adapter.lookup_company, batch))
            wall = time.perf_counter() - t0
            assert all(found), "a lookup found nothing"
            s = registry_cache.stats
            requests = len(srv.requests) - before
            answered = s.hits + s.shared
            rows.append((label, requests, s.hits, s.shared, answered / lookups, wall))
    base_requests, base_wall = rows[0][1], rows[0][5]
    print(f"{lookups} lookups of {distinct} companies, {threads} threads, "
          f"{DELAY * 1000:.0f} ms per answer\n")
    print("| run | requests to the service | cache hits | shared in flight | hit rate | wall s | "
          "requests saved (vs. off) | speed-up |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|")
    for label, requests, hits, shared, rate, wall in rows:
        print(f"| {label} | {requests} | {hits} | {shared} | {rate:.1%} | {wall:.2f} | "
              f"{1 - requests / base_requests:.1%} | {base_wall / wall:.1f}x |")
    # the limit: a cold cache asks once per company, a warm one never
    ok = rows[1][1] == distinct and rows[2][1] == 0
    print("\nlimit (cold: one request per company; warm: none):", "met" if ok else "NOT met")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
