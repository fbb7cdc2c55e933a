"""The Brazilian adapter on the local registry snapshot (SORVANE_REGISTRY)."""
import contextlib
import shutil
import sqlite3
from pathlib import Path

import pytest

from sorvane.contract.countries.br import cnpj
from sorvane.contract.countries.br.adapter import BrazilAdapter
from sorvane.contract.countries.br.registry_import import importar
from sorvane.exceptions import RegistryUnavailableError, SnapshotIncompleteError

SAMPLE_REGISTRY = Path(__file__).resolve().parents[4] / "examples" / "registro"

BETA = {
    "fonte": "Snapshot Receita Federal",
    "cnpj": "98.765.432/0001-98",
    "razao_social": "BETA SERVIÇOS DE LIMPEZA S.A.",
    "nome_fantasia": "BETA LIMPEZA",
    "situacao": "ATIVA",
    "data_situacao": "2010-01-15",
    "data_abertura": "2010-01-15",
    "natureza_juridica": "Sociedade Anônima Fechada",
    "porte": "DEMAIS",
    "capital_social": 1500000.0,
    "endereco": {"logradouro": "AVENIDA RIO BRANCO", "numero": "45", "complemento": "ANDAR 12",
                 "bairro": "CENTRO", "cidade": "RIO DE JANEIRO", "uf": "RJ", "cep": "20090003"},
    "email": "juridico@beta.example",
    "socios": [
        {"nome": "JOÃO CARLOS DA SILVA", "qualificacao": "Diretor", "data_entrada": "2019-02-01",
         "cpf_representante": "", "nome_representante": "", "qualificacao_representante": ""},
        {"nome": "ANA PAULA FERREIRA", "qualificacao": "Presidente", "data_entrada": "2010-01-15",
         "cpf_representante": "", "nome_representante": "", "qualificacao_representante": ""},
        {"nome": "GAMA PARTICIPAÇÕES LTDA", "qualificacao": "Sócio", "data_entrada": "2010-01-15",
         "cpf_representante": "***456789**", "nome_representante": "PEDRO HENRIQUE GOMES",
         "qualificacao_representante": "Procurador"},
    ],
    "data_referencia": "2026-06-13",
}


@pytest.fixture(scope="module")
def snapshot(tmp_path_factory):
    db = tmp_path_factory.mktemp("registro") / "registro.db"
    assert importar(SAMPLE_REGISTRY, db, silencioso=True, data_referencia="2026-06-13").ok
    return db


@pytest.fixture
def web(http_server, monkeypatch):
    """The web services served locally: any request to them is recorded."""
    monkeypatch.delenv("SORVANE_REGISTRY", raising=False)
    monkeypatch.setattr(cnpj, "BRASIL_API_URL", http_server.url + "/api/cnpj/v1/{cnpj}")
    monkeypatch.setattr(cnpj, "RECEITA_WS_URL", http_server.url + "/v1/cnpj/{cnpj}")
    monkeypatch.setattr(cnpj, "CASADOSDADOS_API", http_server.url + "/v2/public/cnpj/search")
    return http_server


def test_lookup_and_search_return_the_registry_record(snapshot, web, monkeypatch):
    monkeypatch.setenv("SORVANE_REGISTRY", str(snapshot))
    adapter = BrazilAdapter()
    record = adapter.lookup_company("98765432000198")
    assert record == BETA
    assert list(record) == list(BETA) and list(record["endereco"]) == list(BETA["endereco"])
    assert [list(s) for s in record["socios"]] == [list(BETA["socios"][0])] * 3

    found = adapter.search_companies("Beta Serviços de Limpeza S/A")
    assert list(found) == [*BETA, "busca_por_nome", "termo_busca"]
    assert found == {**BETA, "busca_por_nome": True, "termo_busca": "Beta Serviços de Limpeza S/A"}
    assert web.requests == []


@pytest.mark.parametrize("value", ["98765432000199", "11222333000181", ""])  # bad check digits, unknown, empty
def test_not_found_in_the_snapshot(snapshot, web, monkeypatch, value):
    monkeypatch.setenv("SORVANE_REGISTRY", str(snapshot))
    adapter = BrazilAdapter()
    assert adapter.lookup_company(value) is None
    assert adapter.search_companies(value or "Empresa Que Não Existe") is None
    assert web.requests == []


def test_setting_read_at_each_call(snapshot, web, monkeypatch):
    adapter = BrazilAdapter()
    assert adapter.lookup_company("98765432000198") is None  # web services: 404 from both
    assert len(web.requests) == 2
    monkeypatch.setenv("SORVANE_REGISTRY", str(snapshot))
    assert adapter.lookup_company("98765432000198")["cnpj"] == "98.765.432/0001-98"
    monkeypatch.setenv("SORVANE_REGISTRY", str(snapshot) + ".missing")
    with pytest.raises(FileNotFoundError, match="Base do cadastro CNPJ não encontrada"):
        adapter.lookup_company("98765432000198")
    assert len(web.requests) == 2  # a missing snapshot is an error, never a silent fall-back


def test_registry_given_to_the_constructor_overrides_the_environment(snapshot, web, monkeypatch, tmp_path):
    monkeypatch.setenv("SORVANE_REGISTRY", str(tmp_path / "missing.db"))
    for registry in (snapshot, str(snapshot), snapshot.as_uri()):
        adapter = BrazilAdapter(registry=registry)
        assert adapter.lookup_company("98765432000198")["data_referencia"] == "2026-06-13"
        assert adapter.search_companies("Gama Participações")["cnpj"] == "45.678.912/0001-55"
    assert web.requests == []
    with pytest.raises(TypeError, match="registry"):
        BrazilAdapter(registry=3)
    with pytest.raises(ValueError, match="file: URLs"):
        BrazilAdapter(registry="file://example.com/registro.db")


@pytest.mark.parametrize("sql", [
    "UPDATE meta SET valor = '0' WHERE chave = 'completa'",     # an import that did not finish
    "DELETE FROM estabelecimentos",                              # a table with no rows
])
def test_incomplete_snapshot_is_unavailable_not_not_found(snapshot, web, tmp_path, sql):
    db = tmp_path / "incompleta.db"
    shutil.copy(snapshot, db)
    with contextlib.closing(sqlite3.connect(db)) as conn, conn:
        conn.execute(sql)
    adapter = BrazilAdapter(registry=db)
    with pytest.raises(SnapshotIncompleteError) as exc:
        adapter.lookup_company("11222333000181")
    assert isinstance(exc.value, RegistryUnavailableError) and "snapshot incompleto" in exc.value.reason
    with pytest.raises(SnapshotIncompleteError):
        adapter.search_companies("Empresa Que Não Existe")
    assert web.requests == []
