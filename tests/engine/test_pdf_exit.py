"""Interpreter exit while another thread is inside PDFium: the exit waits for it to leave
instead of freeing its document (and PDFium) under it."""
import subprocess
import sys

from support.pdfs import text_pdf

CHILD = """
import sys, threading, time
from sorvane.engine import pdf
data = open(sys.argv[1], "rb").read()
inside = threading.Event()

def read_forever():
    while True:
        with pdf._PDFIUM_LOCK:  # as read_pdf does
            inside.set()
            pdf._read_pages(data, "longo.pdf")

threading.Thread(target=read_forever, daemon=True).start()
inside.wait()
time.sleep(float(sys.argv[2]))  # well inside: pages open, text being read
print("saindo", flush=True)
"""


def test_exit_with_a_daemon_thread_inside_pdfium_does_not_crash(tmp_path):
    doc = text_pdf(tmp_path / "longo.pdf", [f"Linha {i} da página. " * 60 for i in range(100)])
    # The crash was a race, seen in most runs (SIGSEGV or SIGABRT): several runs.
    for pause in (0.02, 0.05, 0.1, 0.05, 0.2, 0.05):
        proc = subprocess.run([sys.executable, "-c", CHILD, str(doc), str(pause)], capture_output=True, text=True,
                              timeout=60)
        assert (proc.returncode, proc.stdout) == (0, "saindo\n"), proc.stderr
