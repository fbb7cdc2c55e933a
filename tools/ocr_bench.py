"""Measures OCR of scanned contracts against their typed versions, offline.

    python tools/ocr_bench.py [--corpus DIR ...] [--dpi 200 300] [--registry SQLITE] [--limit N]

For every contract of the corpus (``.txt`` files, rendered like the sample contract,
and ``.pdf`` files with a text layer, taken as they are; by default the sample
contract and tests/registry/contratos) it verifies the typed PDF with the local
provider and the registry snapshot (by default examples/registro imported into a
temporary file), then makes a degraded scan of it at each resolution
(tools/scan_pdf.py: rotation, noise, specks, stamp, rubric, JPEG) and verifies that.
It reports, per resolution:

- CER: character error rate of the OCR text against the typed PDF's text layer
  (whitespace collapsed, signature lines left out; edits counted on difflib's alignment, an upper bound of the
  edit distance);
- CNPJs: of the valid CNPJs written in the typed contract, how many the scanned
  extraction has right, and how many it leaves unused (missing, or failing their
  check digits, so never looked up); WRONG counts valid CNPJs in the scanned extraction
  that the contract does not have: a number invented or misread into another valid
  one. It must be 0;
- verdicts equal to the typed version's;
- CPU seconds per page of Tesseract in the worker (one core), and the mean confidence.

Exit status 1 when a 300 dpi target is missed (WRONG > 0, verdicts < 90 %,
CPU >= 2 s per page), else 0. OCR is CPU-heavy: ``--limit`` keeps a run small.
"""
from __future__ import annotations

import argparse
import difflib
import os
import re
import runpy
import statistics
import sys
import tempfile
import time
from pathlib import Path
from typing import Any, Dict, List, Optional, Tuple

ROOT = Path(__file__).resolve().parents[1]
DEFAULT_CORPUS = [ROOT / "examples" / "contrato_exemplo.txt", ROOT / "tests" / "registry" / "contratos"]
# A CNPJ as a contract may type it: separators perhaps spaced out ("52 . 637 . 481 / 0001 - 44").
_CNPJ_TOKEN = re.compile(
    r"(?<![0-9A-Za-z])[0-9A-Z]{2}\s?\.?\s?[0-9A-Z]{3}\s?\.?\s?[0-9A-Z]{3}\s?[/.]?\s?[0-9A-Z]{4}\s?-?\s?[0-9]{2}(?![0-9A-Za-z])"
)


def _contracts(paths: List[Path]) -> List[Path]:
    out: List[Path] = []
    for p in paths:
        if p.is_dir():
            out += sorted(x for x in p.iterdir() if x.suffix.lower() in (".txt", ".pdf"))
        elif p.is_file():
            out.append(p)
        else:
            raise SystemExit(f"não encontrado: {p}")
    return out


def _cer(reference: str, hypothesis: str) -> float:
    # Signature lines ("_____") are drawings, not text: they do not count.
    ref, hyp = (" ".join(t.replace("_", " ").split()) for t in (reference, hypothesis))
    if not ref:
        return 0.0
    edits = 0
    for op, a0, a1, b0, b1 in difflib.SequenceMatcher(None, ref, hyp, autojunk=False).get_opcodes():
        if op == "replace":
            edits += max(a1 - a0, b1 - b0)
        elif op == "delete":
            edits += a1 - a0
        elif op == "insert":
            edits += b1 - b0
    return edits / len(ref)


class Runner:
    """Verifies PDFs with the real checker and keeps the engine's extraction of each run."""

    def __init__(self) -> None:
        from sorvane.contract import ContractChecker
        from sorvane.engine import Sorvane

        self.captured: List[Any] = []
        original = Sorvane.process

        def process(engine: Any, path: Any) -> Any:
            result = original(engine, path)
            self.captured.append(result)
            return result

        Sorvane.process = process  # type: ignore[method-assign]
        self.checker_cls = ContractChecker

    def verify(self, pdf: Path) -> Tuple[Dict[str, Any], Any]:
        checker = self.checker_cls("BR", provider="local", verbose=False)
        result = checker.verificar(str(pdf))
        return result, self.captured.pop()


def _extracted_cnpjs(extraction: Any) -> List[str]:
    out = []
    for tag, key in (("empresas", "cnpj"), ("assinaturas", "cnpj_empresa")):
        answer = extraction.get_result(tag)
        for record in (answer.raw_result or {}).get(tag, []) if answer else []:
            if record.get(key):
                out.append(record[key])
    return out


def main(argv: List[str]) -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--corpus", type=Path, nargs="+", default=DEFAULT_CORPUS, help="pastas ou arquivos .txt/.pdf")
    p.add_argument("--dpi", type=int, nargs="+", default=[200, 300])
    p.add_argument("--registry", type=Path, default=None, help="snapshot SQLite (padrão: examples/registro)")
    p.add_argument("--limit", type=int, default=None, help="no máximo N contratos")
    p.add_argument("--keep", type=Path, default=None,
                   help="guarda os PDFs gerados nesta pasta e reusa as digitalizações que já estão nela")
    p.add_argument("--ocr-dpi", type=int, default=None, help="resolução em que o engine renderiza para o OCR")
    a = p.parse_args(argv[1:])
    if a.ocr_dpi:
        from sorvane.engine import ocr

        ocr.OCR_DPI = a.ocr_dpi

    from sorvane.contract.countries.br.cnpj import limpar_cnpj, validar_cnpj
    from sorvane.engine.pdf import read_pdf

    scan_pdf = runpy.run_path(str(ROOT / "tools" / "scan_pdf.py"))["scan_pdf"]
    render = runpy.run_path(str(ROOT / "examples" / "make_sample_pdf.py"))["render"]
    work = Path(a.keep) if a.keep else Path(tempfile.mkdtemp(prefix="ocr_bench_"))
    work.mkdir(parents=True, exist_ok=True)
    registry = a.registry
    if registry is None:
        from sorvane.contract.countries.br.registry_import import importar

        registry = work / "registro.db"
        if registry.exists():
            registry.unlink()
        assert importar(ROOT / "examples" / "registro", registry, silencioso=True).ok
    os.environ["SORVANE_REGISTRY"] = str(registry)
    os.environ["SORVANE_PROVIDER"] = "local"
    runner = Runner()

    contracts = _contracts(a.corpus)[: a.limit]
    rows: Dict[int, List[Dict[str, Any]]] = {dpi: [] for dpi in a.dpi}
    for n, source in enumerate(contracts):
        typed = source if source.suffix.lower() == ".pdf" else render(source.read_text(encoding="utf-8"), work / f"{source.stem}.pdf")
        reference = "\n".join(pg.text for pg in read_pdf(typed).pages)
        truth = {limpar_cnpj(m.group(0)) for m in _CNPJ_TOKEN.finditer(reference) if validar_cnpj(m.group(0))}
        typed_result, _ = runner.verify(typed)
        for dpi in a.dpi:
            scanned = work / f"{source.stem}.scan{dpi}.pdf"
            if not (a.keep and scanned.exists()):  # the same seed gives the same scan
                scan_pdf(typed, scanned, dpi=dpi, seed=n)
            started = time.perf_counter()
            result, extraction = runner.verify(scanned)
            wall = time.perf_counter() - started
            found = [limpar_cnpj(c) for c in _extracted_cnpjs(extraction)]
            valid = {c for c in found if validar_cnpj(c)}
            pages = extraction.ocr_pages
            row = {
                "name": source.name,
                "pages": len(pages),
                "cer": _cer(reference, "\n".join(pg.text for pg in pages)),
                "right": len(truth & valid),
                "unused": len(truth - valid),
                "wrong": len(valid - truth),
                "typed": typed_result["resultado_final"],
                "scanned": result["resultado_final"],
                "cpu": [pg.cpu_seconds for pg in pages],
                "conf": [pg.confidence for pg in pages],
                "wall": wall,
            }
            rows[dpi].append(row)
            print(f"  {dpi} dpi {source.name}: CER {row['cer']:.2%}, CNPJ {row['right']}/{row['unused']}/{row['wrong']}, "
                  f"{row['typed']} -> {row['scanned']}, conf {min(row['conf']):.0f}-{max(row['conf']):.0f}, "
                  f"CPU {statistics.mean(row['cpu']):.2f} s/página", file=sys.stderr, flush=True)

    print("| dpi | contratos | páginas | CER médio (máx.) | CNPJ certos / não usados / ERRADOS | vereditos iguais ao digitado "
          "| CPU s/página média (máx.) | confiança média (mín.) |")
    print("|---:|---:|---:|---|---|---|---|---|")
    ok = True
    for dpi, rs in rows.items():
        if not rs:
            continue
        cpu = [c for r in rs for c in r["cpu"]]
        conf = [c for r in rs for c in r["conf"]]
        same = sum(r["typed"] == r["scanned"] for r in rs)
        right, unused, wrong = (sum(r[k] for r in rs) for k in ("right", "unused", "wrong"))
        cers = [r["cer"] for r in rs]
        print(f"| {dpi} | {len(rs)} | {len(cpu)} | {statistics.mean(cers):.2%} ({max(cers):.2%}) | {right} / {unused} / {wrong} "
              f"| {same}/{len(rs)} ({same / len(rs):.0%}) | {statistics.mean(cpu):.2f} ({max(cpu):.2f}) "
              f"| {statistics.mean(conf):.1f} ({min(conf):.1f}) |")
        if dpi == 300:
            ok = ok and wrong == 0 and same / len(rs) >= 0.9 and statistics.mean(cpu) < 2.0
    differing = [(dpi, r) for dpi, rs in rows.items() for r in rs if r["typed"] != r["scanned"]]
    if differing:
        print("\nVereditos diferentes do digitado:")
        for dpi, r in differing:
            print(f"- {dpi} dpi {r['name']}: {r['typed']} digitado, {r['scanned']} digitalizado")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
