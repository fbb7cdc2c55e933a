"""A verification in Python with nothing but the local provider and the sample snapshot:
no provider client, no web service, no key."""
import sys

from sorvane.contract.countries.br import cnpj


def test_verificar_contrato_offline(sample, clean_env, monkeypatch, http_server, capsys):
    monkeypatch.setenv("SORVANE_PROVIDER", "local")
    monkeypatch.setenv("SORVANE_REGISTRY", str(sample.db))
    monkeypatch.setitem(sys.modules, "openai", None)
    for name in ("BRASIL_API_URL", "RECEITA_WS_URL"):
        monkeypatch.setattr(cnpj, name, http_server.url + "/{cnpj}")
    from sorvane.contract import ContractChecker, verificar_contrato

    assert ContractChecker("BR").provider == "local"
    result = verificar_contrato(str(sample.pdf["aprovado"]), "BR", verbose=False)

    assert result["resultado_final"] == "APROVADO" and result["total_campos"] == 10
    assert [e["cnpj_encontrado"] and e["empresa_ativa"] for e in result["empresas"]] == [True, True]
    assert result["metricas"]["tokens"] == 0 and result["metricas"]["custo_usd"] == 0
    assert http_server.requests == [] and capsys.readouterr().out == ""
