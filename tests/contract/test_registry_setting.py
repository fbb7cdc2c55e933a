"""A registry setting that cannot be used (no such file, a folder, a file that is no
snapshot, a malformed PostgreSQL URL) gives a PENDENTE verdict through the Python API,
never an exception nor "not found"; the command lines still refuse it up front."""
import pytest

from sorvane.contract.countries.br import registry_cli
from support.cli import make_sample


@pytest.fixture(scope="module")
def sample(tmp_path_factory):
    return make_sample(tmp_path_factory.mktemp("registro"))


@pytest.mark.parametrize("setting, reason", [
    ("{tmp}/nao-existe.db", "Base do cadastro CNPJ não encontrada"),
    ("{tmp}", "Base do cadastro CNPJ não encontrada"),
    ("{tmp}/texto.db", "Não é uma base do cadastro CNPJ"),
    ("postgresql://sorvane@127.0.0.1/x?nao_existe=1", "URL de PostgreSQL inválida"),
    ("postgresql://sorvane@[::1/x", "URL de PostgreSQL inválida"),
], ids=["arquivo que não existe", "pasta", "arquivo de texto", "parâmetro desconhecido", "host malformado"])
def test_an_unusable_registry_setting_gives_a_pending_verdict(sample, tmp_path, monkeypatch, setting, reason):
    from sorvane.contract.checker import verificar_contrato

    (tmp_path / "texto.db").write_text("não é um banco\n" * 20)
    setting = setting.format(tmp=tmp_path)
    monkeypatch.setenv("SORVANE_PROVIDER", "local")
    monkeypatch.setenv("SORVANE_REGISTRY", setting)
    result = verificar_contrato(str(sample.pdf["aprovado"]), "BR", verbose=False)
    assert result["resultado_final"] == "PENDENTE"
    assert result["justificativa"].startswith(f"Cadastro indisponível: {reason}"), result["justificativa"]
    assert registry_cli.main(["consultar", "12345678000195", "--db", setting]) == 3
