"""Batches: many documents verified at once, each within its deadline, reported in document order.

One loop (:func:`run_batch`) over one pool interface, three pools:

- worker processes (the local provider): the extractor and PDF reading are CPU work,
  which threads of one interpreter cannot spread over cores. pebble's ``ProcessPool``
  keeps fresh interpreters (spawned, never forked from this threaded process) that load
  the verifier once; a worker that dies or passes the deadline costs only its document,
  and a new worker takes its place;
- worker threads (a network provider): those documents wait on the provider, not on a
  core. A thread cannot be stopped: a document past its deadline is given up, its thread
  left to finish the call it is in, and a fresh set of threads takes the next documents;
- a Dask distributed cluster (``cluster="tcp://HOST:8786"``): each document goes to the
  cluster as its bytes, through a client of our own (never a default client). Dask
  retries once a document whose worker died. A cluster that goes away ends the batch.

The loop is the one place that asks the batch's circuit breaker: a document is admitted
before it is handed to a pool, and what became of it is handed back when it comes out.
At most as many documents as the pool runs at once are in flight, so once the breaker
opens no new document reaches the provider.

Two events stop a batch: ``stop`` (no new document; those running are waited for, each
up to its deadline) and ``now`` (not even those: they are left unverified). Whatever
happens, every finished result reaches ``report`` in document order up to the first
missing one, then the rest in order, and the batch says which documents were not done.
"""
from __future__ import annotations

import concurrent.futures
import multiprocessing
import os
import shutil
import signal
import tempfile
import threading
import time
from dataclasses import dataclass, field
from typing import Any, Callable, Optional, Sequence

from sorvane.contract import runner
from sorvane.contract.runner import Document, LazyBreaker, RunError, Settings

#: Bytes of one document sent to a cluster, at most: a contract is far smaller.
MAX_CLUSTER_DOCUMENT = 64 << 20
WORKER_DIED = runner.WORKER_DIED
WORKERS_DID_NOT_START = "os processos de verificação não iniciaram"
CLUSTER_LOST = "o cluster deixou de responder"
_POLL = 0.2  # seconds between looks at the stop events while waiting for results
_CLUSTER_CONNECT_TIMEOUT = 10
_WORKERS_START_TIMEOUT = 120.0
# How long the cluster's client may try to get its scheduler back before the batch ends.
_CLUSTER_GRACE = 10.0


@dataclass
class Batch:
    rows: list  # (Document, result) of every document verified, in document order
    complete: bool
    not_done: list = field(default_factory=list)  # the documents left unverified, in order
    failure: Optional[BaseException] = None  # what ended the batch early (a report or the cluster)
    reported: int = 0  # results handed to ``report`` without error
    left_running: bool = False  # threads still in a call given up at its deadline


class ClusterLost(RunError):
    """The cluster's scheduler went away in the middle of a batch."""


# --- reporting ------------------------------------------------------------------------


class _Collector:
    """Results as they come, reported in document order as soon as they and those before
    them are in. A report that fails stops the batch (``stop``)."""

    def __init__(self, docs: Sequence[Document], report: Optional[Callable[[Document, dict], None]],
                 progress: Optional[Callable[[Document], None]], stop: threading.Event) -> None:
        self.docs, self.report, self.progress, self.stop = docs, report, progress, stop
        self.results: dict[int, dict] = {}
        self.following = self.reported = 0
        self.failure: Optional[BaseException] = None

    def add(self, index: int, result: dict) -> None:
        self.results[index] = result
        if self.progress is not None:
            self.progress(self.docs[index])
        while self.failure is None and self.following in self.results:
            self._report(self.following)
            self.following += 1

    def _report(self, index: int) -> None:
        if self.report is None:
            self.reported += 1
            return
        try:
            self.report(self.docs[index], self.results[index])
        except Exception as exc:
            self.failure = exc
            self.stop.set()
        else:
            self.reported += 1

    def finish(self, left_running: bool = False) -> Batch:
        if self.failure is None:
            # Stopped early: the documents verified after a gap are reported too.
            for index in sorted(i for i in self.results if i >= self.following):
                self._report(index)
                if self.failure is not None:
                    break
        rows = [(self.docs[i], self.results[i]) for i in sorted(self.results)]
        not_done = [d for i, d in enumerate(self.docs) if i not in self.results]
        return Batch(rows, complete=not not_done and self.failure is None, not_done=not_done,
                     failure=self.failure, reported=self.reported, left_running=left_running)


# --- pools ----------------------------------------------------------------------------
#
# A pool runs ``runner.attempt`` for admitted documents. ``capacity`` is how many it runs
# at once; ``submit`` gives a concurrent.futures.Future; ``outcome`` turns a finished one
# into (provider failed?, result); ``deadline`` is the time the loop keeps for each
# document (None when the pool keeps it itself); ``abandon`` gives up a document past it;
# ``watch`` raises when the pool itself is gone; ``close(now)`` ends it, waiting for
# nothing when ``now``; ``kill`` ends its workers at once (a process about to exit).


class _Threads:
    def __init__(self, settings: Settings, count: int) -> None:
        self.settings, self.count = settings, count
        self.executor = self._new()
        self.deadline = settings.document_timeout
        self.futures: list = []

    def _new(self) -> concurrent.futures.ThreadPoolExecutor:
        return concurrent.futures.ThreadPoolExecutor(self.count, thread_name_prefix="sorvane-verificar")

    def capacity(self) -> int:
        return self.count

    def submit(self, doc: Document) -> concurrent.futures.Future:
        self.futures = [f for f in self.futures if not f.done()]
        future = self.executor.submit(runner.attempt, doc, self.settings)
        self.futures.append(future)
        return future

    def outcome(self, future: concurrent.futures.Future) -> tuple[Optional[bool], dict]:
        try:
            return future.result()
        except Exception as exc:  # never a document without a result
            return None, runner.pending(f"Erro na verificação: {runner.failure_reason(exc)}")

    def abandon(self, future: concurrent.futures.Future) -> None:
        # Its thread is busy until the call it is in returns: the next documents get
        # threads of their own, and the old ones end as their documents do.
        old, self.executor = self.executor, self._new()
        old.shutdown(wait=False)

    def watch(self) -> None:
        pass

    def left_running(self) -> bool:
        """A thread is still in a document given up (at its deadline, or by ``now``)."""
        return any(not f.done() for f in self.futures)

    def close(self, now: bool) -> None:
        self.executor.shutdown(wait=not now, cancel_futures=True)

    def kill(self) -> None:
        pass  # threads end with the process


def _worker_init(settings: Settings) -> None:
    """A worker process: loads the verifier once, before any document, and keeps what
    the settings made it say (asked by :func:`_worker_problem`)."""
    global _PROBLEM
    die_with_parent()
    _PROBLEM = None
    try:
        runner.make_checker(settings)
    except RunError as exc:
        _PROBLEM = str(exc)
    except BaseException:
        pass  # the same failure comes back with each document, as its result


_PROBLEM: Optional[str] = None


def _worker_problem() -> Optional[str]:
    return _PROBLEM


def die_with_parent() -> None:
    """The calling worker process is killed when its parent (the batch's process, or the
    server's) ends, however it ends (Linux): a worker is never left verifying for nobody."""
    try:
        import ctypes

        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        return
    parent = multiprocessing.parent_process()
    if parent is not None and os.getppid() != parent.pid:  # it ended before the line above
        os._exit(1)


class _Processes:
    """pebble's ProcessPool: it replaces a worker that dies or passes its deadline, and
    only that worker's document fails."""

    deadline = None  # kept by pebble, per task

    def __init__(self, settings: Settings, count: int) -> None:
        self.settings, self.count = settings, count
        self._before = set(multiprocessing.active_children())
        self.pool = self._new()

    def _new(self) -> Any:
        from pebble import ProcessPool

        return ProcessPool(max_workers=self.count, initializer=_worker_init, initargs=(self.settings,),
                           context=multiprocessing.get_context("spawn"))

    def check(self, stop: threading.Event) -> None:
        """Waits until a worker has loaded the verifier (the others load theirs side by
        side): settings it refuses (country, provider) are an error before any document."""
        probe = self.pool.schedule(_worker_problem)
        # A worker that dies while it loads is started again by the pool: without a bound,
        # a verifier that cannot load at all would be waited for forever.
        limit = time.monotonic() + _WORKERS_START_TIMEOUT
        while not stop.is_set():
            try:
                problem = probe.result(timeout=_POLL)
            except concurrent.futures.TimeoutError:
                if time.monotonic() > limit:
                    raise RunError(f"{WORKERS_DID_NOT_START} em {_WORKERS_START_TIMEOUT:g} s") from None
                continue
            except Exception as exc:
                raise RunError(f"{WORKERS_DID_NOT_START} ({runner.one_line(exc)})") from None
            if problem is not None:
                raise RunError(problem)
            return

    def capacity(self) -> int:
        return self.count

    def submit(self, doc: Document) -> concurrent.futures.Future:
        args = (str(doc.path), self.settings)
        timeout = self.settings.document_timeout
        try:
            return self.pool.schedule(runner.verify_path, args=args, timeout=timeout)
        except RuntimeError:
            # Every worker died while none held a document: pebble gives such a pool up.
            self.pool.stop()
            self.pool.join()
            self.pool = self._new()
            return self.pool.schedule(runner.verify_path, args=args, timeout=timeout)

    def outcome(self, future: concurrent.futures.Future) -> tuple[Optional[bool], dict]:
        from pebble import ProcessExpired

        try:
            return future.result()
        except concurrent.futures.TimeoutError:
            return None, runner.timed_out(self.settings.document_timeout)
        except ProcessExpired as exc:
            return None, runner.worker_died(exc.exitcode)
        except Exception as exc:
            return None, runner.pending(f"Erro na verificação: {runner.failure_reason(exc)}")

    def abandon(self, future: concurrent.futures.Future) -> None:
        future.cancel()

    def watch(self) -> None:
        pass

    def left_running(self) -> bool:
        return False

    def close(self, now: bool) -> None:
        if now:
            self.pool.stop()  # first: no worker is started in place of those killed
            self.kill()
        else:
            self.pool.close()
        self.pool.join()

    def kill(self) -> None:
        for child in multiprocessing.active_children():
            if child not in self._before:
                try:
                    child.kill()
                except (OSError, ValueError, AttributeError):
                    pass


def verify_bytes(name: str, data: bytes, settings: Settings) -> tuple[bool, dict]:
    """One document verified on a cluster worker, from its bytes (the worker need not see
    the file): written under its own name in a folder of its own, removed after."""
    folder = tempfile.mkdtemp(prefix="sorvane-")
    try:
        path = os.path.join(folder, os.path.basename(name) or "documento.pdf")
        with open(path, "wb") as fh:
            fh.write(data)
        return runner.verify_path(path, settings)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def _done(failed: Optional[bool], result: dict) -> concurrent.futures.Future:
    future: concurrent.futures.Future = concurrent.futures.Future()
    future.set_result((failed, result))
    return future


class _Cluster:
    """Documents sent to a Dask distributed cluster through a client of our own; each
    answer lands on a concurrent.futures.Future as it completes (on the client's thread)."""

    def __init__(self, address: str, settings: Settings) -> None:
        try:
            from distributed import Client
        except ImportError:
            raise RunError("--cluster precisa do Dask: pip install 'sorvane[cluster]'") from None
        self.address, self.settings = address, settings
        self.deadline = settings.document_timeout  # counted from when the document is sent
        try:
            self.client = Client(address, timeout=_CLUSTER_CONNECT_TIMEOUT, set_as_default=False)
        except (OSError, TimeoutError) as exc:
            raise RunError(f"não foi possível conectar ao cluster {address}: {runner.one_line(exc)}") from None
        try:
            self.client.wait_for_workers(1, timeout=_CLUSTER_CONNECT_TIMEOUT)
        except (OSError, TimeoutError):
            self.client.close()
            raise RunError(f"o cluster {address} não tem workers") from None
        self.remote: dict = {}  # our future -> the cluster's
        self._threads = 0
        self._counted = 0.0
        self._unhealthy: Optional[float] = None

    def capacity(self) -> int:
        # Two documents per worker thread keep every worker busy while results travel;
        # the count is asked again now and then, as workers join and leave.
        now = time.monotonic()
        if now - self._counted > 5:
            try:
                self._threads = sum(self.client.nthreads().values())
            except Exception:
                pass
            self._counted = now
        return max(2, 2 * self._threads)

    def submit(self, doc: Document) -> concurrent.futures.Future:
        try:
            with open(doc.path, "rb") as fh:
                data = fh.read(MAX_CLUSTER_DOCUMENT + 1)
        except OSError as exc:
            return _done(False, runner.pending(f"Documento ilegível: não foi possível ler {doc.path}: "
                                               f"{exc.strerror or exc}"))
        if len(data) > MAX_CLUSTER_DOCUMENT:
            return _done(False, runner.pending(f"Documento ilegível: maior que {MAX_CLUSTER_DOCUMENT >> 20} MiB: "
                                               f"{doc.path}"))
        ours: concurrent.futures.Future = concurrent.futures.Future()
        ours.set_running_or_notify_cancel()
        try:
            theirs = self.client.submit(verify_bytes, doc.path.name, data, self.settings,
                                        key=f"sorvane-{os.urandom(8).hex()}", pure=False, retries=1)
        except Exception as exc:
            raise ClusterLost(f"{CLUSTER_LOST}: {self.address} ({runner.one_line(exc)})") from None
        self.remote[ours] = theirs

        def land(remote: Any) -> None:
            try:
                ours.set_result(remote.result())
            except BaseException as exc:
                ours.set_exception(exc)

        theirs.add_done_callback(land)
        return ours

    def outcome(self, future: concurrent.futures.Future) -> tuple[Optional[bool], dict]:
        remote = self.remote.pop(future, None)
        try:
            return future.result()
        except Exception as exc:
            if self._lost(exc):
                raise ClusterLost(f"{CLUSTER_LOST}: {self.address}") from None
            # died with two workers, or failed on its worker
            return None, runner.pending(f"Erro na verificação: {runner.failure_reason(exc)}")
        finally:
            if remote is not None:
                remote.release()

    def _lost(self, exc: BaseException) -> bool:
        # Only the scheduler cancels a document of ours (we never do but at a deadline,
        # and those are no longer waited for): a cancelled one means the cluster is gone.
        # A document's own failure comes back as its PENDENTE result, never raised: what is
        # raised here is the cluster's, and a connection closed or reset while its result
        # was fetched is the scheduler going away (the client may not know it yet).
        return isinstance(exc, (concurrent.futures.CancelledError, ConnectionError)) \
            or type(exc).__name__ in ("FutureCancelledError", "CommClosedError") \
            or self.client.status not in ("running", "connecting", "newly-created")

    def watch(self) -> None:
        """Raises :class:`ClusterLost` once the client has been without its scheduler for
        longer than it may take to reconnect."""
        if self.client.status == "running":
            self._unhealthy = None
            return
        now = time.monotonic()
        if self._unhealthy is None:
            self._unhealthy = now
        if self.client.status in ("closing", "closed") or now - self._unhealthy > _CLUSTER_GRACE:
            raise ClusterLost(f"{CLUSTER_LOST}: {self.address}")

    def abandon(self, future: concurrent.futures.Future) -> None:
        remote = self.remote.pop(future, None)
        if remote is not None:
            try:
                remote.cancel()
            except Exception:
                pass

    def left_running(self) -> bool:
        return False

    def close(self, now: bool) -> None:
        try:
            self.client.close(timeout=2 if now else _CLUSTER_CONNECT_TIMEOUT)
        except Exception:
            pass  # a scheduler that is gone cannot be told goodbye

    def kill(self) -> None:
        pass  # the scheduler drops this client's documents once it is gone


# --- the loop -------------------------------------------------------------------------


def _loop(docs: Sequence[Document], pool: Any, breaker: Any, collector: _Collector,
          stop: threading.Event, now: threading.Event, seconds: Optional[float]) -> None:
    """Hands documents to ``pool`` in order, no more than it runs at once, each admitted by
    the breaker first; collects them as they finish or pass their deadline."""
    following = 0
    running: dict = {}  # future -> (index, deadline or None)
    try:
        while True:
            while not stop.is_set() and following < len(docs) and len(running) < pool.capacity():
                index, doc = following, docs[following]
                following += 1
                early = runner.unreadable(doc) or runner.admit(breaker)
                if early is not None:
                    collector.add(index, early)
                    continue
                future = pool.submit(doc)
                limit = time.monotonic() + pool.deadline if pool.deadline else None
                running[future] = (index, limit)
            if not running or now.is_set():
                return
            limits = [d for _, d in running.values() if d is not None]
            wait = min([_POLL] + [max(0.0, d - time.monotonic()) for d in limits])
            done, _ = concurrent.futures.wait(list(running), timeout=wait,
                                              return_when=concurrent.futures.FIRST_COMPLETED)
            for future in done:
                index, limit = running.pop(future)
                try:
                    failed, result = pool.outcome(future)
                except ClusterLost:
                    running[future] = (index, limit)  # in flight when the cluster went
                    raise
                runner.settle(breaker, failed)
                collector.add(index, result)
            clock = time.monotonic()
            for future, (index, limit) in list(running.items()):
                if limit is not None and clock >= limit and not future.done():
                    del running[future]
                    pool.abandon(future)
                    runner.settle(breaker, None)
                    collector.add(index, runner.timed_out(seconds))
            pool.watch()
    except ClusterLost as exc:
        for future, (index, _) in running.items():
            runner.settle(breaker, None)
            collector.add(index, runner.pending(f"Erro na verificação: {exc}"))
        running.clear()
        collector.failure = collector.failure or exc
        stop.set()


def run_batch(docs: Sequence[Document], settings: Settings, *, workers: Optional[int] = None,
              cluster: Optional[str] = None, report: Optional[Callable[[Document, dict], None]] = None,
              progress: Optional[Callable[[Document], None]] = None, stop: Optional[threading.Event] = None,
              now: Optional[threading.Event] = None, on_pool: Optional[Callable[[Any], None]] = None) -> Batch:
    """Verifies ``docs`` (in worker processes for the local provider, in threads for a
    network one, or on the Dask cluster at ``cluster``) and hands each result to
    ``report(doc, result)`` in document order as soon as it and those before it are in.

    ``workers``: documents at once (default: up to 4). ``stop``: set it to hand out no new
    document; ``now``: to stop waiting for the running ones. ``progress(doc)`` is called as
    each document finishes, ``on_pool(kill)`` with a function that kills the workers at
    once (for a process about to end). Raises :class:`RunError` for settings the workers
    refuse or a cluster that cannot be reached; a cluster lost midway, or a report that
    fails, ends the batch with ``Batch.failure`` set.
    """
    stop = stop or threading.Event()
    now = now or threading.Event()
    breaker = LazyBreaker()
    collector = _Collector(docs, report, progress, stop)
    count = max(1, min(workers or min(4, len(docs)), len(docs)))
    pool: Any
    if cluster is not None:
        pool = _Cluster(cluster, settings)
    elif settings.provider == "local":
        pool = _Processes(settings, count)
    else:
        runner.make_checker(settings)  # the country and provider checked once, before any work
        pool = _Threads(settings, count)
    if on_pool is not None:
        on_pool(pool.kill)
    interrupted = True
    try:
        if isinstance(pool, _Processes):
            pool.check(stop)
        _loop(docs, pool, breaker, collector, stop, now, settings.document_timeout)
        interrupted = now.is_set()
    finally:
        pool.close(now=interrupted)
    return collector.finish(left_running=pool.left_running())
