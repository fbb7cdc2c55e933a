"""Batches of ``sorvane-verificar``: many documents verified at once, reported in document order.

Three ways to run them, one loop to report them:

- worker processes (``--workers N`` with the local provider): the extractor and PDF
  reading are CPU work, which threads of one interpreter cannot spread over cores. Each
  worker is a fresh interpreter (spawned, never forked from this threaded process) that
  imports the verifier and opens the snapshot once, then verifies one document at a time.
  A worker that dies costs only the document it held: that document is PENDENTE and a
  new worker takes its place;
- worker threads (``--workers N`` with a network provider): those documents wait on the
  provider, not on a core;
- a Dask distributed cluster (``--cluster tcp://HOST:8786``): each document goes to the
  cluster as its bytes, and results stream back as they finish. Dask retries once a
  document whose worker died.

One circuit breaker per batch, kept here: a document is admitted by it before it is
handed to a thread, a worker process or the cluster, and the outcome (provider failure,
or not) comes back to it. With processes and a cluster, at most as many documents as
there are workers are in flight, so once the breaker opens no new document reaches the
provider, exactly as with threads.

Settings reach the workers as arguments (:class:`Settings`), never through the process
environment. Keys are not among them: a worker process inherits this process's
environment at its start, and a cluster's workers read their own.
"""
from __future__ import annotations

import argparse
import multiprocessing
import os
import queue
import shutil
import signal
import tempfile
import threading
import time
from dataclasses import dataclass
from multiprocessing.connection import wait as _wait_ready
from pathlib import Path
from typing import Any, Callable, Optional, Union

from sorvane.contract import cli

#: Bytes of one document sent to a cluster, at most: a contract is far smaller.
MAX_CLUSTER_DOCUMENT = 64 << 20
WORKER_DIED = "o processo que verificava o documento terminou de repente"
WORKERS_DID_NOT_START = "os processos de verificação não iniciaram"
_READY = "pronto"  # a worker's first message, once its verifier is loaded
_POLL = 0.2  # seconds between looks at Ctrl-C while waiting for results
_CLUSTER_CONNECT_TIMEOUT = 10


@dataclass(frozen=True)
class Settings:
    """What a worker needs to verify a document, made once by the command line."""

    country: str
    provider: Optional[str]
    model: str
    registry: Optional[str]
    # The lookup cache options as given on the command line (None: the worker's own
    # SORVANE_CACHE / SORVANE_CACHE_TTL, or the default).
    cache: Optional[str] = None
    no_cache: bool = False
    cache_ttl: Optional[float] = None

    def namespace(self) -> argparse.Namespace:
        return argparse.Namespace(country=self.country, provider=self.provider, model=self.model,
                                  cache=self.cache, no_cache=self.no_cache, cache_ttl=self.cache_ttl)


@dataclass
class Batch:
    rows: list  # (Document, result) of every document verified, in document order
    complete: bool


class _Outcome:
    """The breaker as a worker sees it: the batch's own breaker admitted the document
    already; what the worker records is carried back to it."""

    def __init__(self) -> None:
        self.failed: Optional[Union[bool, str]] = None  # TIMED_OUT for a provider time-out

    def can_execute(self) -> bool:
        return True

    def record_success(self) -> None:
        self.failed = False

    def record_failure(self) -> None:
        self.failed = True

    def record_timeout(self) -> None:
        self.failed = TIMED_OUT


class _Breaker:
    """The batch's circuit breaker, made at the first failure it hears of.

    Until then it would be closed with no failure counted: it admits every document and
    a success changes nothing in it. Its module loads every provider's client, which a
    batch of the local provider in worker processes never needs in this process.
    """

    def __init__(self) -> None:
        self._breaker: Any = None
        self._lock = threading.Lock()

    def can_execute(self) -> bool:
        return self._breaker is None or self._breaker.can_execute()

    def record_success(self) -> None:
        if self._breaker is not None:
            self._breaker.record_success()

    def _made(self) -> Any:
        with self._lock:
            if self._breaker is None:
                from sorvane.resilience import CircuitBreaker

                self._breaker = CircuitBreaker()
        return self._breaker

    def record_failure(self) -> None:
        self._made().record_failure()

    def record_timeout(self) -> None:
        self._made().record_timeout()


# The outcome of a document whose provider let its whole time budget pass.
TIMED_OUT = "prazo"


def _apply(breaker: Any, failed: Optional[Union[bool, str]]) -> None:
    # A document that left no outcome (its worker died) is handed back as a success: it
    # says nothing of the provider, and an admission never handed back would keep a
    # half-open breaker waiting for its probe forever.
    if failed == TIMED_OUT:
        breaker.record_timeout()
    elif failed:
        breaker.record_failure()
    else:
        breaker.record_success()


def verify(path: str, settings: Settings) -> tuple[Optional[bool], dict]:
    """One document verified in this process: (provider failed?, result)."""
    outcome = _Outcome()
    try:
        result = cli._verify_document(cli.Document(Path(path)), settings.namespace(), settings.registry, outcome)
    except BaseException as exc:  # never a document without a result
        result = cli._pending(f"Erro na verificação: {cli._failure_reason(exc)}")
    return outcome.failed, result


# --- reporting ------------------------------------------------------------------------


class _Collector:
    """Results as they come, reported (``--output``, ``--html``) in document order as soon
    as they and those before them are in."""

    def __init__(self, docs: list, args: argparse.Namespace, interrupts: Any, output: Any, html: Any) -> None:
        self.docs, self.args, self.interrupts, self.output, self.html = docs, args, interrupts, output, html
        self.progress = cli._Progress(len(docs), enabled=not (args.json or args.quiet))
        self.results: dict[int, dict] = {}
        self.reported = self.saved = 0
        self.failure: Optional[cli.UsageError] = None

    def add(self, index: int, result: dict) -> None:
        self.results[index] = result
        self.progress.step(self.docs[index].path.name)
        while self.failure is None and self.reported in self.results:
            self._report(self.reported)
            self.reported += 1

    def _report(self, index: int) -> None:
        try:
            cli._report_document(self.docs[index], self.results[index], self.output, self.html)
        except cli.UsageError as exc:
            self.failure = exc
            self.interrupts.stop.set()
        else:
            self.saved += 1

    def finish(self) -> Batch:
        if self.failure is None:
            # Stopped early: the documents verified after a gap are reported too.
            for index in sorted(i for i in self.results if i >= self.reported):
                self._report(index)
                if self.failure is not None:
                    break
        rows = [(self.docs[i], self.results[i]) for i in sorted(self.results)]
        if self.failure is not None:
            cli._print_rows(rows, self.args, single=False)
            raise cli.UsageError(f"{self.failure}; lote interrompido com {self.saved} de {len(self.docs)} "
                                 "documento(s) gravado(s)")
        return Batch(rows, complete=len(rows) == len(self.docs))


# --- threads --------------------------------------------------------------------------


def _run_threads(docs: list, args: argparse.Namespace, registry: Optional[str], interrupts: Any,
                 collector: _Collector, breaker: Any, count: int) -> None:
    """Workers take documents in order and stop taking them once ``interrupts.stop`` is set."""
    finished: "queue.SimpleQueue[Optional[tuple[int, dict]]]" = queue.SimpleQueue()
    todo = iter(range(len(docs)))
    todo_lock = threading.Lock()

    def work() -> None:
        try:
            while not interrupts.stop.is_set():
                with todo_lock:
                    index = next(todo, None)
                if index is None:
                    return
                try:
                    result = cli._verify_document(docs[index], args, registry, breaker)
                except BaseException as exc:  # never a document without a result
                    result = cli._pending(f"Erro na verificação: {cli._failure_reason(exc)}")
                finished.put((index, result))
        finally:
            finished.put(None)

    workers = [threading.Thread(target=work, name=f"{cli._PROG}-{n}") for n in range(count)]
    for w in workers:
        w.start()
    running = count
    while running:
        item = finished.get()
        if item is None:
            running -= 1
            continue
        collector.add(*item)
    for w in workers:
        w.join()


# --- documents in flight (processes, cluster) -----------------------------------------


def _run_in_flight(docs: list, args: argparse.Namespace, registry: Optional[str], interrupts: Any,
                   collector: _Collector, breaker: Any, pool: Any) -> None:
    """Hands documents to ``pool`` in order, no more than it can run at once, each admitted
    by the breaker first; stops handing them out once ``interrupts.stop`` is set and waits
    for those in flight."""
    following = 0
    in_flight = 0
    while True:
        while not interrupts.stop.is_set() and following < len(docs) and in_flight < pool.capacity():
            index, doc = following, docs[following]
            following += 1
            if doc.problem:  # reported as unreadable before any work, as a thread would
                collector.add(index, cli._verify_document(doc, args, registry, breaker))
            elif not breaker.can_execute():
                collector.add(index, cli._pending(cli.BREAKER_OPEN_REASON))
            else:
                problem = pool.start(index, doc)
                if problem is None:
                    in_flight += 1
                else:
                    breaker.record_success()
                    collector.add(index, problem)
        if not in_flight:
            return
        for index, failed, result in pool.finished(_POLL):
            in_flight -= 1
            _apply(breaker, failed)
            collector.add(index, result)


def _die_with_parent() -> None:
    """The worker is killed when the thread that started it ends (Linux), whatever the
    way: the batch's workers are started by the thread that runs the batch."""
    try:
        import ctypes

        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        return
    parent = multiprocessing.parent_process()
    if parent is not None and os.getppid() != parent.pid:  # it ended before the line above
        os._exit(1)


def _worker_main(conn: Any, settings: Settings) -> None:
    """A worker process: documents in, results out, until told to stop or cut off."""
    # Ctrl-C on a terminal reaches the whole process group: the batch decides what
    # stops, not each worker.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    _die_with_parent()
    # The verifier's modules, once per worker rather than with its first document; the
    # settings checked here, not in the command, which so never imports the verifier.
    problem = None
    try:
        cli._make_checker(settings.namespace(), settings.registry, verbose=False)
    except cli.UsageError as exc:
        problem = str(exc)
    except BaseException:
        pass  # the same failure comes back with each document, as its result
    try:
        conn.send((_READY, problem))
    except (OSError, ValueError):
        return
    while True:
        try:
            job = conn.recv()
        except (EOFError, OSError):
            return
        if job is None:
            return
        index, path = job
        failed, result = verify(path, settings)
        try:
            conn.send((index, failed, result))
        except (OSError, ValueError):
            return


class _Worker:
    def __init__(self, context: Any, settings: Settings, number: int) -> None:
        self.conn, child = context.Pipe()
        self.process = context.Process(target=_worker_main, args=(child, settings), daemon=True,
                                       name=f"{cli._PROG}-{number}")
        self.process.start()
        child.close()
        self.index: Optional[int] = None

    def alive(self) -> bool:
        return self.process.is_alive()

    def end(self, timeout: float) -> None:
        try:
            self.conn.send(None)
        except (OSError, ValueError):
            pass
        self.process.join(timeout)
        if self.process.is_alive():
            self.process.kill()
            self.process.join()
        self.conn.close()
        self.process.close()


class ProcessPool:
    """``count`` worker processes, each verifying one document at a time."""

    def __init__(self, settings: Settings, count: int) -> None:
        self.settings, self.count = settings, count
        self.context = multiprocessing.get_context("spawn")
        self.workers: list[_Worker] = []
        self._made = 0
        for _ in range(count):  # all at once: they load the verifier side by side
            self._new()

    def _new(self) -> "_Worker":
        self._made += 1
        worker = _Worker(self.context, self.settings, self._made)
        self.workers.append(worker)
        return worker

    def capacity(self) -> int:
        return self.count

    def start(self, index: int, doc: Any) -> Optional[dict]:
        for idle in [w for w in self.workers if w.index is None and not w.alive()]:
            self._lost(idle)  # died between two documents: a new worker takes its place
        worker = next((w for w in self.workers if w.index is None), None) or self._new()
        worker.index = index
        try:
            worker.conn.send((index, str(doc.path)))
        except (OSError, ValueError):
            return self._lost(worker)
        return None

    def _lost(self, worker: _Worker) -> dict:
        worker.process.join(5)
        code = worker.process.exitcode
        worker.index = None
        self.workers.remove(worker)
        try:
            worker.process.kill()
            worker.process.join()
            worker.conn.close()
            worker.process.close()
        except ValueError:
            pass
        how = f" (sinal {-code})" if code is not None and code < 0 else f" (saída {code})" if code else ""
        return cli._pending(f"Erro na verificação: {WORKER_DIED}{how}")

    def check(self, interrupts: Any) -> None:
        """Waits until a worker has loaded the verifier with the settings: a setting it
        refuses (country, provider) is a usage error before any document."""
        first = self.workers[0]
        while not interrupts.stop.is_set():
            if _wait_ready([first.conn, first.process.sentinel], _POLL):
                try:
                    if first.conn.poll():
                        _, problem = first.conn.recv()
                        if problem is not None:
                            raise cli.UsageError(problem)
                        return
                except (EOFError, OSError):
                    pass
                code = first.process.exitcode
                raise cli.UsageError(f"{WORKERS_DID_NOT_START} (saída {code})")

    def finished(self, timeout: float) -> list:
        busy = [w for w in self.workers if w.index is not None]
        handles: dict[Any, _Worker] = {}
        for w in busy:
            handles[w.conn] = w
            handles[w.process.sentinel] = w
        done = []
        for worker in {handles[h] for h in _wait_ready(list(handles), timeout)}:
            index = worker.index
            try:
                # A result sent just before the worker ended is still in the pipe.
                while worker.index is not None and worker.conn.poll():
                    message = worker.conn.recv()
                    if message[0] == _READY:
                        continue
                    worker.index = None
                    done.append(message)
                if worker.index is None or worker.alive():
                    continue
            except (EOFError, OSError):
                pass
            done.append((index, None, self._lost(worker)))
        return done

    def close(self) -> None:
        for w in self.workers:
            w.end(timeout=10)
        self.workers = []

    def kill(self) -> None:
        for w in self.workers:
            try:
                w.process.kill()
            except (OSError, ValueError):
                pass


# --- Dask cluster ---------------------------------------------------------------------


def verify_bytes(name: str, data: bytes, settings: Settings) -> tuple[Optional[bool], dict]:
    """One document verified on a cluster worker, from its bytes (the worker need not see
    the file): written under its own name in a folder of its own, removed after."""
    folder = tempfile.mkdtemp(prefix="sorvane-")
    try:
        path = os.path.join(folder, os.path.basename(name) or "documento.pdf")
        with open(path, "wb") as fh:
            fh.write(data)
        return verify(path, settings)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


class ClusterPool:
    """Documents sent to a Dask distributed cluster; results back as they complete."""

    def __init__(self, address: str, settings: Settings) -> None:
        try:
            from distributed import Client, as_completed
        except ImportError:
            raise cli.UsageError("--cluster precisa do Dask: pip install 'sorvane[cluster]'") from None
        self.settings = settings
        try:
            self.client = Client(address, timeout=_CLUSTER_CONNECT_TIMEOUT, set_as_default=False)
        except (OSError, TimeoutError) as exc:
            raise cli.UsageError(f"não foi possível conectar ao cluster {address}: {cli._one_line(exc)}") from None
        try:
            self.client.wait_for_workers(1, timeout=_CLUSTER_CONNECT_TIMEOUT)
        except (OSError, TimeoutError):
            self.client.close()
            raise cli.UsageError(f"o cluster {address} não tem workers") from None
        self.futures = as_completed()
        self.indexes: dict[str, int] = {}
        self._threads = 0
        self._counted = 0.0

    def capacity(self) -> int:
        # Two documents per worker thread keep every worker busy while results travel;
        # the count is asked again now and then, as workers join and leave.
        now = time.monotonic()
        if now - self._counted > 5:
            try:
                self._threads = sum(self.client.nthreads().values())
            except (OSError, TimeoutError):
                pass
            self._counted = now
        return max(2, 2 * self._threads)

    def start(self, index: int, doc: Any) -> Optional[dict]:
        try:
            with open(doc.path, "rb") as fh:
                data = fh.read(MAX_CLUSTER_DOCUMENT + 1)
        except OSError as exc:
            return cli._pending(f"Documento ilegível: não foi possível ler {doc.path}: {exc.strerror or exc}")
        if len(data) > MAX_CLUSTER_DOCUMENT:
            return cli._pending(f"Documento ilegível: maior que {MAX_CLUSTER_DOCUMENT >> 20} MiB: {doc.path}")
        future = self.client.submit(verify_bytes, doc.path.name, data, self.settings,
                                    key=f"sorvane-{index}-{os.urandom(6).hex()}", pure=False, retries=1)
        self.indexes[future.key] = index
        self.futures.add(future)
        return None

    def finished(self, timeout: float) -> list:
        if not self.futures.has_ready():
            time.sleep(timeout)  # the cluster's answers arrive on another thread
        done = []
        for future in self.futures.next_batch(block=False) if self.futures.has_ready() else []:
            index = self.indexes.pop(future.key)
            try:
                failed, result = future.result()
            except (KeyboardInterrupt, SystemExit):
                raise
            except BaseException as exc:  # died with two workers, failed twice, or cancelled
                failed, result = None, cli._pending(f"Erro na verificação: {cli._failure_reason(exc)}")
            future.release()
            done.append((index, failed, result))
        return done

    def close(self) -> None:
        self.client.close()

    def kill(self) -> None:
        pass  # the scheduler drops this client's documents once it is gone


# --- entry ----------------------------------------------------------------------------


def _settings(args: argparse.Namespace, registry: Optional[str]) -> Settings:
    from sorvane.contract.auth import choose_provider

    try:
        provider = choose_provider(args.provider, os.environ)
    except ValueError:
        provider = args.provider
    return Settings(country=args.country, provider=provider, model=args.model, registry=registry,
                    cache=getattr(args, "cache", None), no_cache=bool(getattr(args, "no_cache", False)),
                    cache_ttl=getattr(args, "cache_ttl", None))


def run_batch(docs: list, args: argparse.Namespace, registry: Optional[str], interrupts: Any,
              output: Any, html: Any = None, cluster: Optional[str] = None) -> Batch:
    """Verifies the documents (see the module's text for where) and reports each result in
    document order as soon as it and those before it are in. Stops handing out documents
    once ``interrupts.stop`` is set (Ctrl-C, or an output file that cannot be written)."""
    settings = _settings(args, registry)
    breaker = _Breaker()
    collector = _Collector(docs, args, interrupts, output, html)
    count = max(1, min(args.workers or min(4, len(docs)), len(docs)))
    processes = cluster is None and settings.provider == "local"
    if not processes:
        cli._make_checker(args, registry, verbose=False)  # the country and provider checked once, before any work
    if cluster is None and not processes:
        _run_threads(docs, args, registry, interrupts, collector, breaker, count)
        return collector.finish()
    pool: Any = ProcessPool(settings, count) if processes else ClusterPool(cluster, settings)
    kill: Callable[[], None] = pool.kill
    cli.AT_EXIT_NOW.append(kill)
    try:
        if processes:
            pool.check(interrupts)
        _run_in_flight(docs, args, registry, interrupts, collector, breaker, pool)
    finally:
        cli.AT_EXIT_NOW.remove(kill)
        pool.close()
    return collector.finish()
