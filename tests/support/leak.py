"""Leak check: allocated blocks must not grow over many calls of a function."""
import gc
import sys


def assert_no_leak(fn, *, calls: int = 2000, warmup: int = 200, slack: int = 20) -> None:
    """Call ``fn()`` many times and fail if ``sys.getallocatedblocks()`` keeps growing.

    ``fn`` may raise (error paths are checked too); exceptions are swallowed.
    ``slack`` absorbs the interpreter's own caches (free lists, interned strings).
    """

    def run(n: int) -> None:
        for _ in range(n):
            try:
                fn()
            except Exception:
                pass

    run(warmup)
    gc.collect()
    before = sys.getallocatedblocks()
    run(calls)
    gc.collect()
    after = sys.getallocatedblocks()
    grown = after - before
    assert grown <= slack, f"{grown} blocks more after {calls} calls of {fn!r}"
