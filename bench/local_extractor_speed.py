"""Offline extraction time per typed contract, beside the extractor of a baseline revision.

    python bench/local_extractor_speed.py [--base REV] [--corpus DIR]...

Both extractors (this tree's and the one at REV, default ``main``) answer "empresas" and
"assinaturas" for the same contract texts (each contract rendered to PDF and read back
through the text layer, as the local provider reads it), alternately and in one process,
so that the load of the machine weighs on both alike. Prints the best time per contract
of each, their ratio, and the limit (5 ms per contract).
"""
from __future__ import annotations

import argparse
import importlib.util
import subprocess
import sys
import tempfile
import time
from pathlib import Path

RAIZ = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(RAIZ / "tools"))

import score_corpus  # noqa: E402

from sorvane.contract.countries.br import local_extractor as atual  # noqa: E402

LIMITE_MS = 5.0


def _extrator_de(rev: str, pasta: Path):
    fonte = subprocess.run(["git", "-C", str(RAIZ), "show", f"{rev}:src/sorvane/contract/countries/br/local_extractor.py"],
                           check=True, capture_output=True, text=True).stdout
    arquivo = pasta / "local_extractor_base.py"
    arquivo.write_text(fonte, encoding="utf-8")
    spec = importlib.util.spec_from_file_location("local_extractor_base", arquivo)
    modulo = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(modulo)
    return modulo


def _tempo(extract, textos, rodadas: int) -> float:
    melhor = float("inf")
    for _ in range(rodadas):
        inicio = time.perf_counter()
        for t in textos:
            extract("empresas", t)
            extract("assinaturas", t)
        melhor = min(melhor, time.perf_counter() - inicio)
    return melhor / len(textos) * 1000


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--base", default="main")
    p.add_argument("--corpus", type=Path, action="append")
    p.add_argument("--render", type=Path)
    p.add_argument("--rodadas", type=int, default=7)
    args = p.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        pasta = Path(tmp)
        base = _extrator_de(args.base, pasta)
        textos = []
        for corpus in args.corpus or [score_corpus.CORPUS]:
            for n, c in enumerate(score_corpus.carregar(corpus, args.render)):
                textos.append(score_corpus.texto_do_pdf(c["texto"], pasta / f"{len(textos)}.pdf", c["render"]))
        tempos = {"base": float("inf"), "atual": float("inf")}
        for _ in range(3):   # alternate, keep each one's best
            tempos["base"] = min(tempos["base"], _tempo(base.extract, textos, args.rodadas))
            tempos["atual"] = min(tempos["atual"], _tempo(atual.extract, textos, args.rodadas))
    print(f"{len(textos)} contratos")
    print(f"| extrator | ms por contrato | limite |\n|---|---|---|")
    print(f"| {args.base} | {tempos['base']:.2f} | {LIMITE_MS} |")
    print(f"| esta árvore | {tempos['atual']:.2f} | {LIMITE_MS} |")
    print(f"razão esta árvore / {args.base}: {tempos['atual'] / tempos['base']:.2f}")
    return 0 if tempos["atual"] < LIMITE_MS else 1


if __name__ == "__main__":
    sys.exit(main())
