"""Server under load: ``--docs`` PDFs sent by ``--clients`` clients at once to a real
``sorvane-servidor --workers 2`` on 127.0.0.1, against ``sorvane-verificar --workers 2`` on
the same files, offline.

    python bench/bench_server.py [--docs 200] [--clients 8] [--clauses 60] [--work DIR]

Renders ``--docs`` distinct contract PDFs (the corpus texts in turn, each with its own
reference line and ``--clauses`` boilerplate clauses), imports the corpus registry, then:

1. the command line verifies the folder (``--workers 2``, local provider, the snapshot,
   ``--output`` JSON Lines); its time is the whole command, worker start-up included;
2. the server is started with the same settings and a token; once it answers ``/saude``,
   the clients send every PDF (each client takes the next file from a shared queue) and the
   time runs until the last job is concluded; then every PDF is sent once more.

Checks: every submission answered 202; as many jobs as PDFs, none lost (all concluded)
and none duplicated (the second round gives back the same ids, marked ``duplicado``);
each job's verdict is the command line's for that file. Reports both throughputs and
their ratio, the best of ``--rounds`` runs of each made alternately (on a shared machine, the
least disturbed one); exits 1 on a check failed or a ratio below 0.85 (within 15 %).
"""
from __future__ import annotations

import argparse
import json
import os
import queue
import runpy
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import httpx

ROOT = Path(__file__).resolve().parents[1]
CORPUS = ROOT / "examples" / "corpus"
TARGET = 0.85
CASES: list = []  # no native-against-Python comparison for bench/run.py
_SETTINGS = ("OPENAI_API_KEY", "OPENAI_BASE_URL", "AZURE_API_KEY", "AZURE_API_ENDPOINT",
             "AZURE_DEPLOYMENT_NAME", "SORVANE_PROVIDER", "SORVANE_REGISTRY")


def _env() -> dict:
    env = {k: v for k, v in os.environ.items() if k not in _SETTINGS}
    env["SORVANE_CACHE"] = "off"
    return env


def prepare(work: Path, count: int, clauses: int) -> tuple[Path, Path]:
    """The snapshot and a folder of ``count`` distinct contract PDFs (made once per work folder)."""
    from sorvane.contract.countries.br.registry_import import importar

    db, folder = work / "registro.db", work / "contratos"
    if not db.exists():
        assert importar(CORPUS / "registro", db, silencioso=True).ok
    stamp = work / "gerados.txt"
    made = f"{count} {clauses}"
    if stamp.exists() and stamp.read_text() == made:
        return db, folder
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir()
    render = runpy.run_path(str(ROOT / "examples" / "make_sample_pdf.py"))["render"]
    texts = sorted((CORPUS / "contratos").glob("*.txt"))
    filler = "".join(f"\nCláusula acessória {i}: as partes observarão as normas aplicáveis a este "
                     "instrumento e aos seus anexos." for i in range(1, clauses + 1))
    for i in range(count):
        text = texts[i % len(texts)]
        body = text.read_text(encoding="utf-8") + f"\nReferência interna do documento: {i:05d}.\n" + filler
        render(body, folder / f"{i:04d}-{text.stem}.pdf")
    stamp.write_text(made)
    return db, folder


def run_cli(folder: Path, db: Path, work: Path) -> tuple[float, dict]:
    output = work / "cli.jsonl"
    output.unlink(missing_ok=True)
    started = time.perf_counter()
    proc = subprocess.run([sys.executable, "-m", "sorvane.contract", str(folder), "--workers", "2", "--provider",
                           "local", "--registry", str(db), "--no-cache", "--quiet", "--output", str(output)],
                          capture_output=True, text=True, env=_env(), timeout=3600)
    elapsed = time.perf_counter() - started
    if proc.returncode not in (0, 1, 2):
        raise SystemExit(f"sorvane-verificar failed ({proc.returncode}): {proc.stderr[-2000:]}")
    verdicts = {Path(r["path"]).name: r["resultado_final"]
                for r in map(json.loads, output.read_text(encoding="utf-8").splitlines())}
    return elapsed, verdicts


def _free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    def __init__(self, db: Path, work: Path) -> None:
        self.dados = work / "servidor.db"
        for old in work.glob("servidor.db*"):
            old.unlink()
        made = subprocess.run([sys.executable, "-m", "sorvane.server", "token", "--dados", str(self.dados), "criar",
                               "--nome", "bench", "--equipe", "bench", "--escopo", "enviar", "--limite",
                               "1000000/minute", "--max-mb", "64"], capture_output=True, text=True, env=_env())
        if made.returncode != 0:
            raise SystemExit(made.stderr)
        self.token = made.stdout.strip()
        self.url = f"http://127.0.0.1:{_free_port()}"
        self.log = open(work / "servidor.log", "wb")
        self.proc = subprocess.Popen([sys.executable, "-m", "sorvane.server", "--port", self.url.rsplit(":", 1)[1],
                                      "--dados", str(self.dados), "--registry", str(db), "--provider", "local",
                                      "--no-cache", "--workers", "2", "--log", "WARNING"],
                                     stdout=self.log, stderr=self.log, env=_env(), start_new_session=True)
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            try:
                if httpx.get(self.url + "/saude", timeout=2).status_code == 200:
                    return
            except httpx.HTTPError:
                time.sleep(0.2)
        self.stop()
        raise SystemExit("the server did not become healthy")

    def stop(self) -> None:
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(60)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.log.close()


def send_all(server: Server, pdfs: list[Path], clients: int) -> list[dict]:
    """Every PDF sent once, by ``clients`` threads taking the next file from a shared queue."""
    todo: "queue.Queue[Path]" = queue.Queue()
    for pdf in pdfs:
        todo.put(pdf)
    answers: list[dict] = []
    lock = threading.Lock()
    errors: list[str] = []

    def client() -> None:
        with httpx.Client(base_url=server.url, timeout=120,
                          headers={"Authorization": f"Bearer {server.token}"}) as http:
            while True:
                try:
                    pdf = todo.get_nowait()
                except queue.Empty:
                    return
                answer = http.post("/v1/verificacoes", files={"arquivo": (pdf.name, pdf.read_bytes(), "application/pdf")})
                with lock:
                    if answer.status_code != 202:
                        errors.append(f"{pdf.name}: {answer.status_code} {answer.text[:200]}")
                    else:
                        answers.append({**answer.json(), "arquivo": pdf.name})

    threads = [threading.Thread(target=client) for _ in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise SystemExit("refused submissions:\n" + "\n".join(errors[:10]))
    return answers


def wait_done(server: Server, count: int, timeout: float = 3600) -> list[dict]:
    deadline = time.monotonic() + timeout
    with httpx.Client(base_url=server.url, timeout=60, headers={"Authorization": f"Bearer {server.token}"}) as http:
        while time.monotonic() < deadline:
            jobs = http.get("/v1/verificacoes", params={"limite": 1000}).json()["verificacoes"]
            if sum(j["estado"] == "concluido" for j in jobs) >= count:
                return jobs
            time.sleep(0.25)
    raise SystemExit("jobs not concluded in time")


def check(pdfs: list, first: list, second: list, jobs: list, after: list, cli_verdicts: dict) -> list[str]:
    """What went wrong in a round: jobs lost, duplicated, or verdicts not the command line's."""
    ids = {a["id"] for a in first}
    problems = []
    if len(ids) != len(pdfs) or any(a["duplicado"] for a in first):
        problems.append(f"first sending: {len(ids)} distinct jobs for {len(pdfs)} PDFs")
    if not all(a["duplicado"] for a in second) or {a["id"] for a in second} != ids:
        problems.append("second sending: not every PDF given back its own job")
    if len(after) != len(pdfs) or {j["id"] for j in after} != ids:
        problems.append(f"{len(after)} jobs listed after both sendings, {len(pdfs)} expected")
    lost = [j["id"] for j in jobs if j["estado"] != "concluido"]
    if lost:
        problems.append(f"{len(lost)} jobs not concluded")
    by_name = {j["nome_arquivo"]: j["veredito"] for j in after}
    differ = [n for n, v in cli_verdicts.items() if by_name.get(n) != v]
    if differ:
        problems.append(f"{len(differ)} verdicts differ from the command line's (e.g. {differ[0]})")

    return problems


def main(argv: list[str]) -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--docs", type=int, default=200)
    p.add_argument("--clients", type=int, default=8)
    p.add_argument("--clauses", type=int, default=60)
    p.add_argument("--rounds", type=int, default=3, help="runs of each, alternately; the best is kept")
    p.add_argument("--work", type=Path, default=None)
    args = p.parse_args(argv)
    if args.docs > 1000:
        raise SystemExit("--docs: at most 1000 (one page of the job list)")
    work = args.work or Path(tempfile.gettempdir()) / "sorvane-bench-servidor"
    work.mkdir(parents=True, exist_ok=True)
    db, folder = prepare(work, args.docs, args.clauses)
    pdfs = sorted(folder.glob("*.pdf"))

    cli_runs, server_runs = [], []
    for _ in range(args.rounds):  # alternately, so that both meet the same machine
        cli_seconds, cli_verdicts = run_cli(folder, db, work)
        cli_runs.append(cli_seconds)
        server = Server(db, work)
        try:
            started = time.perf_counter()
            first = send_all(server, pdfs, args.clients)
            submitted = time.perf_counter() - started
            jobs = wait_done(server, len(pdfs))
            server_runs.append((time.perf_counter() - started, submitted))
            second = send_all(server, pdfs, args.clients)
            after = wait_done(server, len(pdfs))
        finally:
            server.stop()
        problems = check(pdfs, first, second, jobs, after, cli_verdicts)
        if problems:
            break
    cli_seconds = min(cli_runs)
    server_seconds, submitted = min(server_runs)
    ratio = cli_seconds / server_seconds
    report = {
        "documentos": len(pdfs), "clientes": args.clients,
        "rodadas": {"cli": [round(x, 2) for x in cli_runs], "servidor": [round(x, 2) for x, _ in server_runs]},
        "cli_segundos": round(cli_seconds, 2), "cli_docs_por_segundo": round(len(pdfs) / cli_seconds, 2),
        "servidor_segundos": round(server_seconds, 2), "servidor_envio_segundos": round(submitted, 2),
        "servidor_docs_por_segundo": round(len(pdfs) / server_seconds, 2),
        "razao_servidor_cli": round(ratio, 3), "alvo": TARGET,
        "vereditos": {v: list(cli_verdicts.values()).count(v) for v in sorted(set(cli_verdicts.values()))},
        "problemas": problems,
    }
    print(json.dumps(report, ensure_ascii=False, indent=2))
    return 1 if problems or ratio < TARGET else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
