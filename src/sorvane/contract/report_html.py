"""Relatórios HTML da verificação: um arquivo autocontido por documento e um índice por lote.

Cada relatório é um só arquivo HTML, sem busca na rede e sem script para ser lido
(CSS embutido, uma política de conteúdo que bloqueia scripts e recursos externos), que
imprime em A4 com uma página por empresa. O índice de um lote (``index.html``) traz a
tabela-resumo ordenável (o único script, embutido e autorizado pelo seu hash), as
contagens por veredito num gráfico SVG embutido, os motivos mais frequentes de PENDENTE e
REPROVADO e os links para o relatório de cada documento.

Os modelos Jinja2 ficam em ``sorvane/contract/templates``; todo valor vindo do contrato,
do cadastro ou do provider passa pelo escape automático do Jinja2.
"""
from __future__ import annotations

import base64
import hashlib
import os
import re
import sys
import tempfile
import threading
import unicodedata
from collections import Counter
from dataclasses import dataclass
from datetime import datetime
from pathlib import Path
from typing import Any, Dict, Iterable, List, Mapping, Optional, Sequence, TextIO, Tuple

__all__ = [
    "INDEX_NAME",
    "HtmlReports",
    "render_document",
    "render_index",
    "report_names",
    "sha256_file",
]

#: Nome do índice de um lote, na pasta dos relatórios.
INDEX_NAME = "index.html"

VERDICTS = ("APROVADO", "PENDENTE", "REPROVADO")
_STATUS = {
    "aprovado": ("Aprovado", "✓"),
    "reprovado": ("Reprovado", "✗"),
    "pendente": ("Pendente", "!"),
    "nao_verificado": ("Não verificado", "–"),
}
# Labels of the general contract data the extraction asks for.
_LABELS = {"tipo_contrato": "Tipo de contrato", "objeto": "Objeto", "data": "Data", "vigencia": "Vigência",
           "valor": "Valor", "foro": "Foro"}
# Address parts as the checker names them in a field's evidence.
_PARTS = {"cep": "CEP", "numero": "Número", "logradouro": "Logradouro", "complemento": "Complemento",
          "bairro": "Bairro", "municipio": "Município", "uf": "UF"}
NOT_CONFIRMED = "data da publicação não confirmada"
_MAX_REASONS = 5
_MAX_STEM = 100
_CHUNK = 1 << 20

_env_lock = threading.Lock()
_env: Any = None


def _environment() -> Any:
    """The Jinja2 environment: templates from the package, escaping on for everything."""
    global _env
    with _env_lock:
        if _env is None:
            import jinja2

            env = jinja2.Environment(
                loader=jinja2.PackageLoader("sorvane.contract", "templates"),
                autoescape=True,
                undefined=jinja2.StrictUndefined,
                trim_blocks=True,
                lstrip_blocks=True,
            )
            env.filters["mostrar"] = _shown
            _env = env
        return _env


def _shown(value: Any) -> str:
    """Text of a value for display; a missing or empty value shows as a dash."""
    if value is None:
        return "—"
    text = str(value)
    return text if text.strip() else "—"


def _dict(value: Any) -> Dict[str, Any]:
    return value if isinstance(value, dict) else {}


def _list(value: Any) -> List[Any]:
    return list(value) if isinstance(value, (list, tuple)) else []


def _int(value: Any) -> Optional[int]:
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return None
    return int(value)


def _thousands(n: int) -> str:
    return f"{n:,}".replace(",", ".")


def _decimal(x: Any, places: int) -> Optional[str]:
    if isinstance(x, bool) or not isinstance(x, (int, float)):
        return None
    return f"{x:,.{places}f}".replace(",", "_").replace(".", ",").replace("_", ".")


def sha256_file(path: "str | os.PathLike[str]") -> Optional[str]:
    """SHA-256 (hexadecimal) do arquivo, lido em blocos; ``None`` quando não pode ser lido."""
    h = hashlib.sha256()
    try:
        with open(path, "rb") as fh:
            while True:
                block = fh.read(_CHUNK)
                if not block:
                    break
                h.update(block)
    except OSError:
        return None
    return h.hexdigest()


def _package_version() -> str:
    try:
        from importlib.metadata import PackageNotFoundError, version
    except ImportError:  # pragma: no cover
        return "desconhecida"
    try:
        return version("sorvane")
    except PackageNotFoundError:
        return "desconhecida"


# --- Evidence carried by the result ---------------------------------------------------


def _evidence(campo: Mapping[str, Any]) -> Optional[Dict[str, Any]]:
    """What decided a field, as the checker recorded it; ``None`` when the result has none.

    The report only shows what the verification wrote down: with no evidence it shows
    nothing rather than working the rule out again.
    """
    ev = campo.get("evidencia")
    if not isinstance(ev, dict):
        return None
    emp = _dict(ev.get("empresa"))
    qsa = ev.get("qsa")
    qsa = {k: _text(_dict(qsa).get(k)) for k in ("nome", "qualificacao", "nome_representante",
                                                  "qualificacao_representante", "via")} if isinstance(qsa, dict) else None
    partes = []
    for parte in _list(ev.get("partes")):
        parte = _dict(parte)
        if not parte:
            continue
        igual = parte.get("igual")
        partes.append({
            "parte": _PARTS.get(parte.get("parte"), _text(parte.get("parte")) or "—"),
            "contrato": _text(parte.get("contrato")),
            "receita": _text(parte.get("receita")),
            "igual": igual if isinstance(igual, bool) else None,
        })
    empresa = None
    if emp and (_text(emp.get("cnpj")) or _text(emp.get("razao_social"))):
        empresa = {"cnpj": _text(emp.get("cnpj")), "razao_social": _text(emp.get("razao_social"))}
    return {"regra": _text(ev.get("regra")), "empresa": empresa, "qsa": qsa, "partes": partes}


def _text(value: Any) -> Optional[str]:
    """A text value, or ``None`` for anything else (numbers included: these keys are texts)."""
    return value if isinstance(value, str) and value.strip() else None


def _origin(record: Mapping[str, Any]) -> Optional[Dict[str, Any]]:
    """Where in the document a company or signatory was read: page, line, text, OCR confidence."""
    o = record.get("origem")
    if not isinstance(o, dict):
        return None
    pagina, linha = _int(o.get("pagina")), _int(o.get("linha"))
    if pagina is None or pagina < 1:
        return None
    confianca = o.get("confianca")
    return {
        "pagina": pagina,
        "linha": linha if linha is not None and linha >= 1 else None,
        "texto": _text(o.get("texto")),
        "ocr": o.get("ocr") is True,
        "confianca": _decimal(confianca, 0) if _number(confianca) else None,
    }


def _number(value: Any) -> bool:
    return isinstance(value, (int, float)) and not isinstance(value, bool) and value == value


# --- View of one verification result ---------------------------------------------------


def _field_view(campo: Any, dono: Any) -> Dict[str, Any]:
    c = _dict(campo)
    status = str(c.get("status") or "")
    palavra, simbolo = _STATUS.get(status, (status or "desconhecido", "?"))
    return {
        "dono": dono,
        "campo": c.get("campo"),
        "status": status if status in _STATUS else "desconhecido",
        "status_texto": palavra,
        "simbolo": simbolo,
        "valor_contrato": c.get("valor_contrato"),
        "valor_receita": c.get("valor_receita"),
        "mensagem": c.get("mensagem"),
        "evidencia": _evidence(c),
    }


def _first_field(campos: Iterable[Dict[str, Any]], nome: str) -> Optional[Dict[str, Any]]:
    return next((c for c in campos if c["campo"] == nome), None)


def _source(emp: Mapping[str, Any], registry: Optional[str]) -> Dict[str, Any]:
    """Where a company's registry data came from, as told by its record, else by the run."""
    fonte = emp.get("fonte")
    data = emp.get("data_referencia")
    if not emp.get("cnpj_encontrado"):
        return {"texto": "Não encontrada no cadastro", "data": None, "snapshot": False}
    if isinstance(fonte, str) and fonte:
        snapshot = "snapshot" in fonte.lower() or registry is not None
        return {"texto": fonte if snapshot else f"{fonte} (serviço web)",
                "data": data if isinstance(data, str) and data else None, "snapshot": snapshot}
    if registry is not None:
        return {"texto": "Snapshot local do cadastro", "data": None, "snapshot": True}
    return {"texto": "Serviço web (BrasilAPI ou ReceitaWS)", "data": None, "snapshot": False}


def _company_view(emp: Dict[str, Any], registry: Optional[str]) -> Dict[str, Any]:
    nome = emp.get("razao_social_receita") or emp.get("razao_social_contrato") or emp.get("cnpj") or "Empresa sem nome"
    campos = [_field_view(c, nome) for c in _list(emp.get("campos"))]
    situacao = _first_field(campos, "Situação Cadastral")
    endereco = _first_field(campos, "Endereço")
    socios = []
    for s in _list(emp.get("socios")):
        s = _dict(s)
        socios.append({k: s.get(k) for k in ("nome", "qualificacao", "data_entrada", "nome_representante",
                                              "qualificacao_representante")})
    return {
        "nome": nome,
        "cnpj": emp.get("cnpj"),
        "papel": emp.get("papel_no_contrato"),
        "razao_social_contrato": emp.get("razao_social_contrato"),
        "razao_social_receita": emp.get("razao_social_receita"),
        "encontrada": bool(emp.get("cnpj_encontrado")),
        "por_nome": bool(emp.get("cnpj_buscado_por_nome")),
        "ativa": bool(emp.get("empresa_ativa")),
        "situacao": situacao["valor_receita"] if situacao else None,
        "situacao_status": situacao["status"] if situacao else "desconhecido",
        "endereco_contrato": endereco["valor_contrato"] if endereco else None,
        "endereco_receita": endereco["valor_receita"] if endereco else None,
        "similaridade": endereco["mensagem"] if endereco else None,
        "endereco_status": endereco["status"] if endereco else "desconhecido",
        "fonte": _source(emp, registry),
        "origem": _origin(emp),
        "partes_endereco": (endereco["evidencia"] or {}).get("partes") if endereco and endereco["evidencia"] else [],
        "socios": socios,
        "problemas": [p for p in _list(emp.get("problemas"))],
        "campos": campos,
    }


def _signatory_view(ass: Dict[str, Any]) -> Dict[str, Any]:
    nome = ass.get("nome_signatario")
    campos = [_field_view(c, nome) for c in _list(ass.get("campos"))]
    poder = _first_field(campos, "Poder de Assinatura") or (campos[0] if campos else None)
    evidencia = poder["evidencia"] if poder else None
    return {
        "nome": nome,
        "cargo": ass.get("cargo"),
        "empresa": ass.get("empresa_representada"),
        "cnpj": ass.get("cnpj_empresa"),
        "tipo": ass.get("tipo_assinatura"),
        "tem_poder": bool(ass.get("tem_poder_assinatura")),
        "qualificacao": ass.get("qualificacao_qsa"),
        "poder": poder,
        "origem": _origin(ass),
        # The partner entry that gave (or would have given) power, as the checker found it.
        "qsa": evidencia["qsa"] if evidencia and evidencia["qsa"] and evidencia["qsa"]["nome"] else None,
        "qsa_empresa": evidencia["empresa"] if evidencia else None,
        "problemas": [p for p in _list(ass.get("problemas"))],
        "campos": campos,
    }


def _verdict(result: Mapping[str, Any]) -> str:
    v = result.get("resultado_final")
    return v if v in VERDICTS else "PENDENTE"


def _metrics(result: Mapping[str, Any]) -> Dict[str, Optional[str]]:
    m = _dict(result.get("metricas"))
    tokens = _int(m.get("tokens"))
    custo = _decimal(m.get("custo_usd"), 4)
    tempo = _decimal(m.get("tempo_segundos"), 1)
    return {
        "tokens": _thousands(tokens) if tokens is not None else None,
        "custo": f"US$ {custo}" if custo is not None else None,
        "tempo": f"{tempo} s" if tempo is not None else None,
    }


def _counts(result: Mapping[str, Any]) -> Dict[str, int]:
    out = {}
    for key, lista in (("aprovados", "campos_aprovados"), ("reprovados", "campos_reprovados"),
                       ("pendentes", "campos_pendentes")):
        n = _int(result.get("total_" + key))
        out[key] = n if n is not None else len(_list(result.get(lista)))
    return out


def _failing(result: Mapping[str, Any]) -> Optional[Dict[str, Any]]:
    """The first field that kept the document from APROVADO: the first rejected field of a
    REPROVADO document, the first pending one of a PENDENTE document, in report order
    (companies, then signatories)."""
    wanted = {"REPROVADO": "reprovado", "PENDENTE": "pendente"}.get(_verdict(result))
    if wanted is None:
        return None
    for key, owner_keys in (("empresas", ("razao_social_receita", "razao_social_contrato", "cnpj")),
                            ("assinaturas", ("nome_signatario",))):
        for rec in _list(result.get(key)):
            rec = _dict(rec)
            for c in _list(rec.get("campos")):
                c = _dict(c)
                if c.get("status") == wanted:
                    dono = next((rec[k] for k in owner_keys if isinstance(rec.get(k), str) and rec[k].strip()), None)
                    return {"campo": _shown(c.get("campo")), "dono": dono, "mensagem": _text(c.get("mensagem")),
                            "status": wanted}
    return None


def first_failing_field(result: Mapping[str, Any]) -> Optional[str]:
    """O primeiro campo que impediu o APROVADO, em texto: "Campo (dono): mensagem".

    Num resultado REPROVADO, o primeiro campo reprovado; num PENDENTE, o primeiro pendente
    (empresas antes de signatários); ``None`` quando não há (APROVADO, ou um documento que
    não chegou a ter campos verificados).
    """
    f = _failing(result) if isinstance(result, Mapping) else None
    if f is None:
        return None
    text = f["campo"] + (f" ({f['dono']})" if f["dono"] else "")
    return text + (f": {f['mensagem']}" if f["mensagem"] else "")


def _mask_registry(registry: str) -> str:
    """The registry as shown: a PostgreSQL URL without its password."""
    from sorvane.contract.countries.br import registry_pg

    return registry_pg.mascarar_url(registry) if registry_pg.e_url(registry) else registry


def _registry_view(result: Mapping[str, Any], registry: Optional[str]) -> Dict[str, Any]:
    """The registry the run consulted and its release date, from the result's ``cadastro``
    (set by the command line); without it, from the ``registry`` argument."""
    cad = result.get("cadastro")
    if isinstance(cad, dict):
        data = _text(cad.get("data_referencia"))
        return {"fonte": _text(cad.get("fonte")) or "—", "data": data, "origem": _text(cad.get("data_origem")),
                "confirmada": data is not None and cad.get("data_confirmada") is True}
    fonte = ("Snapshot local: " + _mask_registry(registry)) if registry else "Serviços web da Receita Federal"
    return {"fonte": fonte, "data": None, "origem": None, "confirmada": False, "snapshot": bool(registry)}


def _ocr_view(result: Mapping[str, Any]) -> Dict[str, Any]:
    """Pages read by OCR with their confidence, and the pages that gave no text at all."""
    m = _dict(result.get("metricas"))
    ocr = _dict(m.get("ocr"))
    limiar = ocr.get("limiar_confianca") if _number(ocr.get("limiar_confianca")) else None
    paginas = []
    for pg in _list(ocr.get("paginas")):
        pg = _dict(pg)
        n = _int(pg.get("pagina"))
        if n is None:
            continue
        conf = pg.get("confianca")
        paginas.append({"pagina": n, "confianca": _decimal(conf, 0) if _number(conf) else None,
                        "baixa": pg.get("baixa_confianca") is True})
    sem_texto = []
    for pg in _list(m.get("paginas_sem_texto")):
        pg = _dict(pg)
        n = _int(pg.get("pagina"))
        if n is not None:
            sem_texto.append({"pagina": n, "motivo": _text(pg.get("motivo"))})
    media = ocr.get("confianca_media")
    return {"paginas": paginas, "media": _decimal(media, 0) if _number(media) else None,
            "limiar": _decimal(limiar, 0) if limiar is not None else None, "sem_texto": sem_texto}


def _coverage(result: Mapping[str, Any]) -> Optional[Dict[str, Any]]:
    """Parties and signatures named in the text against those verified; ``None`` when the
    result does not say."""
    c = result.get("cobertura")
    if not isinstance(c, dict):
        return None
    empresas = [x for x in _list(c.get("empresas_citadas")) if isinstance(x, str)]
    assinaturas = [x for x in _list(c.get("assinaturas_citadas")) if isinstance(x, str)]
    faltam = [x for x in _list(c.get("nao_verificadas")) if isinstance(x, str) and x.strip()]
    ev, av = _int(c.get("empresas_verificadas")), _int(c.get("assinaturas_verificadas"))
    return {"empresas_citadas": len(empresas), "empresas_verificadas": ev if ev is not None else 0,
            "assinaturas_citadas": len(assinaturas), "assinaturas_verificadas": av if av is not None else 0,
            "nao_verificadas": faltam}


def _css_string(text: str) -> str:
    """A CSS string literal of any text: every character but ASCII letters and digits as a
    hexadecimal escape, so nothing in it can end the string or the style sheet."""
    out = []
    for ch in text:
        if ch.isascii() and ch.isalnum():
            out.append(ch)
        else:
            out.append(f"\\{ord(ch):06x}")
    return '"' + "".join(out) + '"'


def _when(moment: Optional[datetime]) -> str:
    moment = moment or datetime.now().astimezone()
    if moment.tzinfo is None:
        moment = moment.astimezone()
    return moment.strftime("%Y-%m-%d %H:%M:%S %z").rstrip()


def _provider_text(provider: Optional[str], model: Optional[str]) -> Tuple[str, str]:
    if provider == "local":
        return "local (extrator por regras, offline)", "—"
    return _shown(provider), _shown(model)


def render_document(
    result: Mapping[str, Any],
    *,
    documento: "str | os.PathLike[str]",
    sha256: Optional[str] = None,
    verificado_em: Optional[datetime] = None,
    provider: Optional[str] = None,
    model: Optional[str] = None,
    registry: Optional[str] = None,
    versao: Optional[str] = None,
) -> str:
    """HTML autocontido do resultado de uma verificação (o dict de ``verificar``).

    ``documento`` é o PDF verificado; ``sha256`` o seu hash (calculado do arquivo quando
    omitido); ``registry`` o snapshot local usado, ou ``None`` para os serviços web (só
    quando o resultado não traz o seu ``cadastro``). O relatório mostra o que o resultado
    traz; não refaz nenhuma verificação.
    """
    if not isinstance(result, Mapping):
        raise TypeError(f"resultado deve ser um dict, não {type(result).__name__}")
    path = Path(documento)
    if sha256 is None:
        sha256 = sha256_file(path)
    from markupsafe import Markup

    empresas = [_dict(e) for e in _list(result.get("empresas"))]
    assinaturas = [_dict(a) for a in _list(result.get("assinaturas"))]
    companies = [_company_view(e, registry) for e in empresas]
    signatories = [_signatory_view(a) for a in assinaturas]
    fields = [c for e in companies for c in e["campos"]] + [c for a in signatories for c in a["campos"]]
    prov, mod = _provider_text(provider, model)
    dados = [(_LABELS.get(k) or str(k).replace("_", " ").capitalize(), v)
             for k, v in _dict(result.get("dados_contrato")).items()
             if v is not None and not isinstance(v, (dict, list))]
    return _environment().get_template("documento.html").render(
        resultado=_verdict(result),
        justificativa=result.get("justificativa"),
        contagens=_counts(result),
        campos=fields,
        empresas=companies,
        assinaturas=signatories,
        dados_contrato=dados,
        documento=path.name,
        caminho=str(path),
        sha256=sha256,
        verificado_em=_when(verificado_em),
        versao=versao or _package_version(),
        provider=prov,
        modelo=mod,
        cadastro=_registry_view(result, registry),
        metricas=_metrics(result),
        ocr=_ocr_view(result),
        cobertura=_coverage(result),
        falha=_failing(result),
        cabecalho_impresso=Markup(_css_string(f"{_verdict(result)} · {path.name}")),  # safe: all escaped
    )


# --- Batch index ----------------------------------------------------------------------


def _reasons(result: Mapping[str, Any]) -> List[str]:
    """Why a document was not approved: its rejected (or pending) fields, else its justification."""
    verdict = _verdict(result)
    wanted = "reprovado" if verdict == "REPROVADO" else "pendente"
    found: List[str] = []
    for rec in _list(result.get("empresas")) + _list(result.get("assinaturas")):
        for c in _list(_dict(rec).get("campos")):
            c = _dict(c)
            if c.get("status") != wanted:
                continue
            # A rejected field's message is a fixed text ("Empresa BAIXADA"); a pending one
            # may carry figures ("Similaridade: 43%"), so only its field name counts.
            reason = f"{_shown(c.get('campo'))}: {_shown(c.get('mensagem'))}" if wanted == "reprovado" \
                else _shown(c.get("campo"))
            if reason not in found:
                found.append(reason)
    if not found:
        found.append(_shown(result.get("justificativa")))
    return found


@dataclass
class _Entry:
    documento: str
    arquivo: Optional[str]
    resultado: Dict[str, Any]
    verificado_em: str


def _chart(counts: Mapping[str, int]) -> Dict[str, Any]:
    """Bars of the verdict counts, in SVG user units (the template draws them)."""
    top = max(counts.values(), default=0) or 1
    width, bar_w, gap, base, height = 360, 80, 40, 170, 140
    bars = []
    for i, v in enumerate(VERDICTS):
        h = round(height * counts.get(v, 0) / top)
        x = 30 + i * (bar_w + gap)
        bars.append({"veredito": v, "n": counts.get(v, 0), "x": x, "y": base - h, "w": bar_w, "h": h,
                     "cx": x + bar_w // 2})
    return {"largura": width + 30, "altura": base + 30, "base": base, "barras": bars}


_SORT_SCRIPT = """
(function () {
  var table = document.getElementById("resumo");
  if (!table) return;
  var body = table.tBodies[0];
  var heads = table.tHead.rows[0].cells;
  function key(row, col, numeric) {
    var cell = row.cells[col];
    var v = cell.getAttribute("data-ordem");
    if (v === null) v = cell.textContent.trim();
    return numeric ? parseFloat(v) || 0 : v.toLocaleLowerCase("pt-BR");
  }
  Array.prototype.forEach.call(heads, function (th, col) {
    var button = th.querySelector("button");
    if (!button) return;
    button.addEventListener("click", function () {
      var numeric = th.getAttribute("data-tipo") === "numero";
      var asc = th.getAttribute("aria-sort") !== "ascending";
      Array.prototype.forEach.call(heads, function (h) { h.removeAttribute("aria-sort"); });
      th.setAttribute("aria-sort", asc ? "ascending" : "descending");
      var rows = Array.prototype.slice.call(body.rows);
      rows.sort(function (a, b) {
        var x = key(a, col, numeric), y = key(b, col, numeric);
        var c = numeric ? x - y : x.localeCompare(y, "pt-BR");
        if (c === 0) c = a.getAttribute("data-pos") - b.getAttribute("data-pos");
        return asc ? c : -c;
      });
      rows.forEach(function (r) { body.appendChild(r); });
    });
  });
})();
""".strip()


def render_index(entries: Sequence[Mapping[str, Any]], *, gerado_em: Optional[datetime] = None,
                 versao: Optional[str] = None) -> str:
    """HTML do índice de um lote.

    Cada entrada: ``documento`` (caminho do PDF), ``arquivo`` (nome do relatório na mesma
    pasta, ou ``None`` quando não foi gravado), ``resultado`` (o dict de ``verificar``) e,
    opcionalmente, ``verificado_em`` (texto).
    """
    from markupsafe import Markup

    rows = []
    counts: Counter = Counter()
    reasons: Dict[str, Counter] = {"PENDENTE": Counter(), "REPROVADO": Counter()}
    for pos, e in enumerate(entries):
        result = _dict(e.get("resultado"))
        verdict = _verdict(result)
        counts[verdict] += 1
        if verdict in reasons:
            reasons[verdict].update(_reasons(result))
        m = _dict(result.get("metricas"))
        tokens = _int(m.get("tokens"))
        custo = m.get("custo_usd") if isinstance(m.get("custo_usd"), (int, float)) else None
        rows.append({
            "pos": pos,
            "documento": str(e.get("documento")),
            "arquivo": e.get("arquivo"),
            "resultado": verdict,
            "ordem_resultado": VERDICTS.index(verdict),
            "justificativa": result.get("justificativa"),
            "falha": first_failing_field(result),
            "faltam": len((_coverage(result) or {}).get("nao_verificadas", [])),
            "contagens": _counts(result),
            "tokens": tokens,
            "tokens_texto": _thousands(tokens) if tokens is not None else None,
            "custo": custo,
            "custo_texto": _metrics(result)["custo"],
            "verificado_em": e.get("verificado_em"),
        })
    total = sum(counts.values())
    cadastros: List[Dict[str, Any]] = []
    for e in entries:
        view = _registry_view(_dict(e.get("resultado")), None) if isinstance(_dict(e.get("resultado")).get("cadastro"), dict) else None
        if view is not None and view not in cadastros:
            cadastros.append(view)
    tokens = [r["tokens"] for r in rows if r["tokens"] is not None]
    custos = [r["custo"] for r in rows if r["custo"] is not None]
    script = _SORT_SCRIPT
    digest = base64.b64encode(hashlib.sha256(script.encode("utf-8")).digest()).decode("ascii")
    return _environment().get_template("indice.html").render(
        linhas=rows,
        total=total,
        cadastros=cadastros,
        cabecalho_impresso=Markup(_css_string(f"Lote de {total} documento(s)")),  # safe: all escaped
        tokens_total=_thousands(sum(tokens)) if tokens else None,
        custo_total=f"US$ {_decimal(sum(custos), 4)}" if custos else None,
        contagens={v: counts.get(v, 0) for v in VERDICTS},
        grafico=_chart(counts),
        motivos={v: reasons[v].most_common(_MAX_REASONS) for v in ("REPROVADO", "PENDENTE")},
        script=script,
        script_hash=f"sha256-{digest}",
        gerado_em=_when(gerado_em),
        versao=versao or _package_version(),
    )


# --- Writing the files ----------------------------------------------------------------


def _stem(path: "str | os.PathLike[str]") -> str:
    """A file-name stem safe on every system: letters, digits, '.', '-' and '_' only."""
    stem = unicodedata.normalize("NFC", Path(path).stem)
    stem = re.sub(r"[^\w.-]+", "_", stem, flags=re.UNICODE).strip("._-")
    return stem[:_MAX_STEM] or "documento"


def report_names(documentos: Iterable["str | os.PathLike[str]"]) -> Dict[str, str]:
    """Nome do relatório de cada documento (chave: ``str`` do caminho), sem colisões.

    Nomes iguais (sem distinguir maiúsculas) levam "-2", "-3"... na ordem dada, e nenhum
    relatório se chama como o índice.
    """
    taken = {Path(INDEX_NAME).stem.lower()}
    names: Dict[str, str] = {}
    for doc in documentos:
        key = str(doc)
        if key in names:
            continue
        base = _stem(doc)
        candidate, n = base, 1
        while candidate.lower() in taken:
            n += 1
            candidate = f"{base}-{n}"
        taken.add(candidate.lower())
        names[key] = candidate + ".html"
    return names


def _write(path: Path, text: str) -> None:
    """Writes the whole file or nothing: a temporary file beside it, then a rename."""
    fd, tmp = tempfile.mkstemp(prefix="." + path.name + ".", suffix=".tmp", dir=path.parent)
    try:
        with os.fdopen(fd, "w", encoding="utf-8", newline="\n") as fh:
            fh.write(text)
        os.chmod(tmp, 0o644)
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


class HtmlReports:
    """Relatórios HTML de uma execução: ``add`` a cada documento concluído, ``finish`` no fim.

    ``cadastro`` (fonte e data da publicação do cadastro consultado) vale para os
    resultados que não trazem o seu.

    A pasta é criada na construção (``OSError`` quando não pode ser). Uma falha ao gravar
    um relatório não interrompe o lote: é avisada em ``stream`` e guardada em ``erros``.
    O índice é gravado por ``finish`` quando a execução tem mais de um documento.
    """

    def __init__(
        self,
        pasta: "str | os.PathLike[str]",
        documentos: Sequence["str | os.PathLike[str]"],
        *,
        provider: Optional[str] = None,
        model: Optional[str] = None,
        registry: Optional[str] = None,
        cadastro: Optional[Mapping[str, Any]] = None,
        stream: Optional[TextIO] = None,
    ) -> None:
        self.pasta = Path(pasta)
        self.pasta.mkdir(parents=True, exist_ok=True)
        self._ordem = [str(d) for d in documentos]
        self._nomes = report_names(self._ordem)
        self._provider, self._model, self._registry = provider, model, registry
        self._cadastro = dict(cadastro) if cadastro is not None else None
        self._stream = stream
        self._lock = threading.Lock()
        self._feitos: Dict[str, _Entry] = {}
        self.erros: List[str] = []

    def _fail(self, what: str, exc: BaseException) -> None:
        reason = getattr(exc, "strerror", None) or (str(exc) if isinstance(exc, OSError) else f"{type(exc).__name__}: {exc}")
        msg = f"relatório HTML não gravado ({what}): {' '.join(reason.split())[:300]}"
        self.erros.append(msg)
        stream = self._stream if self._stream is not None else sys.stderr
        print(f"sorvane-verificar: erro: {msg}", file=stream, flush=True)

    def add(self, documento: "str | os.PathLike[str]", resultado: Mapping[str, Any]) -> Optional[Path]:
        """Grava o relatório de um documento verificado; devolve o caminho, ou ``None`` se falhou."""
        key = str(documento)
        moment = datetime.now().astimezone()
        if self._cadastro is not None and not isinstance(resultado.get("cadastro"), dict):
            resultado = {**resultado, "cadastro": self._cadastro}
        with self._lock:
            if key not in self._nomes:
                self._ordem.append(key)
                self._nomes = report_names(self._ordem)
            target = self.pasta / self._nomes[key]
        try:
            html = render_document(resultado, documento=documento, verificado_em=moment, provider=self._provider,
                                   model=self._model, registry=self._registry)
            _write(target, html)
        except Exception as exc:  # a report that cannot be made must not end the batch: it is told
            with self._lock:
                self._feitos[key] = _Entry(key, None, dict(resultado), _when(moment))
                self._fail(Path(documento).name, exc)
            return None
        with self._lock:
            self._feitos[key] = _Entry(key, target.name, dict(resultado), _when(moment))
        return target

    def finish(self) -> Optional[Path]:
        """Grava ``index.html`` quando houve mais de um documento; devolve o caminho."""
        with self._lock:
            if len(self._ordem) < 2:
                return None
            entries = [
                {"documento": e.documento, "arquivo": e.arquivo, "resultado": e.resultado,
                 "verificado_em": e.verificado_em}
                for e in (self._feitos.get(k) for k in self._ordem) if e is not None
            ]
        target = self.pasta / INDEX_NAME
        try:
            _write(target, render_index(entries))
        except Exception as exc:
            with self._lock:
                self._fail(INDEX_NAME, exc)
            return None
        return target
