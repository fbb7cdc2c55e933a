"""The persistent cache of the online registry answers: one request per company, time to
live, sharing between processes, what is never kept, a damaged file, turning it off."""
import json
import logging
import os
import shutil
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

from sorvane.contract.countries.br import cnpj, registry_cache
from sorvane.contract.countries.br.adapter import BrazilAdapter
from sorvane.exceptions import RegistryUnavailableError
from support.registry_web import BRASIL, RECEITA, company, serve, services, valid_cnpj  # noqa: F401



def asked(srv):
    return sorted(r.path for r in srv.requests)


def test_batch_of_100_contracts_naming_10_companies_makes_10_lookups(services, tmp_path, monkeypatch, capsys):
    """The command line on 100 contracts, in four worker processes: each company reaches
    the web services once, whatever contract and process asks for it first."""
    import runpy

    from sorvane.contract import cli
    from support.cli import SAMPLE_TEXT

    for name in ("OPENAI_API_KEY", "AZURE_API_KEY", "SORVANE_REGISTRY"):
        monkeypatch.delenv(name, raising=False)
    # The worker processes are new interpreters: they take the services' local URLs from
    # a sitecustomize of the test's own.
    site = tmp_path / "site"
    site.mkdir()
    (site / "sitecustomize.py").write_text(
        "from sorvane.contract.countries.br import cnpj\n"
        f"cnpj.BRASIL_API_URL = {cnpj.BRASIL_API_URL!r}\n"
        f"cnpj.RECEITA_WS_URL = {cnpj.RECEITA_WS_URL!r}\n"
    )
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join(filter(None, [str(site), os.environ.get("PYTHONPATH")])))
    render = runpy.run_path(str(Path(__file__).resolve().parents[2] / "examples" / "make_sample_pdf.py"))["render"]
    serve(services, *range(10))
    folder = tmp_path / "lote"
    folder.mkdir()
    for n in range(10):  # contract n names companies n and n + 3
        text = (SAMPLE_TEXT.replace("12.345.678/0001-95", cnpj.formatar_cnpj(valid_cnpj(n)))
                .replace("98.765.432/0001-98", cnpj.formatar_cnpj(valid_cnpj((n + 3) % 10))))
        render(text, tmp_path / f"modelo{n}.pdf")
    for n in range(100):
        shutil.copy(tmp_path / f"modelo{n % 10}.pdf", folder / f"contrato{n:03d}.pdf")

    cli.main([str(folder), "--provider", "local", "--workers", "4", "--quiet",
              "--cache", str(tmp_path / "consultas.db"), "--output", str(tmp_path / "saida.jsonl")])

    capsys.readouterr()
    rows = [json.loads(line) for line in (tmp_path / "saida.jsonl").read_text().splitlines()]
    assert len(rows) == 100
    assert asked(services) == sorted(BRASIL + valid_cnpj(i) for i in range(10))


def test_processes_asking_for_one_company_at_once_make_one_request(services, tmp_path):
    """The cache file's flight lock: processes of one host missing the same company at the
    same moment ask the service once; the others read its answer from the cache."""
    key = valid_cnpj(4)
    services.route("GET", BRASIL + key, body=company(4), delay=2.0)
    script = (
        "import sys\n"
        "from sorvane.contract.countries.br import cnpj\n"
        "from sorvane.contract.countries.br.adapter import BrazilAdapter\n"
        "cnpj.BRASIL_API_URL, cnpj.RECEITA_WS_URL = sys.argv[1], sys.argv[2]\n"
        "r = BrazilAdapter(cache=sys.argv[3]).lookup_company(sys.argv[4])\n"
        "print(r['razao_social'])\n"
    )
    procs = [subprocess.Popen([sys.executable, "-c", script, cnpj.BRASIL_API_URL, cnpj.RECEITA_WS_URL,
                               str(tmp_path / "consultas.db"), key], stdout=subprocess.PIPE, text=True)
             for _ in range(4)]
    outs = [p.communicate(timeout=60)[0].strip() for p in procs]
    assert outs == ["EMPRESA 4 COMERCIO LTDA"] * 4
    assert asked(services) == [BRASIL + key]


def test_concurrent_lookups_share_one_request_and_its_failure(services):
    """Single flight within a process, also with the cache off: eight threads, one request
    per service; a failure reaches every thread as a failure, not as "not found"."""
    ok, down = valid_cnpj(1), valid_cnpj(2)
    services.route("GET", BRASIL + ok, body=company(1), delay=0.3)
    services.route("GET", BRASIL + down, status=503, delay=0.3)
    services.route("GET", RECEITA + down, status=503)
    adapter = BrazilAdapter(cache=False)
    results: dict = {}

    def ask(key, n):
        try:
            results[key, n] = adapter.lookup_company(key)
        except Exception as exc:
            results[key, n] = exc

    threads = [threading.Thread(target=ask, args=(key, n)) for key in (ok, down) for n in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(10)

    assert asked(services) == sorted([BRASIL + ok, BRASIL + down, RECEITA + down])
    records = [results[ok, n] for n in range(8)]
    assert all(r == records[0] and r["razao_social"] == "EMPRESA 1 COMERCIO LTDA" for r in records)
    assert len({id(r) for r in records}) == 8  # each caller owns its record
    assert all(isinstance(results[down, n], RegistryUnavailableError) for n in range(8))


def test_time_to_live(services, tmp_path):
    serve(services, 1)
    adapter = BrazilAdapter(cache=tmp_path / "c.db", cache_ttl=0.5)
    first = adapter.lookup_company(cnpj.formatar_cnpj(valid_cnpj(1)))
    assert BrazilAdapter(cache=tmp_path / "c.db", cache_ttl=0.5).lookup_company(valid_cnpj(1)) == first
    assert len(services.requests) == 1  # masked or not, the same key
    time.sleep(0.6)
    assert adapter.lookup_company(valid_cnpj(1)) == first
    assert len(services.requests) == 2


@pytest.mark.parametrize("brasil, receita, outcome", [
    (404, 404, None),  # "not found" is asked again next time
    (503, 503, RegistryUnavailableError),  # a failure is never kept
])
def test_only_found_companies_are_kept(services, tmp_path, brasil, receita, outcome):
    key = valid_cnpj(4)
    services.route("GET", BRASIL + key, status=brasil)
    services.route("GET", RECEITA + key, status=receita)
    adapter = BrazilAdapter(cache=tmp_path / "c.db")
    for _ in range(2):
        if outcome is None:
            assert adapter.lookup_company(key) is None
        else:
            with pytest.raises(outcome):
                adapter.lookup_company(key)
    assert len(services.requests) == 4
    serve(services, 4)
    assert adapter.lookup_company(key)["razao_social"] == "EMPRESA 4 COMERCIO LTDA"
    assert adapter.lookup_company(key)["razao_social"] == "EMPRESA 4 COMERCIO LTDA"
    assert len(services.requests) == 5


@pytest.mark.parametrize("how", ["setting", "environment"])
def test_cache_off(services, tmp_path, monkeypatch, how):
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path))
    if how == "setting":
        monkeypatch.delenv("SORVANE_CACHE")
        adapter = BrazilAdapter(cache=False)
    else:
        adapter = BrazilAdapter()
    serve(services, 1)
    for _ in range(3):
        assert adapter.lookup_company(valid_cnpj(1))
    assert len(services.requests) == 3
    assert not (tmp_path / "sorvane").exists()


def test_default_file_under_the_user_cache_folder(services, tmp_path, monkeypatch):
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path))
    monkeypatch.delenv("SORVANE_CACHE")
    serve(services, 1)
    BrazilAdapter().lookup_company(valid_cnpj(1))
    BrazilAdapter().lookup_company(valid_cnpj(1))
    db = tmp_path / "sorvane" / "consultas.db"
    assert len(services.requests) == 1 and db.is_file()
    assert db.stat().st_mode & 0o077 == 0  # company data: the owner's only


def test_damaged_file_is_set_aside_and_rebuilt(services, tmp_path, caplog):
    db = tmp_path / "c.db"
    db.write_bytes(b"this is not a database" * 200)
    serve(services, 1)
    adapter = BrazilAdapter(cache=db)
    with caplog.at_level(logging.WARNING):
        assert adapter.lookup_company(valid_cnpj(1))
    assert "damaged" in caplog.text
    assert (tmp_path / "c.db.danificado").read_bytes().startswith(b"this is not")
    assert BrazilAdapter(cache=db).lookup_company(valid_cnpj(1))
    assert len(services.requests) == 1


def test_a_full_disk_is_one_warning_not_one_per_lookup(services, tmp_path, caplog, monkeypatch):
    """The cache file cannot grow (SQLite's "database or disk is full"): every lookup still
    reaches the services and answers, and the cause is logged once."""
    opened = registry_cache.SqliteCache._open

    def full(self):
        conn = opened(self)
        pages = conn.execute("PRAGMA page_count").fetchone()[0]
        conn.execute(f"PRAGMA max_page_count = {pages}")
        return conn

    monkeypatch.setattr(registry_cache.SqliteCache, "_open", full)
    serve(services, *range(20))
    adapter = BrazilAdapter(cache=tmp_path / "c.db")
    with caplog.at_level(logging.WARNING, logger=registry_cache.__name__):
        for i in range(20):
            assert adapter.lookup_company(valid_cnpj(i))["cnpj"]
    assert len(services.requests) == 20
    warnings = [r.getMessage() for r in caplog.records if r.levelno >= logging.WARNING]
    assert len(warnings) == 1 and "full" in warnings[0], warnings


_CHILD = """
import json, sys
from sorvane.contract.countries.br import cnpj
from sorvane.contract.countries.br.adapter import BrazilAdapter
url, db, keys = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
cnpj.BRASIL_API_URL = url + "/api/cnpj/v1/{cnpj}"
cnpj.RECEITA_WS_URL = url + "/v1/cnpj/{cnpj}"
adapter = BrazilAdapter(cache=db)
print(json.dumps([adapter.lookup_company(k)["razao_social"] for k in keys]))
"""


def test_processes_share_the_cache(services, tmp_path):
    """Two processes fill one file at the same time; a third finds everything there."""
    serve(services, *range(12))
    db = str(tmp_path / "c.db")
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    halves = [[valid_cnpj(i) for i in range(0, 12, 2)], [valid_cnpj(i) for i in range(1, 12, 2)]]
    procs = [subprocess.Popen([sys.executable, "-c", _CHILD, services.url, db, json.dumps(keys)],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
             for keys in halves]
    outs = [p.communicate(timeout=60) for p in procs]
    assert [p.returncode for p in procs] == [0, 0], [err for _, err in outs]
    assert len(services.requests) == 12

    third = subprocess.run([sys.executable, "-c", _CHILD, services.url, db,
                            json.dumps([valid_cnpj(i) for i in range(12)])],
                           capture_output=True, text=True, env=env, timeout=60)
    assert third.returncode == 0, third.stderr
    assert json.loads(third.stdout) == [f"EMPRESA {i} COMERCIO LTDA" for i in range(12)]
    assert len(services.requests) == 12


def test_name_search_keeps_the_company_it_found(services, tmp_path, monkeypatch):
    """A company found by name is looked up by CNPJ later from the cache, and the same
    search (name and UF) again, here or by another adapter on the file, asks no service."""
    key = valid_cnpj(5)
    serve(services, 5)
    services.route("POST", "/v2/public/cnpj/search", body={"data": {"count": 1, "cnpj": [{"cnpj": key}]}})
    monkeypatch.setattr(cnpj, "CASADOSDADOS_API", services.url + "/v2/public/cnpj/search")
    adapter = BrazilAdapter(cache=tmp_path / "c.db")
    found = adapter.search_companies("EMPRESA 5 COMERCIO")
    again = adapter.lookup_company(key)
    assert found["busca_por_nome"] is True and "busca_por_nome" not in again
    assert again["razao_social"] == found["razao_social"]
    assert [r.method for r in services.requests] == ["POST", "GET"]

    for searcher in (adapter, BrazilAdapter(cache=tmp_path / "c.db")):
        assert searcher.search_companies("EMPRESA 5 COMERCIO") == found
    assert [r.method for r in services.requests] == ["POST", "GET"]
    # another name, or the same name in another UF, is another search
    adapter.search_companies("EMPRESA 5 COMERCIO", "SP")
    adapter.search_companies("EMPRESA 5")
    assert [r.method for r in services.requests] == ["POST", "GET", "POST", "GET", "POST", "GET"]


def test_name_search_that_finds_nothing_is_asked_again(services, tmp_path, monkeypatch):
    services.route("POST", "/v2/public/cnpj/search", body={"data": {"count": 0, "cnpj": []}})
    monkeypatch.setattr(cnpj, "CASADOSDADOS_API", services.url + "/v2/public/cnpj/search")
    adapter = BrazilAdapter(cache=tmp_path / "c.db")
    assert adapter.search_companies("EMPRESA NENHUMA") is None
    assert adapter.search_companies("EMPRESA NENHUMA") is None
    assert [r.method for r in services.requests] == ["POST", "POST"]


def test_command_line_checks_cache_settings(monkeypatch, capsys):
    from sorvane.contract import cli

    with pytest.raises(SystemExit) as bad:
        cli.main(["x.pdf", "--cache-ttl", "0"])
    assert bad.value.code == 3 and "--cache-ttl" in capsys.readouterr().err
    with pytest.raises(SystemExit) as both:
        cli.main(["x.pdf", "--cache", "c.db", "--no-cache"])
    assert both.value.code == 3
