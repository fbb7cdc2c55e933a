"""OCR time of a scanned page in the worker (with the page straightened) beside plain
``tesseract`` on the same page.

    python bench/ocr_vs_tesseract.py [--dpi 300] [--tilt 0] [--rounds 3]

The sample contract's pages are scanned (tools/scan_pdf.py) and saved as PNG; each page is
read by the ``tesseract`` command (Portuguese model, default settings; its CPU time, as the
child process's) and by the worker's ``read`` (CPU time of this process, Tesseract loaded
once beforehand, as in a running worker). Prints the best CPU seconds per page of each and
the ratio, against the limit of 1.3.
"""
from __future__ import annotations

import argparse
import glob
import os
import resource
import runpy
import subprocess
import sys
import tempfile
from pathlib import Path

RAIZ = Path(__file__).resolve().parents[1]
LIMITE = 1.3


def _cpu_filhos() -> float:
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--dpi", type=int, default=300)
    p.add_argument("--tilt", type=float, default=None)
    p.add_argument("--rounds", type=int, default=3)
    a = p.parse_args()
    import pypdfium2 as pdfium
    from PIL import Image

    from sorvane import ocr_worker
    from sorvane.engine.ocr import find_tessdata

    tessdata = find_tessdata()
    render = runpy.run_path(str(RAIZ / "examples" / "make_sample_pdf.py"))["render"]
    scan_pdf = runpy.run_path(str(RAIZ / "tools" / "scan_pdf.py"))["scan_pdf"]
    with tempfile.TemporaryDirectory() as tmp:
        pasta = Path(tmp)
        pdf = render((RAIZ / "examples" / "contrato_exemplo.txt").read_text(encoding="utf-8"), pasta / "t.pdf")
        scan = scan_pdf(pdf, pasta / "s.pdf", dpi=a.dpi, tilt=a.tilt)
        doc = pdfium.PdfDocument(str(scan))
        paginas = []
        for i in range(len(doc)):
            img = doc[i].render(scale=a.dpi / 72.0, grayscale=True).to_pil().convert("L")
            png = pasta / f"p{i}.png"
            img.save(png, dpi=(a.dpi, a.dpi))
            paginas.append((png, ocr_worker.Bitmap(i + 1, img.width, img.height, img.width, a.dpi, img.tobytes())))
        doc.close()
        ocr_worker.read(paginas[0][1], tessdata, "por")   # the model loaded, as in a running worker
        env = dict(os.environ, OMP_THREAD_LIMIT="1", TESSDATA_PREFIX=tessdata)
        linhas = []
        for png, bitmap in paginas:
            cli = worker = float("inf")
            for _ in range(a.rounds):
                antes = _cpu_filhos()
                subprocess.run(["tesseract", str(png), str(pasta / "out"), "-l", "por"], check=True, env=env,
                               capture_output=True)
                cli = min(cli, _cpu_filhos() - antes)
                worker = min(worker, ocr_worker.read(bitmap, tessdata, "por")[2])
            linhas.append((bitmap.page, cli, worker))
    print(f"| página | tesseract (s CPU) | worker (s CPU) | razão | limite |\n|---|---|---|---|---|")
    for pagina, cli, worker in linhas:
        print(f"| {pagina} | {cli:.2f} | {worker:.2f} | {worker / cli:.2f} | {LIMITE} |")
    pior = max(w / c for _, c, w in linhas)
    return 0 if pior <= LIMITE else 1


if __name__ == "__main__":
    sys.exit(main())
