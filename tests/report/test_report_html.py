"""HTML reports: escaping, the facts each report must carry, file names, and ``--html``."""
from __future__ import annotations

import base64
import copy
import hashlib
import json
import re
import sys
from html.parser import HTMLParser
from pathlib import Path

import pytest

from sorvane.contract import cli
from sorvane.contract.report_html import (INDEX_NAME, HtmlReports, _SORT_SCRIPT, first_failing_field, render_document,
                                          render_index, report_names)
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


def _evidence(qsa=None, empresa=("01.345.678/0001-01", "ALFA LTDA"), partes=None, regra="regra da verificação"):
    return {"regra": regra, "empresa": {"cnpj": empresa[0], "razao_social": empresa[1]} if empresa else None,
            "qsa": qsa, "partes": partes}


MARIANA = {"nome": "MARIANA COSTA RIBEIRO", "qualificacao": "Diretora", "nome_representante": None,
           "qualificacao_representante": None, "via": "socio"}
GAMA = {"nome": "GAMA PARTICIPAÇÕES LTDA", "qualificacao": "Sócio", "nome_representante": "PEDRO HENRIQUE GOMES",
        "qualificacao_representante": "Procurador", "via": "representante"}


@pytest.mark.parametrize("power, evidence, shown", [
    (True, _evidence(MARIANA, ("02.345.678/0001-02", "BETA S.A.")), "MARIANA COSTA RIBEIRO · Diretora (QSA de BETA S.A.)"),
    (True, _evidence(GAMA), "GAMA PARTICIPAÇÕES LTDA · Sócio, representado por PEDRO HENRIQUE GOMES · Procurador "
                            "(QSA de ALFA LTDA)"),
    (False, _evidence(None), "Nenhuma entrada confere · QSA: X, Y"),
    (False, None, "Nenhuma entrada confere · QSA: X, Y"),
    # power granted but the result does not say through whom: nothing is worked out again
    (True, None, "—"),
    (True, {"regra": 5, "qsa": "MARIANA", "empresa": [], "partes": {}}, "—"),
])
def test_the_qsa_entry_shown_is_the_one_the_checker_recorded(monkeypatch, power, evidence, shown):
    monkeypatch.setitem(sys.modules, "sorvane.contract.checker", None)  # the report never verifies
    alfa = company(1, "ALFA LTDA")
    res = result([], signatories=[signatory("Mariana Costa Ribeiro", alfa, power=power)])
    res["empresas"] = [alfa]
    if evidence is not None:
        res["assinaturas"][0]["campos"][0]["evidencia"] = evidence
    html = render_document(res, documento="c.pdf", sha256="0" * 64)
    entry = re.search(r'<dd class="qsa-entrada">(.*?)</dd>', html).group(1)
    assert re.sub(r"<[^>]+>", "", entry) == shown


@pytest.mark.parametrize("cadastro, registry, header", [
    ({"fonte": "Snapshot local: /d/registro.db", "data_referencia": "2026-11-12", "data_confirmada": True,
      "data_origem": "nomes dos arquivos"}, None,
     "Cadastro: Snapshot local: /d/registro.db · publicação de 2026-11-12 (fonte da data: nomes dos arquivos)"),
    ({"fonte": "Snapshot local: /d/registro.db", "data_referencia": "2026-11-12", "data_confirmada": False,
      "data_origem": "data dos arquivos"}, None,
     "Cadastro: Snapshot local: /d/registro.db · publicação de 2026-11-12 (fonte da data: data dos arquivos) "
     "data da publicação não confirmada"),
    # an older snapshot that does not say where its date came from
    ({"fonte": "Snapshot local: r.db", "data_referencia": "2026-11-12"}, None,
     "Cadastro: Snapshot local: r.db · publicação de 2026-11-12 data da publicação não confirmada"),
    ({"fonte": "Serviços web (BrasilAPI, ReceitaWS)", "data_referencia": None, "data_confirmada": False}, None,
     "Cadastro: Serviços web (BrasilAPI, ReceitaWS) · data da publicação não informada"),
    # a library caller's result, without ``cadastro``: the registry argument, its password hidden
    (None, "postgresql://sorvane:s3cr3t-pw@127.0.0.1:5432/cadastro",
     "Cadastro: Snapshot local: postgresql://sorvane:***@127.0.0.1:5432/cadastro · data da publicação não informada"),
    (None, None, "Cadastro: Serviços web da Receita Federal · consulta aos serviços na hora da verificação"),
])
def test_the_header_names_the_registry_and_its_release_date(cadastro, registry, header):
    res = result(["ALFA LTDA"])
    if cadastro is not None:
        res["cadastro"] = cadastro
    html = render_document(res, documento="c.pdf", sha256="0" * 64, registry=registry)
    shown = re.search(r'<p class="cadastro" id="cadastro">(.*?)</p>', html, re.S).group(1)
    assert " ".join(re.sub(r"<[^>]+>", " ", shown).split()) == header
    assert "s3cr3t-pw" not in html
    index = render_index([{"documento": "c.pdf", "arquivo": "c.html", "resultado": res}])
    if cadastro is not None:  # the batch index names the registry of its results
        assert header.split(" · ")[1].split(" (")[0] in " ".join(re.sub(r"<[^>]+>", " ", index).split())


def test_pages_coverage_origins_and_address_parts_are_shown():
    res = result(["ALFA LTDA"])
    res["metricas"]["ocr"] = {"paginas": [{"pagina": 1, "confianca": 91.4, "baixa_confianca": False},
                                          {"pagina": 2, "confianca": 41.0, "baixa_confianca": True}],
                              "confianca_media": 66.2, "limiar_confianca": 60}
    res["metricas"]["paginas_sem_texto"] = [{"pagina": 3, "motivo": "página em branco"}]
    res["cobertura"] = {"empresas_citadas": ["ALFA LTDA", "GAMA LTDA"], "empresas_verificadas": 1,
                        "assinaturas_citadas": ["Mariana"], "assinaturas_verificadas": 1,
                        "nao_verificadas": ["GAMA LTDA"]}
    res["empresas"][0]["origem"] = {"pagina": 2, "linha": 7, "texto": "ALFA LTDA, inscrita no CNPJ", "ocr": True,
                                    "confianca": 41.0}
    res["assinaturas"][0]["origem"] = {"pagina": 1, "linha": 30, "texto": "Mariana Costa Ribeiro"}
    res["empresas"][0]["campos"][3]["evidencia"] = _evidence(partes=[
        {"parte": "cep", "contrato": "01310-100", "receita": "01310100", "igual": True},
        {"parte": "numero", "contrato": "10", "receita": "12", "igual": False},
        {"parte": "bairro", "contrato": None, "receita": "CENTRO", "igual": None}], regra="endereço parte a parte")
    html = render_document(res, documento="c.pdf", sha256="0" * 64)
    text = lambda pattern, sep=" ": " ".join(re.sub(r"<[^>]+>", sep, re.search(pattern, html, re.S).group(1)).split())
    assert text(r'<dd id="leitura">(.*?)</dd>', "") == ("OCR em 2 página(s), confiança média 66% (limiar 60%): p. 1 91%; "
                                                    "p. 2 41%, abaixo do limiar")
    assert text(r'<dd id="sem-texto">(.*?)</dd>') == "p. 3 (página em branco)"
    assert text(r'<dd id="cobertura-empresas">(.*?)</dd>') == "1 verificada(s) de 2 citada(s)"
    assert text(r'<dd id="nao-verificadas">(.*?)</dd>') == "1 GAMA LTDA"
    origins = [" ".join(re.sub(r"<[^>]+>", " ", o).split()) for o in re.findall(r'<dd class="origem">(.*?)</dd>', html)]
    assert origins == ["página 2, linha 7 OCR, confiança 41% ALFA LTDA, inscrita no CNPJ",
                       "página 1, linha 30 Mariana Costa Ribeiro"]
    parts = re.findall(r'<tr class="st-(\w+)"><td>(\w+)</td>', re.search(r'class="partes-endereco">(.*?)</table>',
                                                                      html, re.S).group(1))
    assert parts == [("aprovado", "CEP"), ("pendente", "Número"), ("nao_verificado", "Bairro")]
    assert "Regra: endereço parte a parte · registro ALFA LTDA (01.345.678/0001-01)" in text(r'(<table id="campos">.*?</table>)')
    # none of it when the result does not carry it
    plain = render_document(result(["ALFA LTDA"]), documento="c.pdf", sha256="0" * 64)
    assert 'id="cobertura-empresas"' not in plain and 'class="partes-endereco"' not in plain
    assert re.search(r'<dd id="leitura">texto do PDF, sem OCR</dd>', plain)


def _with_fields(verdict, *statuses):
    res = result(["ALFA LTDA", "BETA S.A."], verdict=verdict)
    fields = [c for rec in res["empresas"] + res["assinaturas"] for c in rec["campos"]]
    for c in fields:
        c["status"] = "aprovado"
    for i, st in statuses:
        fields[i]["status"] = st
    return res


@pytest.mark.parametrize("res, first", [
    (_with_fields("REPROVADO", (3, "pendente"), (5, "reprovado"), (8, "reprovado")),
     "Situação Cadastral (BETA S.A.): Empresa BAIXADA"),
    (_with_fields("REPROVADO", (8, "reprovado")), "Poder de Assinatura (Mariana Costa Ribeiro): Signatário tem poder "
                                                  "(Sócio-Administrador)"),
    (_with_fields("PENDENTE", (3, "pendente"), (7, "pendente")), "Endereço (ALFA LTDA): Similaridade: 71%"),
    (_with_fields("APROVADO"), None),
    ({"resultado_final": "PENDENTE", "justificativa": "Documento ilegível: x", "empresas": [], "assinaturas": []}, None),
    ({"resultado_final": "REPROVADO", "empresas": [{"campos": [{"status": "reprovado", "campo": "CNPJ"}]}]}, "CNPJ"),
])
def test_the_first_failing_field_is_named_beside_the_verdict(res, first):
    assert first_failing_field(res) == first
    html = render_document(res, documento="c.pdf", sha256="0" * 64)
    shown = re.search(r'id="primeira-falha">(.*?)</p>', html, re.S)
    assert (" ".join(re.sub(r"<[^>]+>", "", shown.group(1)).split()).split(": ", 1)[1] if shown else None) == first
    index = render_index([{"documento": "c.pdf", "arquivo": "c.html", "resultado": res}])
    assert (first is None) == ('class="primeira-falha"' not in index)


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


def test_cli_names_the_first_failing_field_and_the_registry_release(sample, clean_env, tmp_path, capsys):
    out = tmp_path / "html"
    docs = [sample.pdf[v] for v in ("aprovado", "pendente", "reprovado")]
    base = [*map(str, docs), "--provider", "local", "--registry", str(sample.db)]
    assert cli.main([*base, "--html", str(out)]) == cli.EXIT_REPROVADO
    lines = {line.split()[0]: line for line in capsys.readouterr().out.splitlines() if ".pdf" in line}
    assert lines[str(docs[2])].endswith("1 campo(s) reprovado(s) — Poder de Assinatura (PAULO ROBERTO NUNES): "
                                        "Signatário NÃO encontrado no QSA")
    assert " — Endereço (ALFA TECNOLOGIA E SISTEMAS LTDA): Número difere: 900 × 123" in lines[str(docs[1])]
    assert lines[str(docs[0])].endswith("Todos os 10 campos verificados foram aprovados")

    # the sample release has no dated names: its date is the files' own, so it is not confirmed
    cli.main([*base, "--json"])
    cadastros = [r["cadastro"] for r in json.loads(capsys.readouterr().out)]
    assert cadastros == [{"fonte": f"Snapshot local: {sample.db}", "data_referencia": cadastros[0]["data_referencia"],
                          "data_confirmada": False, "data_origem": "data dos arquivos"}] * 3
    assert re.fullmatch(r"\d{4}-\d\d-\d\d", cadastros[0]["data_referencia"])
    for page in ("reprovado.html", INDEX_NAME):
        html = (out / page).read_text(encoding="utf-8")
        assert f"publicação de {cadastros[0]['data_referencia']}" in html
        assert "data da publicação não confirmada" in html
    assert "Signatário NÃO encontrado no QSA" in re.search(r'id="primeira-falha">(.*?)</p>',
                                                           (out / "reprovado.html").read_text(encoding="utf-8")).group(1)


def test_cli_registry_facts_never_show_a_password_nor_stop_the_run(capsys):
    """A PostgreSQL registry that stops answering between the check and the run: the run
    goes on, the date is unknown (so not confirmed), and the URL is shown masked."""
    facts = cli._registry_facts("postgresql://verificador:s3cr3t@127.0.0.1:1/cadastro")
    assert facts == {"fonte": "PostgreSQL: postgresql://verificador:***@127.0.0.1:1/cadastro",
                     "data_referencia": None, "data_confirmada": False}
    err = capsys.readouterr().err
    assert "data da publicação do cadastro não lida" in err and "s3cr3t" not in err
    assert cli._registry_facts(None)["data_referencia"] is None
