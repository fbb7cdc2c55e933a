"""Tiny benchmark harness: native function against a pure-Python baseline, same inputs.

Each benchmark module defines ``CASES``: a list of ``Case`` objects. ``bench/run.py``
imports every ``bench_*.py`` beside it and prints one table with the ratios.
"""
from __future__ import annotations

import time
from dataclasses import dataclass
from typing import Callable


@dataclass
class Case:
    name: str          # what is measured, e.g. "limpar_cnpj (mixed inputs)"
    native: Callable[[], object]
    baseline: Callable[[], object]
    target: float      # required speed-up (native faster by at least this factor)
    note: str = ""


def best_time(fn: Callable[[], object], *, min_time: float = 0.2, repeat: int = 5) -> float:
    """Seconds per call of ``fn``: best of ``repeat`` runs of an auto-sized loop."""
    n = 1
    while True:
        t0 = time.perf_counter()
        for _ in range(n):
            fn()
        dt = time.perf_counter() - t0
        if dt >= min_time / 5:
            break
        n *= 2
    best = dt / n
    for _ in range(repeat - 1):
        t0 = time.perf_counter()
        for _ in range(n):
            fn()
        best = min(best, (time.perf_counter() - t0) / n)
    return best


def fmt_time(s: float) -> str:
    if s < 1e-6:
        return f"{s * 1e9:.0f} ns"
    if s < 1e-3:
        return f"{s * 1e6:.2f} µs"
    return f"{s * 1e3:.2f} ms"
