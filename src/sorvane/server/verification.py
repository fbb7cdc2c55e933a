"""The one way the server verifies a document: its bytes and the settings in, the provider's
outcome and the result out. Runs in a worker process (or on a Dask worker)."""
from __future__ import annotations

from typing import Optional

from sorvane.contract import batch, runner


def verificar(pdf: bytes, settings: runner.Settings) -> tuple[Optional[bool], dict]:
    """(provider failed?, result) of one PDF. The file a verifier reads is made here, under
    a name of this function's own in a private temporary folder: nothing of a request
    (its file name least of all) becomes a path."""
    return batch.verify_bytes("documento.pdf", pdf, settings)


def preparar(settings: runner.Settings) -> None:
    """A worker process's start: Ctrl-C is the server's to handle, the worker dies with
    the server, and the verifier's modules load once rather than with the first job."""
    import signal

    signal.signal(signal.SIGINT, signal.SIG_IGN)
    batch.die_with_parent()
    try:
        runner.make_checker(settings)
    except Exception:
        pass  # the same failure comes back with each document, as its result
