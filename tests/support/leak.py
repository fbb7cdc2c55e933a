"""Leak check: allocated blocks must not grow over many calls of a function."""
import gc
import sys


def assert_no_leak(fn, *, calls: int = 2000, warmup: int = 200, slack: int = 20,
                   rounds: int = 3) -> None:
    """Call ``fn()`` many times and fail if ``sys.getallocatedblocks()`` keeps growing.

    ``fn`` may raise (error paths are checked too); exceptions are swallowed.
    ``slack`` absorbs the interpreter's own caches (free lists, interned strings, a
    dict or list of another test resizing once). A leak grows with the calls in every
    round, so a round within ``slack`` passes; noise from other threads or caches
    settling does not repeat round after round.
    """

    def run(n: int) -> None:
        for _ in range(n):
            try:
                fn()
            except Exception:
                pass

    run(warmup)
    growth = []
    for _ in range(rounds):
        gc.collect()
        before = sys.getallocatedblocks()
        run(calls)
        gc.collect()
        grown = sys.getallocatedblocks() - before
        if grown <= slack:
            return
        growth.append(grown)
    raise AssertionError(f"{growth} blocks more after each {calls} calls of {fn!r}")
