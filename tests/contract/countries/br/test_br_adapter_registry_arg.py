"""``BrazilAdapter(registry=...)``: the snapshot as an argument, which wins over SORVANE_REGISTRY."""
from pathlib import Path

import pytest

from sorvane.contract.countries.br import cnpj
from sorvane.contract.countries.br.adapter import BrazilAdapter
from sorvane.contract.countries.br.registry_import import importar

SAMPLE_REGISTRY = Path(__file__).resolve().parents[4] / "examples" / "registro"


@pytest.fixture(scope="module")
def snapshot(tmp_path_factory):
    db = tmp_path_factory.mktemp("registro") / "registro.db"
    assert importar(SAMPLE_REGISTRY, db, silencioso=True).ok
    return db


def test_registry_argument_wins_over_the_environment(snapshot, tmp_path, monkeypatch, http_server):
    for name in ("BRASIL_API_URL", "RECEITA_WS_URL"):
        monkeypatch.setattr(cnpj, name, http_server.url + "/{cnpj}")
    monkeypatch.setattr(cnpj, "CASADOSDADOS_API", http_server.url + "/search")
    monkeypatch.setenv("SORVANE_REGISTRY", str(tmp_path / "outro.db"))  # missing: never read

    adapter = BrazilAdapter(registry=snapshot)
    assert adapter.registry == str(snapshot)
    assert adapter.lookup_company("98765432000198")["razao_social"] == "BETA SERVIÇOS DE LIMPEZA S.A."
    assert adapter.search_companies("Beta Serviços de Limpeza S/A")["cnpj"] == "98.765.432/0001-98"
    assert http_server.requests == []
    assert BrazilAdapter().registry is None  # without the argument, SORVANE_REGISTRY as before
