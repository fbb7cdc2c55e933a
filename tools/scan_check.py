"""Checks that scanned copies of the sample contract verify like the typed one.

    python tools/scan_check.py [--dpi 150,200,300] [--tilt -3,-1.5,0,1.5,3] [--turn 0,90,180] [--seed N]

The sample contract (examples/contrato_exemplo.txt, with the registry examples/registro)
is rendered to PDF, verified offline, then scanned by tools/scan_pdf.py at each resolution,
tilt and turn and verified again. For each scan: the verdict, the companies (name, CNPJ)
and the signers compared with the typed contract's, the mean OCR confidence and the OCR
time per page. A scan "errs" when it gives a CNPJ or a name that the typed contract does
not have; it "differs" when its verdict is another one.
"""
from __future__ import annotations

import argparse
import contextlib
import io
import itertools
import os
import runpy
import sys
import tempfile
import time
from pathlib import Path

RAIZ = Path(__file__).resolve().parents[1]


def _verificar(pdf: Path, db: Path) -> dict:
    from sorvane.contract import ContractChecker

    os.environ["SORVANE_REGISTRY"] = str(db)
    with contextlib.redirect_stdout(io.StringIO()):
        return ContractChecker("BR", provider="local", verbose=False).verificar(str(pdf))


def _lista(valor: str, tipo):
    return [tipo(x) for x in valor.split(",") if x.strip()]


def main(argv=None) -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--dpi", default="150,200,300")
    p.add_argument("--tilt", default="-3,0,3")
    p.add_argument("--turn", default="0,90,180")
    p.add_argument("--seed", type=int, default=0)
    a = p.parse_args(argv)
    from sorvane.contract.countries.br.registry_import import importar

    render = runpy.run_path(str(RAIZ / "examples" / "make_sample_pdf.py"))["render"]
    scan_pdf = runpy.run_path(str(RAIZ / "tools" / "scan_pdf.py"))["scan_pdf"]
    ruins = 0
    with tempfile.TemporaryDirectory() as tmp:
        pasta = Path(tmp)
        db = pasta / "registro.db"
        importar(RAIZ / "examples" / "registro", db, silencioso=True)
        typed_pdf = render((RAIZ / "examples" / "contrato_exemplo.txt").read_text(encoding="utf-8"), pasta / "t.pdf")
        typed = _verificar(typed_pdf, db)
        empresas = {(e["razao_social_contrato"], e["cnpj"]) for e in typed["empresas"]}
        pessoas = {a["nome_signatario"] for a in typed["assinaturas"]}
        print(f"digitado: {typed['resultado_final']}; {len(empresas)} empresas, {len(pessoas)} signatários\n")
        print("| dpi | inclinação | virada | veredito | empresas | signatários | erros | confiança | s por página |")
        print("|---|---|---|---|---|---|---|---|---|")
        for dpi, tilt, turn in itertools.product(_lista(a.dpi, int), _lista(a.tilt, float), _lista(a.turn, int)):
            scan = scan_pdf(typed_pdf, pasta / "s.pdf", dpi=dpi, seed=a.seed, tilt=tilt, turn=turn)
            inicio = time.perf_counter()
            try:
                r = _verificar(scan, db)
            except Exception as exc:
                print(f"| {dpi} | {tilt:+.1f} | {turn} | ERRO {type(exc).__name__} | | | | | |")
                ruins += 1
                continue
            tempo = time.perf_counter() - inicio
            lidas = {(e["razao_social_contrato"], e["cnpj"]) for e in r["empresas"]}
            nomes = {x["nome_signatario"] for x in r["assinaturas"]}
            erros = len(lidas - empresas) + len(nomes - pessoas)
            ocr = (r.get("metricas") or {}).get("ocr") or {}
            paginas = len(ocr.get("paginas") or []) or 1
            ruins += erros > 0 or r["resultado_final"] != typed["resultado_final"]
            print(f"| {dpi} | {tilt:+.1f} | {turn} | {r['resultado_final']} | {len(lidas & empresas)}/{len(empresas)} "
                  f"| {len(nomes & pessoas)}/{len(pessoas)} | {erros} | {ocr.get('confianca_media', 0):.0f} "
                  f"| {tempo / paginas:.1f} |")
    print(f"\n{ruins} leitura(s) com veredito diferente ou valor errado")
    return 1 if ruins else 0


if __name__ == "__main__":
    sys.exit(main())
