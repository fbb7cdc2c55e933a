"""Verifies the sample contracts with --html and photographs a report and the index.

    python tools/report_screenshots.py WORK_DIR DOCS_DIR
(tools/report_screenshots.sh sets up the environment and runs it.)
"""
from __future__ import annotations

import os
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))

from PIL import Image  # noqa: E402

from support import browser  # noqa: E402
from support.cli import SETTINGS, make_sample  # noqa: E402

# (page, picture, window width, window height)
SHOTS = [("reprovado.html", "report.png", 1100, 1500), ("index.html", "index.png", 1100, 800)]
COLOURS = 64


def main(work: Path, docs: Path) -> int:
    for name in SETTINGS:
        os.environ.pop(name, None)
    sample = make_sample(work)
    from sorvane.contract import cli

    os.chdir(work)  # the reports name the documents as given: just their file names
    names = [sample.pdf[v].name for v in ("aprovado", "pendente", "reprovado")]
    status = cli.main([*names, "--provider", "local", "--registry", sample.db.name, "--html", "relatorios", "--quiet"])
    if status not in (cli.EXIT_OK, cli.EXIT_REPROVADO, cli.EXIT_PENDENTE):
        print(f"sorvane-verificar failed with status {status}", file=sys.stderr)
        return 1
    for page, picture, width, height in SHOTS:
        raw = browser.screenshot(work / "relatorios" / page, work / picture, width, height)
        with Image.open(raw) as img:
            small = img.convert("RGB").quantize(colors=COLOURS, method=Image.Quantize.MEDIANCUT)
            small.save(docs / picture, optimize=True)
        print(f"{docs / picture}: {(docs / picture).stat().st_size // 1024} KiB")
    return 0


if __name__ == "__main__":
    sys.exit(main(Path(sys.argv[1]).resolve(), Path(sys.argv[2]).resolve()))
