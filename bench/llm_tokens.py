"""Tokens per contract on the language-model path, and its verdicts beside the offline path.

    python bench/llm_tokens.py [CORPUS] [--only R01,R02]

For each contract of a real-layout corpus (default /work/shared/contratos-reais: one folder
per contract with contrato.txt, registro/ and expected.json): the text is rendered to PDF
with the corpus's render.py and its registry imported into a temporary SQLite snapshot.
Then the contract is verified three times, all on this machine:

- offline (``--provider local``);
- with a language model played by a local server speaking the Chat Completions protocol,
  answering what a perfect extractor would (``expected.json`` → ``oraculo``), asking the
  three questions in one request over the union of their pages (today's path);
- the same, with one request per group of questions that see the same pages (the path
  before, which sent the text once per question).

The server counts tokens as the usual rule of thumb does (one per four characters of the
messages' text), the same for both paths: the ratio between them is the figure to read.
"""
from __future__ import annotations

import argparse
import contextlib
import io
import json
import math
import os
import runpy
import sys
import tempfile
from pathlib import Path
from typing import Any, Dict, List, Optional

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))

from support.openai_server import OpenAIServer  # noqa: E402

CORPUS = Path("/work/shared/contratos-reais")


def tokens(text: str) -> int:
    return math.ceil(len(text) / 4)


@contextlib.contextmanager
def environment(**values: str):
    old = {k: os.environ.get(k) for k in values}
    os.environ.update(values)
    try:
        yield
    finally:
        for k, v in old.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v


@contextlib.contextmanager
def engine_option(**options: Any):
    """Extra engine arguments for the checkers made inside the block."""
    from sorvane.contract import auth

    original = auth.SorvaneAuth.get_sorvane_kwargs

    def patched(self):
        kwargs = original(self)
        if not self.is_local:
            kwargs.update(options)
        return kwargs

    auth.SorvaneAuth.get_sorvane_kwargs = patched
    try:
        yield
    finally:
        auth.SorvaneAuth.get_sorvane_kwargs = original


def verify(pdf: Path, provider: str) -> Dict[str, Any]:
    from sorvane.contract import ContractChecker

    checker = ContractChecker(country="BR", provider=provider, verbose=False)
    with contextlib.redirect_stdout(io.StringIO()):
        try:
            return checker.verificar(str(pdf))
        except Exception as exc:  # reported in the table, never hidden
            return {"resultado_final": f"erro: {type(exc).__name__}", "metricas": {}}


def run_contract(folder: Path, work: Path, render, server: OpenAIServer) -> Dict[str, Any]:
    from sorvane.contract.countries.br.registry_import import importar

    expected = json.loads((folder / "expected.json").read_text(encoding="utf-8"))
    pdf = render((folder / "contrato.txt").read_text(encoding="utf-8"), work / f"{folder.name}.pdf")
    db = work / f"{folder.name}.db"
    imported = importar(folder / "registro", db, silencioso=True)
    row: Dict[str, Any] = {"id": folder.name, "esperado": expected.get("veredito_esperado"),
                           "erros_registro": list(imported.erros)}
    server.rules.clear()
    for key, answer in expected["oraculo"].items():
        server.answer(key, {key: answer} if key != "dados_contrato" else answer)
    with environment(SORVANE_REGISTRY=str(db)):
        row["offline"] = verify(pdf, "local")["resultado_final"]
        for label, options in (("llm", {}), ("antes", {"share_text": False})):
            server.requests.clear()
            with engine_option(**options):
                result = verify(pdf, "openai")
            m = result.get("metricas") or {}
            row[label] = result["resultado_final"]
            row[f"{label}_tokens"] = m.get("tokens")
            row[f"{label}_prompt"] = sum(tokens(r.text) for r in server.requests)
            row[f"{label}_requisicoes"] = len(server.requests)
            if label == "llm":
                row["pendentes"] = [p for p in result.get("campos_pendentes", []) if "sem respaldo" in p
                                    or "Poder" in p][:3]
                row["sem_respaldo"] = sorted({
                    prob for rec in result.get("empresas", []) + result.get("assinaturas", [])
                    for prob in rec.get("problemas", []) if prob.startswith("Resposta do modelo sem respaldo")})
    return row


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("corpus", nargs="?", type=Path, default=CORPUS)
    parser.add_argument("--only", default="", help="ids separated by commas")
    parser.add_argument("--json", action="store_true", help="one JSON line per contract")
    args = parser.parse_args(argv)
    render = runpy.run_path(str(args.corpus / "render.py"))["render"]
    folders = sorted(p for p in args.corpus.iterdir() if (p / "expected.json").is_file())
    if args.only:
        wanted = set(args.only.split(","))
        folders = [f for f in folders if f.name in wanted]
    rows = []
    with OpenAIServer() as server, tempfile.TemporaryDirectory() as tmp, \
            environment(OPENAI_API_KEY="sk-bench", OPENAI_BASE_URL=server.base_url, SORVANE_PROVIDER=""):
        server.token_counter = tokens
        for folder in folders:
            row = run_contract(folder, Path(tmp), render, server)
            rows.append(row)
            if args.json:
                print(json.dumps(row, ensure_ascii=False), flush=True)
    print(f"{'id':<4} {'esperado':<9} {'offline':<9} {'llm':<9} {'tokens':>7} {'req':>3} "
          f"{'antes':>7} {'req':>3} {'razão':>6}  sem respaldo")
    for r in rows:
        ratio = r["antes_tokens"] / r["llm_tokens"] if r.get("llm_tokens") and r.get("antes_tokens") else float("nan")
        print(f"{r['id']:<4} {r['esperado']:<9} {r['offline']:<9} {r['llm']:<9} {r['llm_tokens'] or 0:>7} "
              f"{r['llm_requisicoes']:>3} {r['antes_tokens'] or 0:>7} {r['antes_requisicoes']:>3} {ratio:>6.2f}  "
              + "; ".join(r["sem_respaldo"]))
    n = len(rows)
    if n:
        same_offline = sum(r["llm"] == r["offline"] for r in rows)
        same_expected = sum(r["llm"] == r["esperado"] for r in rows)
        offline_expected = sum(r["offline"] == r["esperado"] for r in rows)
        now = sum(r["llm_tokens"] or 0 for r in rows) / n
        before = sum(r["antes_tokens"] or 0 for r in rows) / n
        print(f"\n{n} contratos: LLM = offline em {same_offline}; LLM = esperado em {same_expected}; "
              f"offline = esperado em {offline_expected}")
        print(f"tokens por contrato (média): {now:.0f} em {sum(r['llm_requisicoes'] for r in rows) / n:.1f} "
              f"requisição(ões), antes {before:.0f} em {sum(r['antes_requisicoes'] for r in rows) / n:.1f}: "
              f"{before / now:.2f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
