"""HTML reports: escaping, the facts each report must carry, file names, and ``--html``."""
from __future__ import annotations

import base64
import copy
import hashlib
import re
from html.parser import HTMLParser
from pathlib import Path

import pytest

from sorvane.contract import cli
from sorvane.contract.report_html import (INDEX_NAME, HtmlReports, _SORT_SCRIPT, render_document, render_index,
                                          report_names)
from support.results import company, result, signatory

PAYLOAD = "<script>alert(1)</script>\"'><img src=x onerror=alert(2)>&amp;"


class _Page(HTMLParser):
    """Tags, attributes and decoded text of a page."""

    def __init__(self, html: str) -> None:
        super().__init__(convert_charrefs=True)
        self.tags: list[tuple[str, dict]] = []
        self.text: list[str] = []
        self.scripts: list[str] = []
        self._in_script = False
        self.feed(html)
        self.close()

    def handle_starttag(self, tag, attrs):
        self.tags.append((tag, dict(attrs)))
        self._in_script = tag == "script"

    def handle_endtag(self, tag):
        self._in_script = False

    def handle_data(self, data):
        (self.scripts if self._in_script else self.text).append(data)


def _poison(value, payload=PAYLOAD):
    """Every text of a result replaced by the payload (keys and numbers kept)."""
    if isinstance(value, dict):
        return {k: _poison(v, payload) for k, v in value.items()}
    if isinstance(value, list):
        return [_poison(v, payload) for v in value]
    return payload if isinstance(value, str) else value


def _assert_inert(page: _Page, scripts: int) -> None:
    names = [t for t, _ in page.tags]
    assert not {"img", "link", "iframe", "object", "embed"} & set(names)
    assert names.count("script") == scripts
    for tag, attrs in page.tags:
        assert not [a for a in attrs if a.startswith("on")], (tag, attrs)
        for a in ("href", "src"):
            assert not str(attrs.get(a, "")).strip().lower().startswith(("javascript:", "data:", "http")), attrs


def test_every_outside_text_is_shown_as_text_never_markup(tmp_path):
    """Texts from the contract, the registry and the provider, in text and attribute contexts."""
    doc = tmp_path / f"{PAYLOAD.replace('/', '_')}.pdf"
    doc.write_bytes(b"%PDF-1.4\n")
    poisoned = _poison(result(["ALFA LTDA", "BETA S.A."]))
    poisoned["empresas"][0]["fonte"] = PAYLOAD
    poisoned["empresas"][0]["data_referencia"] = PAYLOAD
    html = render_document(poisoned, documento=doc, provider=PAYLOAD, model=PAYLOAD, registry=PAYLOAD)
    page = _Page(html)
    _assert_inert(page, scripts=0)
    text = "".join(page.text)
    # company names, field values, QSA, signatory, contract data, source, provider, file name
    assert text.count(PAYLOAD) >= 20
    assert "<script>alert(1)</script>" not in html and "<img" not in html

    index = render_index([{"documento": str(doc), "arquivo": PAYLOAD, "resultado": poisoned,
                           "verificado_em": PAYLOAD}])
    page = _Page(index)
    _assert_inert(page, scripts=1)
    assert page.scripts == [_SORT_SCRIPT]
    assert "".join(page.text).count(PAYLOAD) >= 3
    links = [a["href"] for t, a in page.tags if t == "a"]
    assert links and all(h.startswith("./") and "<" not in h and '"' not in h for h in links)


def test_policy_blocks_scripts_in_reports_and_allows_only_its_own_in_the_index():
    policy = re.compile(r'http-equiv="Content-Security-Policy" content="([^"]+)"')
    report = policy.search(render_document(result(["ALFA LTDA"]), documento="x.pdf", sha256="0" * 64))
    assert report and "default-src 'none'" in report.group(1) and "script-src" not in report.group(1)
    index = policy.search(render_index([{"documento": "x.pdf", "arquivo": "x.html", "resultado": result(["A"])}]))
    digest = hashlib.sha256(_SORT_SCRIPT.encode()).digest()
    assert f"script-src 'sha256-{base64.b64encode(digest).decode()}'" in index.group(1)


def test_a_report_carries_the_evidence_of_the_verification(tmp_path):
    pdf = tmp_path / "contrato.pdf"
    pdf.write_bytes(b"%PDF-1.4 sample bytes")
    html = render_document(result(["ALFA LTDA", "BETA S.A."]), documento=pdf, provider="openai", model="gpt-4o",
                           versao="9.9.9")
    text = "".join(_Page(html).text)
    for expected in ("REPROVADO", "1 campo(s) reprovado(s)", "contrato.pdf", hashlib.sha256(pdf.read_bytes()).hexdigest(),
                     "9.9.9", "openai", "gpt-4o", "12.345", "US$ 0,5000", "3,1 s",
                     "Similaridade: 71%", "Empresa com situação: BAIXADA", "GAMA PARTICIPAÇÕES LTDA",
                     "Tipo de contrato"):
        assert expected in text, expected
    # the contract value beside the registry value, in the field's row with its status
    row = re.search(r'<tr class="st-pendente"><td>Endereço</td><td>ALFA LTDA</td><td>Rua 1, nº 10</td>'
                    r'<td>RUA 1 12 CENTRO</td><td>Similaridade: 71%</td>', html)
    assert row


@pytest.mark.parametrize("extra, registry, shown", [
    ({"fonte": "Snapshot Receita Federal", "data_referencia": "2026-11-12"}, "/r.db",
     "Snapshot Receita Federal, publicação de 2026-11-12"),
    ({"fonte": "Snapshot Receita Federal"}, "/r.db", "Snapshot Receita Federal (data de publicação não informada)"),
    ({"fonte": "BrasilAPI"}, None, "BrasilAPI (serviço web)"),
    ({}, None, "Serviço web (BrasilAPI ou ReceitaWS)"),
    ({}, "/r.db", "Snapshot local do cadastro (data de publicação não informada)"),
    ({"cnpj_encontrado": False, "fonte": None}, None, "Não encontrada no cadastro"),
])
def test_each_company_names_where_its_registry_data_came_from(extra, registry, shown):
    res = result(["ALFA LTDA"])
    res["empresas"][0].update(extra)
    html = render_document(res, documento="c.pdf", sha256="0" * 64, registry=registry)
    assert re.search(r'<dd class="fonte">([^<]*)</dd>', html).group(1) == shown


def test_the_matching_qsa_entry_is_the_one_the_power_came_from():
    alfa, beta = company(1, "ALFA LTDA"), company(2, "BETA S.A.")
    beta["socios"] = [dict(beta["socios"][0], qualificacao="Diretora")]
    res = result([], signatories=[
        signatory("Mariana Costa Ribeiro", beta, qualification="Diretora"),   # also in ALFA's QSA
        signatory("Pedro Henrique Gomes", alfa, qualification="Procurador"),  # representative of a partner
        signatory("Paulo Nunes", alfa, power=False),
    ])
    res["empresas"] = [alfa, beta]
    html = render_document(res, documento="c.pdf", sha256="0" * 64)
    entries = [re.sub(r"<[^>]+>", "", e) for e in re.findall(r'<dd class="qsa-entrada">(.*?)</dd>', html)]
    assert entries[0] == "MARIANA COSTA RIBEIRO · Diretora (QSA de BETA S.A.)"
    assert entries[1] == ("GAMA PARTICIPAÇÕES LTDA · Sócio, representado por PEDRO HENRIQUE GOMES · Procurador "
                          "(QSA de ALFA LTDA)")
    assert entries[2] == "Nenhuma entrada confere · QSA: X, Y"


@pytest.mark.parametrize("odd", [
    {},
    {"resultado_final": "PENDENTE", "justificativa": "Sorvane não disponível. Instale com: pip install sorvane",
     "campos_aprovados": [], "campos_reprovados": [], "campos_pendentes": ["Extração de dados não disponível"],
     "empresas": [], "assinaturas": []},
    {"resultado_final": None, "empresas": [None, "x", {"campos": None, "socios": None}],
     "assinaturas": [{"nome_signatario": None, "campos": [None], "tem_poder_assinatura": True}],
     "dados_contrato": None, "metricas": {"tokens": None, "custo_usd": "?", "tempo_segundos": None}},
    {"empresas": [{"cnpj_encontrado": True, "socios": [{"nome": 7}, None]}],
     "assinaturas": [{"nome_signatario": "Ana", "tem_poder_assinatura": True, "cnpj_empresa": 5}]},
])
def test_partial_or_odd_results_still_render(odd):
    """Results of a failed verification, or with missing and mistyped parts, make a page, not a crash."""
    html = render_document(odd, documento="x.pdf", sha256=None)
    assert '<div class="selo" id="resultado">PENDENTE</div>' in html
    assert render_index([{"documento": "x.pdf", "arquivo": None, "resultado": odd}]).count("<tr") == 2


@pytest.mark.parametrize("docs, names", [
    (["a/contrato.pdf", "b/contrato.pdf", "c/CONTRATO.PDF"], ["contrato.html", "contrato-2.html", "CONTRATO-3.html"]),
    (["lote/index.pdf", "index-2.pdf"], ["index-2.html", "index-2-2.html"]),
    (["javascript:alert(1).pdf", '"><b>.pdf', ".pdf", "../../x/..pdf"],
     ["javascript_alert_1.html", "b.html", "pdf.html", "documento.html"]),
    (["Relatório de ação.pdf"], ["Relatório_de_ação.html"]),
])
def test_report_names_are_safe_and_distinct(docs, names):
    assert list(report_names(docs).values()) == names


def test_a_report_that_cannot_be_written_is_told_and_listed(tmp_path, capsys):
    docs = [tmp_path / "a.pdf", tmp_path / "b.pdf"]
    out = tmp_path / "html"
    reports = HtmlReports(out, docs, provider="local")
    (out / "a.html").mkdir()  # the report's place is taken: the write fails
    assert reports.add(docs[0], result(["ALFA LTDA"])) is None
    assert reports.add(docs[1], result(["BETA S.A."])) == out / "b.html"
    index = reports.finish().read_text(encoding="utf-8")
    assert len(reports.erros) == 1 and "a.pdf" in reports.erros[0]
    assert "relatório HTML não gravado (a.pdf)" in capsys.readouterr().err
    assert "(relatório não gravado)" in index and 'href="./b.html"' in index
    assert not [p for p in out.iterdir() if p.name.endswith(".tmp")]


def test_index_counts_verdicts_and_ranks_reasons():
    rejected = result(["ALFA LTDA", "BETA S.A."])
    pending = copy.deepcopy(result(["ALFA LTDA"]))
    pending["empresas"][0]["campos"][1].update(status="aprovado")
    pending["resultado_final"] = "PENDENTE"
    broken = {"resultado_final": "PENDENTE", "justificativa": "Erro na verificação: timeout", "empresas": []}
    entries = [{"documento": f"d{i}.pdf", "arquivo": f"d{i}.html", "resultado": r}
               for i, r in enumerate([rejected, rejected, pending, broken, {"resultado_final": "APROVADO"}])]
    html = render_index(entries)
    bars = dict(re.findall(r'data-veredito="(\w+)" data-n="(\d+)"', html))
    assert bars == {"APROVADO": "1", "PENDENTE": "2", "REPROVADO": "2"}
    assert "Tokens: 37.035 · Custo total: US$ 1,5000" in html  # documents without metrics add nothing
    heights = dict(re.findall(r'class="barra-(\w+)" x="\d+" y="\d+" width="\d+" height="(\d+)"', html))
    assert int(heights["pendente"]) == int(heights["reprovado"]) == 2 * int(heights["aprovado"]) > 0
    reasons = {v: " ".join(re.sub(r"<[^>]+>", "", m).split())
               for v, m in re.findall(r'<ol class="motivos" id="motivos-(\w+)">(.*?)</ol>', html, re.S)}
    assert reasons["reprovado"].startswith("Situação Cadastral: Empresa BAIXADA · 2 documento(s)")
    assert "Endereço · 1 documento(s)" in reasons["pendente"]
    assert "Erro na verificação: timeout · 1 documento(s)" in reasons["pendente"]


def test_cli_writes_a_report_per_document_and_an_index(sample, clean_env, tmp_path, capsys):
    out = tmp_path / "relatorios"
    docs = [sample.pdf[v] for v in ("aprovado", "pendente", "reprovado")]
    status = cli.main([*map(str, docs), "--provider", "local", "--registry", str(sample.db), "--html", str(out),
                       "--quiet"])
    assert status == cli.EXIT_REPROVADO
    assert sorted(p.name for p in out.iterdir()) == ["aprovado.html", INDEX_NAME, "pendente.html", "reprovado.html"]
    for verdict in ("aprovado", "pendente", "reprovado"):
        page = (out / f"{verdict}.html").read_text(encoding="utf-8")
        assert f'<div class="selo" id="resultado">{verdict.upper()}</div>' in page
        assert hashlib.sha256(sample.pdf[verdict].read_bytes()).hexdigest() in page
        assert "local (extrator por regras, offline)" in page and "Snapshot local:" in page
    index = (out / INDEX_NAME).read_text(encoding="utf-8")
    links = re.findall(r'href="\./([^"]+)"', index)
    assert links == ["aprovado.html", "pendente.html", "reprovado.html"]


def test_cli_single_document_and_unusable_folder(sample, clean_env, tmp_path, capsys):
    out = tmp_path / "um"
    assert cli.main([str(sample.pdf["aprovado"]), "--provider", "local", "--registry", str(sample.db),
                     "--html", str(out), "--quiet"]) == cli.EXIT_OK
    assert [p.name for p in out.iterdir()] == ["aprovado.html"]
    blocker = tmp_path / "arquivo"
    blocker.write_text("x")
    capsys.readouterr()
    assert cli.main([str(sample.pdf["aprovado"]), "--provider", "local", "--registry", str(sample.db),
                     "--html", str(blocker / "sub")]) == cli.EXIT_USAGE
    assert "não foi possível criar a pasta" in capsys.readouterr().err


def test_cli_exit_status_says_when_a_report_was_not_written(sample, clean_env, tmp_path, capsys):
    out = tmp_path / "html"
    (out / "aprovado.html").mkdir(parents=True)
    status = cli.main([str(sample.pdf["aprovado"]), "--provider", "local", "--registry", str(sample.db),
                       "--html", str(out), "--quiet"])
    assert status == cli.EXIT_USAGE
    assert "relatório HTML não gravado" in capsys.readouterr().err
