"""The command line on the sample contract when the registry could not be asked, and
when its records come from a snapshot release of a known date: ``python -m
sorvane.contract`` in a new interpreter, with the country adapter replaced through the
adapter registry before the module runs."""
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

import sorvane
from support.cli import SETTINGS, make_sample

# Runs `python -m sorvane.contract ARGS` after registering, for "BR", the real adapter
# (on the sample snapshot) with its lookups changed as MODE says.
RUNNER = r"""
import runpy, sys
from sorvane.contract import registry
from sorvane.contract.countries.br.adapter import BrazilAdapter
from sorvane import exceptions

mode = sys.argv.pop(1)

class Adapter(BrazilAdapter):
    def _ask(self, answer):
        if mode == "web":
            raise exceptions.RegistryUnavailableError(
                "BrasilAPI: tempo esgotado; ReceitaWS: HTTP 503; Casa dos Dados: conexão recusada")
        if mode == "snapshot":
            raise exceptions.SnapshotIncompleteError("snapshot incompleto: importação não concluída")
        record = answer()
        if record and mode == "release":
            record["data_referencia"] = "2026-06-13"
        if record and mode == "web-record":  # as the web services give it: no release date
            record.pop("data_referencia", None)
        return record

    def lookup_company(self, cnpj):
        return self._ask(lambda: super(Adapter, self).lookup_company(cnpj))

    def search_companies(self, name, uf=None):
        return self._ask(lambda: super(Adapter, self).search_companies(name, uf))

registry.register_adapter("BR", Adapter)
sys.argv[0] = "sorvane-verificar"
runpy.run_module("sorvane.contract", run_name="__main__", alter_sys=True)
"""


@pytest.fixture(scope="module")
def sample(tmp_path_factory):
    return make_sample(tmp_path_factory.mktemp("sample"))


def run(mode, *args, db):
    env = {k: v for k, v in os.environ.items() if k not in SETTINGS}
    env["PYTHONPATH"] = os.pathsep.join(
        p for p in (str(Path(sorvane.__file__).resolve().parents[1]), env.get("PYTHONPATH")) if p)
    env.update(SORVANE_PROVIDER="local", SORVANE_REGISTRY=str(db))
    return subprocess.run([sys.executable, "-c", RUNNER, mode, *map(str, args)],
                          capture_output=True, text=True, env=env, timeout=120)


@pytest.mark.parametrize("mode, reason", [
    ("web", "BrasilAPI: tempo esgotado; ReceitaWS: HTTP 503; Casa dos Dados: conexão recusada"),
    ("snapshot", "snapshot incompleto: importação não concluída"),
])
def test_registry_unavailable_is_pending_with_the_reason(sample, mode, reason):
    justificativa = f"Cadastro indisponível: {reason}"
    r = run(mode, sample.pdf["aprovado"], "--json", db=sample.db)
    assert r.returncode == 2, r.stderr
    result = json.loads(r.stdout)
    assert (result["resultado_final"], result["justificativa"]) == ("PENDENTE", justificativa)
    assert result["campos_reprovados"] == [] and result["campos_aprovados"] == []
    assert [c["mensagem"] for e in result["empresas"] for c in e["campos"]] == [justificativa] * 2
    assert [c["status"] for a in result["assinaturas"] for c in a["campos"]] == ["pendente"] * 2

    r = run(mode, sample.pdf["reprovado"], db=sample.db)   # its fault is not visible without the registry
    assert r.returncode == 2, r.stderr
    assert f"⚠️⚠️⚠️ RESULTADO FINAL: PENDENTE ⚠️⚠️⚠️\n{'=' * 60}\n   {justificativa}\n" in r.stdout
    assert "não encontrado" not in r.stdout and "Traceback" not in r.stderr


def test_report_and_json_name_the_snapshot_release(sample):
    r = run("release", sample.pdf["aprovado"], db=sample.db)
    assert r.returncode == 0, r.stderr
    assert r.stdout.count("      Fonte: Snapshot Receita Federal (referência 2026-06-13)\n") == 2
    r = run("release", sample.pdf["aprovado"], "--json", db=sample.db)
    assert [(e["fonte"], e["data_referencia"]) for e in json.loads(r.stdout)["empresas"]] == [
        ("Snapshot Receita Federal", "2026-06-13")] * 2
    # records without a release date (the web services') print no such line
    r = run("web-record", sample.pdf["aprovado"], db=sample.db)
    assert r.returncode == 0 and "Fonte:" not in r.stdout
