"""The job queue: queued jobs taken from the database in order and verified by a pool of
worker processes (pebble), or by a Dask cluster when one is configured.

A job is in the database before its submission is answered; the dispatcher only moves it
on (``na_fila`` → ``executando`` → ``concluido``), so a stop at any point loses nothing:
on the next start, the jobs left running are queued again (or, past their attempts,
concluded PENDENTE with the reason). The batch's circuit breaker rule applies, each job
admitted before it is sent and settled when it comes back: while the provider is failing,
jobs wait in the queue instead of being sent to it.
"""
from __future__ import annotations

import concurrent.futures
import logging
import multiprocessing
import threading
import time
from typing import Any, Callable, Optional

from pebble import ProcessExpired

from sorvane.contract import runner
from sorvane.server import verification
from sorvane.server.settings import ServerSettings
from sorvane.server.store import Store

log = logging.getLogger("sorvane.server.jobs")

INTERRUPTED = "Verificação interrompida: o servidor parou durante a verificação"
_IDLE = 1.0  # seconds between looks at the queue when nothing wakes the dispatcher


class _PebblePool:
    """Worker processes, each verifying one document at a time; a worker that dies or runs
    past the time limit costs only its document and is replaced."""

    def __init__(self, settings: ServerSettings) -> None:
        import pebble

        self.timeout = settings.tempo_limite
        self.pool = pebble.ProcessPool(max_workers=settings.workers, initializer=verification.preparar,
                                       initargs=(settings.verificacao,),
                                       context=multiprocessing.get_context("spawn"))
        # One document waiting beside each one being verified: a worker that finishes takes
        # the next at once, without waiting for the dispatcher (the time limit runs from
        # the start of a document, not from its wait).
        self.capacity = 2 * settings.workers

    def submit(self, pdf: bytes, settings: Any) -> concurrent.futures.Future:
        return self.pool.schedule(verification.verificar, args=(pdf, settings), timeout=self.timeout)

    def close(self) -> None:
        self.pool.stop()
        self.pool.join(timeout=10)


class _DaskPool:
    """Jobs sent to a Dask distributed cluster (Dask retries once a job whose worker died)."""

    def __init__(self, settings: ServerSettings) -> None:
        from distributed import Client

        self.client = Client(settings.cluster, timeout=10, set_as_default=False)
        self.client.wait_for_workers(1, timeout=10)
        self.capacity = max(2, 2 * sum(self.client.nthreads().values()))

    def submit(self, pdf: bytes, settings: Any) -> Any:
        return self.client.submit(verification.verificar, pdf, settings, pure=False, retries=1)

    def close(self) -> None:
        self.client.close()


def _outcome(future: Any, timeout: float) -> tuple[Optional[bool], dict]:
    """A finished future's (provider failed?, result); never an exception."""
    try:
        return future.result()
    except concurrent.futures.TimeoutError:
        return None, runner.timed_out(timeout)
    except ProcessExpired as exc:  # the worker died under it
        return None, runner.worker_died(exc.exitcode)
    except BaseException as exc:
        return None, runner.pending(f"Erro na verificação: {runner.failure_reason(exc)}")


class Dispatcher:
    def __init__(self, store: Store, settings: ServerSettings,
                 on_done: Optional[Callable[[str, dict, float], None]] = None) -> None:
        self.store, self.settings, self.on_done = store, settings, on_done
        self.breaker: Any = runner.LazyBreaker()
        self.in_flight: dict[str, float] = {}  # job id → start (monotonic)
        self._lock = threading.Lock()
        self._wake = threading.Event()
        self._stop = threading.Event()
        self._ready = threading.Event()
        self._thread: Optional[threading.Thread] = None
        self._pool: Any = None
        self._release: Optional[Callable[[], None]] = None
        self.problem: Optional[str] = None

    # --- life -------------------------------------------------------------------------

    def start(self) -> None:
        self._release = self.store.hold()
        resumed, given_up = self.store.recover(self.settings.max_tentativas, INTERRUPTED)
        for job_id in resumed:
            log.warning("verificação retomada após parada do servidor", extra={"job_id": job_id})
        for job_id in given_up:
            log.error("verificação interrompida de novo: PENDENTE", extra={"job_id": job_id})
        self._thread = threading.Thread(target=self._run, name="sorvane-servidor-fila", daemon=True)
        self._thread.start()
        self._ready.wait(60)

    def wake(self) -> None:
        self._wake.set()

    def alive(self) -> bool:
        return self._thread is not None and self._thread.is_alive() and self._pool is not None

    def stop(self) -> None:
        """Takes no new job, waits up to the settings' time for those being verified; the
        ones still running then go back to the queue for the next start."""
        self._stop.set()
        self._wake.set()
        if self._thread is not None:
            self._thread.join(self.settings.parada + 15)
        if self._release is not None:
            self._release()
            self._release = None

    # --- loop -------------------------------------------------------------------------

    def _run(self) -> None:
        # The pool belongs to this thread: its worker processes are tied to the thread
        # that made them, which lives exactly as long as the pool.
        try:
            self._pool = _DaskPool(self.settings) if self.settings.cluster else _PebblePool(self.settings)
        except Exception as exc:
            self.problem = runner.failure_reason(exc)
            log.error("pool de verificação não iniciou: %s", self.problem)
            self._ready.set()
            return
        self._ready.set()
        try:
            while not self._stop.is_set():
                self._wake.clear()
                self._dispatch()
                self._wake.wait(_IDLE)
            deadline = time.monotonic() + self.settings.parada
            while self.in_flight and time.monotonic() < deadline:
                time.sleep(0.05)
            with self._lock:
                left = list(self.in_flight)
                self.in_flight.clear()  # their results, if any still come, are not recorded
            for job_id in left:
                log.warning("servidor parando: verificação fica para o próximo início", extra={"job_id": job_id})
            try:
                self.store.requeue(left)
            except Exception:  # left running: the next start queues them again all the same
                log.exception("verificações não devolvidas à fila")
        finally:
            self._pool.close()

    def _dispatch(self) -> None:
        # A job is claimed before the breaker is asked: an admission is only taken for a job
        # that is then sent and settled. One taken with nothing to send would never be handed
        # back, and a breaker testing the provider again would wait for it forever.
        while not self._stop.is_set():
            with self._lock:
                if len(self.in_flight) >= self._pool.capacity:
                    return
            claimed = self.store.claim(1)
            if not claimed:
                return
            job_id = claimed[0]
            if runner.admit(self.breaker) is not None:  # the provider is failing: the job waits
                self.store.release(job_id)
                return
            self._send(job_id)

    def _send(self, job_id: str) -> None:
        pdf = self.store.pdf(job_id)
        with self._lock:
            self.in_flight[job_id] = time.monotonic()
        log.info("verificação iniciada", extra={"job_id": job_id})
        try:
            future = self._pool.submit(pdf, self.settings.verificacao)
        except Exception as exc:
            self._finish(job_id, None, runner.pending(f"Erro na verificação: {runner.failure_reason(exc)}"))
            return
        future.add_done_callback(lambda f, job_id=job_id: self._done(job_id, f))

    def _done(self, job_id: str, future: Any) -> None:
        failed, result = _outcome(future, self.settings.tempo_limite)
        self._finish(job_id, failed, result)

    def _finish(self, job_id: str, failed: Optional[bool], result: dict) -> None:
        with self._lock:
            started = self.in_flight.pop(job_id, None)
        if started is None:  # the server gave up waiting for it: it resumes at the next start
            return
        runner.settle(self.breaker, failed)
        try:
            self.store.finish(job_id, result)
        except Exception:
            log.exception("resultado não gravado: a verificação será retomada", extra={"job_id": job_id})
            return
        elapsed = time.monotonic() - started
        log.info("verificação concluída: %s", result.get("resultado_final"),
                 extra={"job_id": job_id, "segundos": round(elapsed, 3)})
        if self.on_done is not None:
            self.on_done(job_id, result, elapsed)
        self._wake.set()
