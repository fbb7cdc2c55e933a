"""Scores the offline extraction and the offline verdicts on contract corpora.

    python tools/score_corpus.py [--corpus DIR]... [--sem-veredito] [--detalhes] [--json OUT]

Two layouts of corpus are read (``--corpus`` may be given more than once; the default is
examples/corpus):

- one registry for all: DIR/contratos/*.txt, each with its expected answers in the .json of
  the same name (``veredito``, ``empresas``, ``signatarios`` with the ``empresa`` they sign
  for, ``conjunto``), and the registry in DIR/registro; rendered with
  examples/make_sample_pdf.py;
- one folder per contract: DIR/<id>/contrato.txt, DIR/<id>/expected.json
  (``veredito_esperado``; ``empresas`` with a ``chave``; ``signatarios`` with the keys of the
  ``empresas`` they sign for; ``signatarios_opcionais``, people who may or may not be taken
  as signing for themselves) and DIR/<id>/registro (that contract's registry in the Receita
  layout; DIR/registro, shared by the folders without their own); rendered with
  DIR/render.py when there is one, else with ``--render``. The set is the folder's name
  unless expected.json gives a ``conjunto``.

Every contract is rendered to PDF, read back through the PDF text layer the way the local
provider reads it, and extracted with the rule-based extractor. The extraction is compared
with the expected answers:

- companies: an extracted company is right when its name is the expected one (accents,
  case, spacing and a final "." ignored); precision over the extracted companies, recall
  over the expected ones;
- CNPJ: share of the expected companies extracted with the expected CNPJ (compared after
  ``limpar_cnpj``);
- signatories: a signatory is right when its name is an expected one (accents and case
  ignored); precision over the extracted signatory records (an optional one, extracted,
  counts neither way; a record of an expected person for a company he does not sign for
  counts as wrong), recall over the expected ones;
- signer -> company: share of the expected (signatory, company) pairs extracted with that
  link (by name or CNPJ);
- role and address: shares of the expected companies with the expected role and with the
  expected address words (shown for information; no target).

Then the full verification runs offline (``--provider local`` with the contract's registry
imported into a temporary SQLite snapshot) and its verdict is compared with the expected
one: right verdicts, and confusions (APROVADO or REPROVADO given where another verdict was
expected: a decision that is wrong, where a PENDENTE in place of a decision is only
unhelpful). Extraction scores depend only on the extractor; verdicts also on the checker
and the registry, so they are reported apart. Scores are given per set and for all
contracts together, with the mean extraction time per contract.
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
import time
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


def _render_de(script: Path):
    return runpy.run_path(str(script))["render"]


def carregar(corpus: Path, render_script: Optional[Path] = None) -> List[Dict[str, Any]]:
    """The contracts of a corpus, each as ``{"id", "conjunto", "texto", "esperado",
    "registro", "render"}`` with the expected answers in one form: ``veredito``,
    ``empresas`` (``razao_social``, ``cnpj``, ``papel``, ``endereco``), ``signatarios``
    (``nome`` and the legal names of the ``empresas`` signed for) and ``opcionais`` (names)."""
    if (corpus / "contratos").is_dir():
        render = _render_de(RAIZ / "examples" / "make_sample_pdf.py")
        saida = []
        for txt in contratos(corpus):
            e = json.loads(txt.with_suffix(".json").read_text(encoding="utf-8"))
            esperado = {"veredito": e["veredito"], "empresas": e["empresas"], "opcionais": [],
                        "signatarios": [{"nome": s["nome"], "empresas": [s["empresa"]]} for s in e["signatarios"]]}
            saida.append({"id": txt.stem, "conjunto": e.get("conjunto", "desenvolvimento"),
                          "texto": txt.read_text(encoding="utf-8"), "esperado": esperado,
                          "registro": corpus / "registro", "render": render})
        return saida
    pastas = sorted(p for p in corpus.iterdir() if (p / "expected.json").is_file() and (p / "contrato.txt").is_file())
    if not pastas:
        raise SystemExit(f"{corpus}: nenhum contrato (nem contratos/*.txt nem */contrato.txt com expected.json)")
    script = corpus / "render.py"
    if not script.is_file():
        script = render_script or RAIZ / "examples" / "make_sample_pdf.py"
    render = _render_de(script)
    saida = []
    for pasta in pastas:
        e = json.loads((pasta / "expected.json").read_text(encoding="utf-8"))
        nome_da_chave = {x["chave"]: x["razao_social"] for x in e["empresas"]}
        esperado = {
            "veredito": e["veredito_esperado"],
            "empresas": [{"razao_social": x["razao_social"], "cnpj": x["cnpj"], "papel": x.get("papel"),
                          "endereco": x.get("endereco")} for x in e["empresas"]],
            "signatarios": [{"nome": s["nome"], "empresas": [nome_da_chave[k] for k in s["empresas"]]}
                            for s in e["signatarios"]],
            "opcionais": [s["nome"] if isinstance(s, dict) else s for s in e.get("signatarios_opcionais", [])],
        }
        saida.append({"id": pasta.name, "conjunto": e.get("conjunto", corpus.name),
                      "texto": (pasta / "contrato.txt").read_text(encoding="utf-8"), "esperado": esperado,
                      "registro": pasta / "registro" if (pasta / "registro").is_dir() else corpus / "registro",
                      "render": render})
    return saida


def texto_do_pdf(texto: str, pdf: Path, render) -> str:
    render(texto, pdf)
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
    # One person may sign for several companies (one record per company, or one record):
    # every record of an expected name is right, and each (person, company) pair is a link.
    c["lig_esp"] = sum(len(s["empresas"]) for s in esperado["signatarios"])
    opcionais = {_nome(n) for n in esperado.get("opcionais", [])}
    certos = set()
    for s in esperado["signatarios"]:
        dele = [i for i, a in enumerate(assinaturas) if _nome(a["nome_signatario"]) == _nome(s["nome"])]
        if not dele:
            c["erros"].append(f"signatário não extraído: {s['nome']}")
            continue
        c["sig_ok"] += 1

        def liga(i: int, empresa: str) -> bool:
            esperada = _nome(empresa)
            a = assinaturas[i]
            return bool((_nome(a["empresa_representada"]) == esperada and esperada) or (
                a["cnpj_empresa"] and limpar_cnpj(a["cnpj_empresa"]) == cnpj_da_empresa.get(esperada)))

        for empresa in s["empresas"]:
            if any(liga(i, empresa) for i in dele):
                c["lig_ok"] += 1
            else:
                c["erros"].append(f"{s['nome']} ligado a {[assinaturas[i]['empresa_representada'] for i in dele]!r}"
                                  f" em vez de {empresa!r}")
        # a record of the right person for a company he does not sign for is a wrong record
        for i in dele:
            a = assinaturas[i]
            if (a["empresa_representada"] or a["cnpj_empresa"]) and not any(liga(i, e) for e in s["empresas"]):
                c["erros"].append(f"registro a mais: {s['nome']} por {a['empresa_representada']!r}")
            else:
                certos.add(i)
    c["sig_ext"] = 0
    for i, a in enumerate(assinaturas):
        if i in certos:
            c["sig_ext"] += 1
        elif _nome(a["nome_signatario"]) not in opcionais:
            c["sig_ext"] += 1
            c["erros"].append(f"signatário a mais: {a['nome_signatario']!r} ({a['empresa_representada']})")
    # Precision counts records; a person extracted twice (once per company) is right twice.
    c["sig_ok_reg"] = len(certos)
    return c


def _razao(a: int, b: int) -> Optional[float]:
    return a / b if b else None


def resumo(linhas: List[Dict[str, Any]]) -> Dict[str, Optional[float]]:
    soma = {k: sum(x[k] for x in linhas) for k in ("emp_esp", "emp_ext", "emp_ok", "cnpj_ok", "papel_ok", "end_ok",
                                                   "sig_esp", "sig_ext", "sig_ok", "sig_ok_reg", "lig_ok",
                                                   "lig_esp")}
    com_veredito = [x for x in linhas if x.get("veredito") is not None]
    tempos = [x["ms_extracao"] for x in linhas if x.get("ms_extracao") is not None]
    return {
        "contratos": len(linhas),
        "empresas_precisao": _razao(soma["emp_ok"], soma["emp_ext"]),
        "empresas_cobertura": _razao(soma["emp_ok"], soma["emp_esp"]),
        "cnpj_certo": _razao(soma["cnpj_ok"], soma["emp_esp"]),
        "signatarios_precisao": _razao(soma["sig_ok_reg"], soma["sig_ext"]),
        "signatarios_cobertura": _razao(soma["sig_ok"], soma["sig_esp"]),
        "signatario_empresa": _razao(soma["lig_ok"], soma["lig_esp"]),
        "papel_certo": _razao(soma["papel_ok"], soma["emp_esp"]),
        "endereco_certo": _razao(soma["end_ok"], soma["emp_esp"]),
        "vereditos_certos": _razao(sum(x["veredito"] == x["veredito_esperado"] for x in com_veredito),
                                   len(com_veredito)),
        "vereditos_n": len(com_veredito),
        "vereditos_acertos": sum(x["veredito"] == x["veredito_esperado"] for x in com_veredito),
        "confusoes": sum(x["veredito"] in ("APROVADO", "REPROVADO") and x["veredito"] != x["veredito_esperado"]
                         for x in com_veredito),
        "ms_extracao": sum(tempos) / len(tempos) if tempos else None,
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


def preparar_registro(corpus: Path, db: Path, registro: Optional[Path] = None) -> List[str]:
    """Imports a registry folder (default: the corpus's registro/, one release) into ``db``;
    returns the import errors."""
    from sorvane.contract.countries.br.registry_import import importar

    r = importar(registro or corpus / "registro", db, silencioso=True)
    return [f"registro: {e}" for e in r.erros]


def veredito(pdf: Path, db: Path) -> Dict[str, Any]:
    from sorvane.contract import ContractChecker

    with _ambiente(SORVANE_REGISTRY=str(db)):
        checker = ContractChecker(country="BR", provider="local", verbose=False)
        with contextlib.redirect_stdout(io.StringIO()):
            try:
                r = checker.verificar(str(pdf))
            except Exception as exc:   # one contract's failure is a result of the run, not its end
                return {"resultado": "ERRO", "justificativa": f"{type(exc).__name__}: {exc}", "reprovados": [],
                        "pendentes": []}
    return {"resultado": r["resultado_final"], "justificativa": r["justificativa"],
            "reprovados": r["campos_reprovados"], "pendentes": r["campos_pendentes"]}


def _fmt(v: Optional[float]) -> str:
    return "—" if v is None else f"{v:.3f}"


ROTULOS = [
    ("empresas_cobertura", "empresas: cobertura", ">= 0.97"),
    ("empresas_precisao", "empresas: precisão", ">= 0.99"),
    ("cnpj_certo", "CNPJ certo", ">= 0.97"),
    ("signatarios_cobertura", "signatários: cobertura", ">= 0.95"),
    ("signatarios_precisao", "signatários: precisão", ">= 0.98"),
    ("signatario_empresa", "signatário -> empresa certa", ">= 0.95"),
    ("papel_certo", "papel certo", ""),
    ("endereco_certo", "endereço certo", ""),
    ("vereditos_certos", "vereditos certos", ">= 0.9"),
]


def tabela(resumos: Dict[str, Dict[str, Any]]) -> str:
    nomes = list(resumos)
    out = ["| medida | alvo | " + " | ".join(f"{n} ({resumos[n]['contratos']})" for n in nomes) + " |",
           "|---|---|" + "---|" * len(nomes)]
    for chave, rotulo, alvo in ROTULOS:
        out.append(f"| {rotulo} | {alvo} | " + " | ".join(_fmt(resumos[n][chave]) for n in nomes) + " |")
    if any(r["vereditos_n"] for r in resumos.values()):
        out.append("| vereditos certos / contratos | | " + " | ".join(
            f"{r['vereditos_acertos']}/{r['vereditos_n']}" for r in resumos.values()) + " |")
        out.append("| confusões (APROVADO/REPROVADO errado) | 0 | " + " | ".join(
            str(r["confusoes"]) for r in resumos.values()) + " |")
    out.append("| extração, ms por contrato | < 5 | " + " | ".join(
        "—" if r["ms_extracao"] is None else f"{r['ms_extracao']:.1f}" for r in resumos.values()) + " |")
    return "\n".join(out)


def _extrair(texto: str):
    inicio = time.perf_counter()
    empresas = extract("empresas", texto)["empresas"]
    assinaturas = extract("assinaturas", texto)["assinaturas"]
    return empresas, assinaturas, (time.perf_counter() - inicio) * 1000


def main(argv: Optional[List[str]] = None) -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--corpus", type=Path, action="append",
                   help="corpus folder, may be repeated (default: examples/corpus)")
    p.add_argument("--render", type=Path,
                   help="renderer (a script with render(text, pdf)) for a per-folder corpus without its own render.py")
    p.add_argument("--sem-veredito", action="store_true", help="extraction scores only, no verification")
    p.add_argument("--detalhes", action="store_true", help="print every difference, contract by contract")
    p.add_argument("--json", type=Path, help="write every count and score to this file")
    args = p.parse_args(argv)
    todos = [c for corpus in (args.corpus or [CORPUS]) for c in carregar(corpus, args.render)]
    linhas: List[Dict[str, Any]] = []
    erros_registro: List[str] = []
    with tempfile.TemporaryDirectory(prefix="sorvane-corpus-") as tmp:
        pasta = Path(tmp)
        bancos: Dict[Path, Path] = {}
        for n, contrato in enumerate(todos):
            esperado = contrato["esperado"]
            pdf = pasta / f"{n:03d}-{contrato['id']}.pdf"
            texto = texto_do_pdf(contrato["texto"], pdf, contrato["render"])
            empresas, assinaturas, ms = _extrair(texto)
            c = pontuar_extracao(esperado, empresas, assinaturas)
            c.update(contrato=contrato["id"], conjunto=contrato["conjunto"],
                     veredito_esperado=esperado["veredito"], veredito=None, ms_extracao=ms)
            if not args.sem_veredito:
                db = bancos.get(contrato["registro"])
                if db is None:
                    db = bancos[contrato["registro"]] = pasta / f"registro-{len(bancos)}.db"
                    erros_registro += preparar_registro(contrato["registro"].parent, db, contrato["registro"])
                v = veredito(pdf, db)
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
