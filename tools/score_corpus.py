"""Scores the offline extraction and the offline verdicts on the contract corpus.

    python tools/score_corpus.py [--corpus DIR] [--sem-veredito] [--detalhes] [--json OUT]

Every contract of the corpus (examples/corpus/contratos/*.txt, each with its expected
answers in the .json of the same name) is rendered to PDF with examples/make_sample_pdf.py,
read back through the PDF text layer the way the local provider reads it, and extracted
with the rule-based extractor. The extraction is compared with the expected answers:

- companies: an extracted company is right when its name is the expected one (accents,
  case, spacing and a final "." ignored); precision over the extracted companies, recall
  over the expected ones;
- CNPJ: share of the expected companies extracted with the expected CNPJ (compared after
  ``limpar_cnpj``);
- signatories: a signatory is right when its name is an expected one (accents and case
  ignored); precision and recall as for companies;
- signer -> company: share of the expected signatories extracted and linked to the
  expected company (by name or CNPJ);
- role and address: shares of the expected companies with the expected role and with the
  expected address words (shown for information; no target).

Then the full verification runs offline (``--provider local`` with the corpus registry
imported into a temporary SQLite snapshot) and its verdict is compared with the expected
one. Extraction scores depend only on the extractor; verdicts also on the checker and the
registry, so they are reported apart. Scores are given per set ("desenvolvimento": written
with the rules; "reserva", "reserva-2": written after them, to check that the rules are
general) and for all contracts together.
"""
from __future__ import annotations

import argparse
import contextlib
import io
import json
import os
import re
import runpy
import sys
import tempfile
from pathlib import Path
from typing import Any, Dict, List, Optional

RAIZ = Path(__file__).resolve().parents[1]
CORPUS = RAIZ / "examples" / "corpus"

from sorvane.contract.countries.br.cnpj import limpar_cnpj  # noqa: E402
from sorvane.contract.countries.br.keywords import normalizar_texto  # noqa: E402
from sorvane.contract.countries.br.local_extractor import extract  # noqa: E402
from sorvane.engine.pdf import read_pdf  # noqa: E402


def _nome(texto: Optional[str]) -> str:
    """Form in which names are compared: folded, one space, no final "."."""
    return " ".join(normalizar_texto(texto or "").split()).rstrip(".").strip()


def _palavras_endereco(texto: Optional[str]) -> set:
    return set(re.sub(r"[^\w]+", " ", normalizar_texto(texto or "")).split())


def contratos(corpus: Path) -> List[Path]:
    return sorted((corpus / "contratos").glob("*.txt"))


def texto_do_pdf(txt: Path, pasta: Path, render) -> str:
    pdf = render(txt.read_text(encoding="utf-8"), pasta / (txt.stem + ".pdf"))
    return "\n\n".join(p.text for p in read_pdf(pdf).pages)


def pontuar_extracao(esperado: Dict[str, Any], empresas: List[dict], assinaturas: List[dict]) -> Dict[str, Any]:
    """Counts of one contract (see the module documentation for what each one means)."""
    c = {"emp_esp": len(esperado["empresas"]), "emp_ext": len(empresas), "emp_ok": 0, "cnpj_ok": 0,
         "papel_ok": 0, "end_ok": 0, "sig_esp": len(esperado["signatarios"]), "sig_ext": len(assinaturas),
         "sig_ok": 0, "lig_ok": 0, "erros": []}
    usados = set()
    cnpj_da_empresa = {}
    for e in esperado["empresas"]:
        cnpj_da_empresa[_nome(e["razao_social"])] = limpar_cnpj(e["cnpj"])
        achada = next((i for i, x in enumerate(empresas) if i not in usados
                       and _nome(x["razao_social"]) == _nome(e["razao_social"])), None)
        exato = achada is not None
        if achada is None:  # the same company under a wrong name: CNPJ, role and address still count
            achada = next((i for i, x in enumerate(empresas) if i not in usados and x["cnpj"]
                           and limpar_cnpj(x["cnpj"]) == limpar_cnpj(e["cnpj"])), None)
        if achada is None:
            c["erros"].append(f"empresa não extraída: {e['razao_social']}")
            continue
        usados.add(achada)
        x = empresas[achada]
        if exato:
            c["emp_ok"] += 1
        else:
            c["erros"].append(f"nome: {x['razao_social']!r} em vez de {e['razao_social']!r}")
        if limpar_cnpj(x["cnpj"]) == limpar_cnpj(e["cnpj"]):
            c["cnpj_ok"] += 1
        else:
            c["erros"].append(f"CNPJ de {e['razao_social']}: {x['cnpj']!r} em vez de {e['cnpj']!r}")
        if _nome(x["papel_no_contrato"]) == _nome(e["papel"]):
            c["papel_ok"] += 1
        else:
            c["erros"].append(f"papel de {e['razao_social']}: {x['papel_no_contrato']!r} em vez de {e['papel']!r}")
        if _palavras_endereco(x["endereco"]) == _palavras_endereco(e["endereco"]):
            c["end_ok"] += 1
        else:
            c["erros"].append(f"endereço de {e['razao_social']}: {x['endereco']!r}")
    for i, x in enumerate(empresas):
        if i not in usados:
            c["erros"].append(f"empresa a mais: {x['razao_social']!r} ({x['cnpj']})")
    vistos = set()
    for s in esperado["signatarios"]:
        achado = next((i for i, a in enumerate(assinaturas) if i not in vistos
                       and _nome(a["nome_signatario"]) == _nome(s["nome"])), None)
        if achado is None:
            c["erros"].append(f"signatário não extraído: {s['nome']}")
            continue
        vistos.add(achado)
        c["sig_ok"] += 1
        a = assinaturas[achado]
        esperada = _nome(s["empresa"])
        if (_nome(a["empresa_representada"]) == esperada and esperada) or (
                a["cnpj_empresa"] and limpar_cnpj(a["cnpj_empresa"]) == cnpj_da_empresa.get(esperada)):
            c["lig_ok"] += 1
        else:
            c["erros"].append(f"{s['nome']} ligado a {a['empresa_representada']!r} em vez de {s['empresa']!r}")
    for i, a in enumerate(assinaturas):
        if i not in vistos:
            c["erros"].append(f"signatário a mais: {a['nome_signatario']!r} ({a['empresa_representada']})")
    return c


def _razao(a: int, b: int) -> Optional[float]:
    return a / b if b else None


def resumo(linhas: List[Dict[str, Any]]) -> Dict[str, Optional[float]]:
    soma = {k: sum(x[k] for x in linhas) for k in ("emp_esp", "emp_ext", "emp_ok", "cnpj_ok", "papel_ok", "end_ok",
                                                   "sig_esp", "sig_ext", "sig_ok", "lig_ok")}
    com_veredito = [x for x in linhas if x.get("veredito") is not None]
    return {
        "contratos": len(linhas),
        "empresas_precisao": _razao(soma["emp_ok"], soma["emp_ext"]),
        "empresas_cobertura": _razao(soma["emp_ok"], soma["emp_esp"]),
        "cnpj_certo": _razao(soma["cnpj_ok"], soma["emp_esp"]),
        "signatarios_precisao": _razao(soma["sig_ok"], soma["sig_ext"]),
        "signatarios_cobertura": _razao(soma["sig_ok"], soma["sig_esp"]),
        "signatario_empresa": _razao(soma["lig_ok"], soma["sig_esp"]),
        "papel_certo": _razao(soma["papel_ok"], soma["emp_esp"]),
        "endereco_certo": _razao(soma["end_ok"], soma["emp_esp"]),
        "vereditos_certos": _razao(sum(x["veredito"] == x["veredito_esperado"] for x in com_veredito),
                                   len(com_veredito)),
    }


@contextlib.contextmanager
def _ambiente(**valores: str):
    antigos = {k: os.environ.get(k) for k in valores}
    os.environ.update(valores)
    try:
        yield
    finally:
        for k, v in antigos.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v


def preparar_registro(corpus: Path, db: Path) -> List[str]:
    """Imports the corpus registry (registro/, one release); returns the import errors."""
    from sorvane.contract.countries.br.registry_import import importar

    r = importar(corpus / "registro", db, silencioso=True)
    return [f"registro: {e}" for e in r.erros]


def veredito(pdf: Path, db: Path) -> Dict[str, Any]:
    from sorvane.contract import ContractChecker

    with _ambiente(SORVANE_REGISTRY=str(db)):
        checker = ContractChecker(country="BR", provider="local", verbose=False)
        with contextlib.redirect_stdout(io.StringIO()):
            r = checker.verificar(str(pdf))
    return {"resultado": r["resultado_final"], "justificativa": r["justificativa"],
            "reprovados": r["campos_reprovados"], "pendentes": r["campos_pendentes"]}


def _fmt(v: Optional[float]) -> str:
    return "—" if v is None else f"{v:.3f}"


ROTULOS = [
    ("empresas_cobertura", "empresas: cobertura", ">= 0.97"),
    ("empresas_precisao", "empresas: precisão", ">= 0.98"),
    ("cnpj_certo", "CNPJ certo", ">= 0.97"),
    ("signatarios_cobertura", "signatários: cobertura", ">= 0.95"),
    ("signatarios_precisao", "signatários: precisão", ">= 0.95"),
    ("signatario_empresa", "signatário -> empresa certa", ">= 0.95"),
    ("papel_certo", "papel certo", ""),
    ("endereco_certo", "endereço certo", ""),
    ("vereditos_certos", "vereditos certos", ">= 0.9"),
]


def tabela(resumos: Dict[str, Dict[str, Optional[float]]]) -> str:
    nomes = list(resumos)
    out = ["| medida | alvo | " + " | ".join(f"{n} ({resumos[n]['contratos']})" for n in nomes) + " |",
           "|---|---|" + "---|" * len(nomes)]
    for chave, rotulo, alvo in ROTULOS:
        out.append(f"| {rotulo} | {alvo} | " + " | ".join(_fmt(resumos[n][chave]) for n in nomes) + " |")
    return "\n".join(out)


def main(argv: Optional[List[str]] = None) -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--corpus", type=Path, default=CORPUS, help="corpus folder (default: examples/corpus)")
    p.add_argument("--sem-veredito", action="store_true", help="extraction scores only, no verification")
    p.add_argument("--detalhes", action="store_true", help="print every difference, contract by contract")
    p.add_argument("--json", type=Path, help="write every count and score to this file")
    args = p.parse_args(argv)
    render = runpy.run_path(str(RAIZ / "examples" / "make_sample_pdf.py"))["render"]
    linhas: List[Dict[str, Any]] = []
    with tempfile.TemporaryDirectory(prefix="sorvane-corpus-") as tmp:
        pasta = Path(tmp)
        db = pasta / "registro.db"
        erros_registro = [] if args.sem_veredito else preparar_registro(args.corpus, db)
        for txt in contratos(args.corpus):
            esperado = json.loads(txt.with_suffix(".json").read_text(encoding="utf-8"))
            texto = texto_do_pdf(txt, pasta, render)
            c = pontuar_extracao(esperado, extract("empresas", texto)["empresas"],
                                 extract("assinaturas", texto)["assinaturas"])
            c.update(contrato=txt.stem, conjunto=esperado.get("conjunto", "desenvolvimento"),
                     veredito_esperado=esperado["veredito"], veredito=None)
            if not args.sem_veredito:
                v = veredito(pasta / (txt.stem + ".pdf"), db)
                c["veredito"] = v["resultado"]
                if v["resultado"] != esperado["veredito"]:
                    c["erros"].append(f"veredito {v['resultado']} em vez de {esperado['veredito']}: "
                                      f"{v['justificativa']}; reprovados {v['reprovados']}; pendentes {v['pendentes']}")
            linhas.append(c)
    resumos = {}
    for conjunto in sorted({x["conjunto"] for x in linhas}, key=lambda c: (c != "desenvolvimento", c)):
        resumos[conjunto] = resumo([x for x in linhas if x["conjunto"] == conjunto])
    resumos["todos"] = resumo(linhas)
    if args.detalhes:
        for x in linhas:
            if x["erros"]:
                print(f"{x['contrato']} ({x['conjunto']}):")
                for e in x["erros"]:
                    print("   ", e)
        print()
    for e in erros_registro:
        print("registro:", e)
    print(tabela(resumos))
    if args.json:
        args.json.write_text(json.dumps({"resumos": resumos, "contratos": linhas}, ensure_ascii=False, indent=1),
                             encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())
