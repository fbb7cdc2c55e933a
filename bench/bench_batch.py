"""Batch speed-up: ``sorvane-verificar DIR --workers 2`` against ``--workers 1``, offline.

    python bench/bench_batch.py [--docs 200] [--clauses 250] [--rounds 3] [--work DIR] [--baseline SRC]

Renders ``--docs`` contract PDFs from the corpus texts (examples/corpus/contratos, taken in
turn), each followed by ``--clauses`` boilerplate clauses, so that a contract runs to some
ten pages as commercial contracts do (the corpus texts alone are one or two), imports the corpus registry into a snapshot, then runs the command line on the
folder with the local provider and the snapshot, ``--workers 1`` and ``--workers 2``
alternately, ``--rounds`` times each. A run's time is the whole command, from start to
exit (worker start-up included). The best run of each count is reported (on a shared
machine, the least disturbed one), with the contracts per second, the speed-up of two
workers over one (target: 1.7x on two cores), the CPU time of each run and the peak
resident memory of each worker process (pages shared with others counted in each).
Both counts must give the same verdict for every contract.

The limit it is held to is the machine's own, measured in the same rounds: a pure-Python
loop of fixed work run in one process, then in two at once (:func:`ceiling`). On a virtual
machine whose host is busy, two "cores" may give much less than twice the work of one
(the time the host takes back shows as steal in ``/proc/stat``, reported per run); the
batch's speed-up is then shown against that ceiling, as its parallel efficiency.

With ``--baseline SRC`` (the ``src`` folder of another checkout of the package, its native
modules built in place), each round also runs that tree's command with ``--workers 2`` right
after this tree's, and the best times of the two are compared: the ratio this/baseline is
held to 1.05 (exit 1 above it).

Exits 1 when the speed-up misses the target. ``CASES`` is empty: this is no
native-against-Python comparison for ``bench/run.py``.
"""
from __future__ import annotations

import argparse
import json
import os
import resource
import runpy
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path
from typing import Optional

ROOT = Path(__file__).resolve().parents[1]
CORPUS = ROOT / "examples" / "corpus"
TARGET = 1.7
BASELINE_LIMIT = 1.05  # this tree's batch against the baseline's, at most
CASES: list = []
# Settings of the environment that would change the provider or the registry of a run.
_SETTINGS = ("OPENAI_API_KEY", "OPENAI_BASE_URL", "AZURE_API_KEY", "AZURE_API_ENDPOINT",
             "AZURE_DEPLOYMENT_NAME", "SORVANE_PROVIDER", "SORVANE_REGISTRY")


def prepare(work: Path, count: int, clauses: int) -> tuple[Path, Path]:
    """The snapshot and a folder of ``count`` contract PDFs (made once per work folder)."""
    from sorvane.contract.countries.br.registry_import import importar

    db, folder = work / "registro.db", work / "contratos"
    if not db.exists():
        assert importar(CORPUS / "registro", db, silencioso=True).ok
    texts = sorted((CORPUS / "contratos").glob("*.txt"))
    folder.mkdir(exist_ok=True)
    stamp = work / "gerados.txt"
    made = f"{count} {clauses}"
    if not stamp.exists() or stamp.read_text() != made:
        for old in folder.glob("*.pdf"):
            old.unlink()
        render = runpy.run_path(str(ROOT / "examples" / "make_sample_pdf.py"))["render"]
        filler = "".join(f"\nCláusula acessória {i}: as partes observarão as normas aplicáveis a este "
                         "instrumento e aos seus anexos." for i in range(1, clauses + 1))
        rendered = work / "renderizados"
        shutil.rmtree(rendered, ignore_errors=True)
        rendered.mkdir()
        for i in range(count):
            text = texts[i % len(texts)]
            pdf = rendered / f"{text.stem}.pdf"
            if not pdf.exists():
                render(text.read_text(encoding="utf-8") + "\n" + filler, pdf)
            shutil.copy(pdf, folder / f"{i:04d}-{text.stem}.pdf")
        stamp.write_text(made)
    return db, folder


def _children(parent: int) -> list[int]:
    """The processes whose parent is ``parent``."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            status = Path(f"/proc/{entry}/status").read_text()
        except OSError:
            continue
        if int(status.split("\nPPid:\t", 1)[1].split("\n", 1)[0]) == parent:
            found.append(int(entry))
    return found


_TICK = os.sysconf("SC_CLK_TCK")


class _Watch(threading.Thread):
    """Peak resident memory (VmHWM) and CPU time of each worker process under ``pid``,
    watched until it ends (the CPU time as last seen, up to 50 ms short)."""

    def __init__(self, pid: int) -> None:
        super().__init__(daemon=True)
        self.pid, self.peaks, self.cpu, self.done = pid, {}, {}, threading.Event()

    def run(self) -> None:
        while not self.done.wait(0.05):
            # The command's own children: a worker's children (its OCR process, or a copy
            # between fork and exec that still shows the worker's command line) are not workers.
            for child in _children(self.pid):
                try:
                    cmdline = Path(f"/proc/{child}/cmdline").read_bytes()
                    status = Path(f"/proc/{child}/status").read_text()
                    stat = Path(f"/proc/{child}/stat").read_text().rsplit(")", 1)[1].split()
                except OSError:
                    continue
                if b"spawn_main" not in cmdline or "VmHWM:" not in status:
                    continue
                kib = int(status.split("VmHWM:", 1)[1].split()[0])
                self.peaks[child] = max(kib, self.peaks.get(child, 0))
                self.cpu[child] = (int(stat[11]) + int(stat[12])) / _TICK  # utime + stime


def _steal() -> tuple[int, int]:
    """(ticks stolen by the hypervisor, all ticks) of every CPU since boot."""
    with open("/proc/stat") as fh:
        fields = [int(x) for x in fh.readline().split()[1:]]
    return (fields[7] if len(fields) > 7 else 0), sum(fields[:8])


_SPIN = "import sys\nx = 0\nfor i in range(int(sys.argv[1])): x += i\n"


def ceiling(loops: int = 40_000_000) -> dict:
    """The machine's two-process speed-up for work with nothing shared: the same pure-Python
    loop run in one process, then in two at once, each a fresh interpreter."""
    def run(count: int) -> float:
        started = time.perf_counter()
        procs = [subprocess.Popen([sys.executable, "-c", _SPIN, str(loops)]) for _ in range(count)]
        for proc in procs:
            if proc.wait(timeout=600) != 0:
                raise SystemExit("o laço de referência falhou")
        return time.perf_counter() - started

    one, two = run(1), run(2)
    return {"one": one, "two": two, "speedup": 2 * one / two}


def run_once(folder: Path, db: Path, workers: int, work: Path, source: Optional[Path] = None) -> dict:
    out = work / f"saida-{workers}.jsonl"
    out.unlink(missing_ok=True)
    env = {k: v for k, v in os.environ.items() if k not in _SETTINGS}
    if source is not None:
        env["PYTHONPATH"] = str(source)
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    stolen = _steal()
    started = time.perf_counter()
    proc = subprocess.Popen([sys.executable, "-m", "sorvane.contract", str(folder), "--provider", "local",
                             "--registry", str(db), "--workers", str(workers), "--quiet", "--output", str(out)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
    memory = _Watch(proc.pid)
    memory.start()
    try:
        _, err = proc.communicate(timeout=1800)
    finally:
        proc.kill()
        memory.done.set()
        memory.join()
    wall = time.perf_counter() - started
    stolen_after = _steal()
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if proc.returncode not in (0, 1, 2):
        raise SystemExit(f"--workers {workers}: saída {proc.returncode}\n{err.decode(errors='replace')}")
    lines = [json.loads(line) for line in out.read_text(encoding="utf-8").splitlines()]
    return {
        "wall": wall,
        "cpu": (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime),
        "verdicts": {line["path"]: line["resultado_final"] for line in lines},
        "peak_mib": [kib / 1024 for kib in memory.peaks.values()],
        "worker_cpu": sorted(memory.cpu.values()),
        "steal": (stolen_after[0] - stolen[0]) / max(1, stolen_after[1] - stolen[1]),
    }


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--docs", type=int, default=200)
    parser.add_argument("--clauses", type=int, default=250)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--work", type=Path, default=None, help="pasta de trabalho (padrão: temporária)")
    parser.add_argument("--baseline", type=Path, default=None,
                        help="pasta src de outra cópia do pacote, comparada com --workers 2")
    opts = parser.parse_args(argv[1:])
    work = opts.work or Path(tempfile.mkdtemp(prefix="sorvane-bench-lote-"))
    work.mkdir(parents=True, exist_ok=True)
    try:
        db, folder = prepare(work, opts.docs, opts.clauses)
        runs: dict[int, list[dict]] = {1: [], 2: []}
        limits: list[dict] = []
        baseline: list[dict] = []
        for round_ in range(opts.rounds):
            limits.append(ceiling())
            print(f"  rodada {round_ + 1}, laço de referência: {limits[-1]['speedup']:.2f}x", file=sys.stderr, flush=True)
            for workers in (1, 2):
                run = run_once(folder, db, workers, work)
                runs[workers].append(run)
                print(f"  rodada {round_ + 1}, --workers {workers}: {run['wall']:.1f} s, "
                      f"steal {run['steal']:.0%}", file=sys.stderr, flush=True)
            if opts.baseline is not None:
                base = run_once(folder, db, 2, work, source=opts.baseline.resolve())
                baseline.append(base)
                print(f"  rodada {round_ + 1}, base --workers 2: {base['wall']:.1f} s", file=sys.stderr, flush=True)
        verdicts = {r["verdicts"].__repr__() for rs in [*runs.values(), baseline] for r in rs}
        if len(verdicts) != 1 or len(runs[1][0]["verdicts"]) != opts.docs:
            print("os vereditos diferem entre as execuções", file=sys.stderr)
            return 1
        best = {w: min(rs, key=lambda r: r["wall"]) for w, rs in runs.items()}
        ratio = best[1]["wall"] / best[2]["wall"]
        limit = max(x["speedup"] for x in limits)
        print(f"{opts.docs} contratos de {opts.clauses} cláusulas acessórias, melhor de {opts.rounds} execuções "
              f"de cada, {os.cpu_count()} núcleos\n")
        print("| --workers | tempo | contratos/s | CPU, total | CPU por worker | pico de memória por worker "
              "| steal | speed-up | alvo |")
        print("|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
        for w in (1, 2):
            r = best[w]
            peaks = ", ".join(f"{p:.0f} MiB" for p in sorted(r["peak_mib"])) or "?"
            cpus = ", ".join(f"{c:.1f} s" for c in r["worker_cpu"]) or "?"
            speed = f"{ratio:.2f}x" if w == 2 else "1.00x"
            target = f"{TARGET:g}x" if w == 2 else ""
            print(f"| {w} | {r['wall']:.1f} s | {opts.docs / r['wall']:.1f} | {r['cpu']:.1f} s | {cpus} | {peaks} "
                  f"| {r['steal']:.0%} | {speed} | {target} |")
        # Round by round: the machine's ceiling, measured just before the round's two runs,
        # against the batch's speed-up in that round.
        print("\n| rodada | laço de referência: 2 processos / 1 | lote: --workers 2 / 1 | eficiência "
              "| steal com 1 worker | steal com 2 workers |")
        print("|---:|---:|---:|---:|---:|---:|")
        for n, (lim, one, two) in enumerate(zip(limits, runs[1], runs[2]), 1):
            speed = one["wall"] / two["wall"]
            print(f"| {n} | {lim['speedup']:.2f}x | {speed:.2f}x | {speed / lim['speedup']:.0%} "
                  f"| {one['steal']:.0%} | {two['steal']:.0%} |")
        print(f"\nMelhor laço de referência: {limit:.2f}x; melhor lote (melhor tempo de cada): {ratio:.2f}x "
              f"= {ratio / limit:.0%} do melhor laço")
        if limit < TARGET:
            print(f"Esta máquina não dá {TARGET:g}x nem ao trabalho sem nada em comum: o alvo não pode ser "
                  "mostrado aqui")
        # With other work on the machine, the wall times say how much of the cores this
        # run was given more than how the batch divides its work: the share of the CPU
        # the busiest worker did shows the division whatever the load.
        if best[2]["worker_cpu"]:
            share = max(best[2]["worker_cpu"]) / best[2]["cpu"]
            print(f"\nCPU do worker mais ocupado com --workers 2: {share:.0%} do total da execução "
                  f"(tempo de 2 núcleos livres, no máximo 1/{share:.2f} = {1 / share:.2f}x mais rápido que um)")
        slower = None
        if baseline:
            # On a loaded machine the CPU time of the runs says more than their wall time.
            best_base = min(r["wall"] for r in baseline)
            slower = best[2]["wall"] / best_base
            cpu, cpu_base = min(r["cpu"] for r in runs[2]), min(r["cpu"] for r in baseline)
            print(f"\n--workers 2, melhor tempo: {best[2]['wall']:.1f} s; na base: {best_base:.1f} s; "
                  f"razão {slower:.3f} (limite {BASELINE_LIMIT:g})")
            print(f"--workers 2, menor CPU: {cpu:.1f} s; na base: {cpu_base:.1f} s; razão {cpu / cpu_base:.3f}")
        return 0 if ratio >= TARGET and (slower is None or slower <= BASELINE_LIMIT) else 1
    finally:
        if opts.work is None:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
