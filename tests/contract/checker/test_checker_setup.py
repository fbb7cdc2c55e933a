import importlib
import inspect
import subprocess
import sys

import pytest

from sorvane.contract import checker as ck
from sorvane.contract import models

MODULE_NAMES = [
    "unicodedata", "Path", "List", "Optional", "Dict", "Any", "SorvaneAuth", "AuthenticatedClient",
    "EmpresaExtraida", "ExtracaoEmpresas", "AssinaturaExtraida", "ExtracaoAssinaturas",
    "ExtracaoDadosContrato", "CampoVerificado", "EmpresaVerificada", "AssinaturaVerificada",
    "ClassificacaoLegitimidade", "formatar_cnpj", "limpar_cnpj", "comparar_enderecos", "comparar_partes_endereco", "nucleo", "get_adapter",
    "CountryAdapter", "ContractChecker", "verificar_contrato", "resultado_pendente",
]
CLASS_MEMBERS = [
    "__init__", "auth", "token", "provider", "_log", "_init_sorvane", "_setup_questions",
    "_normalizar_texto", "_comparar_nomes", "_verificar_poder_assinatura", "_validar_empresas",
    "_validar_assinaturas", "verificar", "_imprimir_relatorio",
]


def test_module_and_class_surface():
    assert [n for n in vars(ck) if not n.startswith("__")] == MODULE_NAMES
    assert ck.__doc__ == ("\nContractChecker - Verificador de Legitimidade de Contratos.\n\n"
                          "Usa Sorvane para extrair dados e valida contra Receita Federal.\n")
    assert not hasattr(ck, "__all__")
    cls = ck.ContractChecker
    assert cls.__bases__ == (object,) and cls.__module__ == "sorvane.contract.checker"
    assert [n for n in vars(cls) if n not in ("__module__", "__doc__", "__dict__", "__weakref__")] == CLASS_MEMBERS
    assert all(isinstance(vars(cls)[n], property) for n in ("auth", "token", "provider"))
    assert "Azure OpenAI" in cls.__doc__
    assert cls.auth.__doc__ == "Retorna o gerenciador de autenticação."
    assert cls.token.__doc__ == "Retorna o token de autenticação atual."
    assert cls.provider.__doc__ == "Retorna o provider configurado (openai ou azure)."
    assert cls._log.__doc__ == "Log condicional."
    assert cls._init_sorvane.__doc__ == "Inicializa Sorvane se disponível."
    assert cls._setup_questions.__doc__ == "Configura as perguntas de extração."
    assert cls._imprimir_relatorio.__doc__ == "Imprime relatório detalhado."
    assert ck.verificar_contrato.__doc__.startswith("Função de conveniência para verificar um contrato.\n")


def test_signatures():
    assert str(inspect.signature(ck.ContractChecker)) == (
        "(country, api_token=None, openai_api_key=None, provider=None, azure_api_key=None, "
        "azure_endpoint=None, azure_deployment=None, azure_api_version='2024-02-15-preview', "
        "model='gpt-4o', verbose=True, usar_ai_search=True)")
    assert str(inspect.signature(ck.ContractChecker._log)) == "(self, msg, emoji='📋')"
    assert str(inspect.signature(ck.ContractChecker.verificar)) == "(self, documento)"
    assert str(inspect.signature(ck.verificar_contrato)) == (
        "(documento, country, openai_api_key=None, verbose=True)")
    assert str(inspect.signature(ck.resultado_pendente)) == "(justificativa, campos_pendentes=())"


def test_load_does_not_import_the_engine():
    code = ("import sys, sorvane.contract.checker as c; "
            "assert 'sorvane.engine' not in sys.modules and 'Sorvane' not in vars(sys.modules['sorvane'])")
    subprocess.run([sys.executable, "-c", code], check=True)


def test_load_fails_without_an_imported_name(monkeypatch):
    monkeypatch.delattr(models, "ClassificacaoLegitimidade")
    monkeypatch.delitem(sys.modules, "sorvane.contract.checker")
    with pytest.raises(ImportError, match="ClassificacaoLegitimidade"):
        importlib.import_module("sorvane.contract.checker")


# --- constructor ----------------------------------------------------------------------


def test_constructor_builds_attributes_in_order(fakes):
    c = ck.ContractChecker("BR", "tok", "key", "azure", "ak", "https://az", "dep", "v1", "m1", 0, [])
    assert list(vars(c)) == ["adapter", "verbose", "model", "usar_ai_search", "_auth", "_client",
                             "_sorvane_available"]
    assert fakes.adapter_countries == ["BR"] and c.adapter is fakes.adapter
    assert c.verbose is False and c.usar_ai_search is False and c.model == "m1"
    assert c._client is None and c._sorvane_available is None and fakes.engines == []
    assert list(c._auth.kwargs.items()) == [
        ("api_token", "tok"), ("openai_api_key", "key"), ("provider", "azure"), ("azure_api_key", "ak"),
        ("azure_endpoint", "https://az"), ("azure_deployment", "dep"), ("azure_api_version", "v1")]
    d = ck.ContractChecker(country="BR")
    assert list(d._auth.kwargs.values()) == [None] * 6 + ["2024-02-15-preview"]
    assert d.verbose is True and d.usar_ai_search is True and d.model == "gpt-4o"


NO_OPENAI = "OpenAI API key não configurada. Defina OPENAI_API_KEY ou passe openai_api_key."
NO_AZURE = ("Credenciais Azure não configuradas. Defina AZURE_API_KEY, AZURE_API_ENDPOINT e "
            "AZURE_DEPLOYMENT_NAME.")
ARG = "Argument '{}' has incorrect type (expected {}, got {})"


@pytest.mark.parametrize("args, kwargs, auth, exc, msg", [
    (("",), {}, {}, ValueError, "country is required (e.g., country='BR')"),
    ((None,), {}, {}, TypeError, ARG.format("country", "str", "NoneType")),
    ((type("S", (str,), {})("BR"),), {}, {}, TypeError, ARG.format("country", "str", "S")),
    ((), {}, {}, TypeError, "__init__() takes at least 1 positional argument (0 given)"),
    (("BR",), {"api_token": 1}, {}, TypeError, ARG.format("api_token", "str", "int")),
    (("BR",), {"model": None}, {}, TypeError, ARG.format("model", "str", "NoneType")),
    (("BR",), {"azure_api_version": None}, {}, TypeError, ARG.format("azure_api_version", "str", "NoneType")),
    (("BR",) + ("x",) * 11, {}, {}, TypeError, "__init__() takes at most 11 positional arguments (12 given)"),
    (("BR",), {"pais": "BR"}, {}, TypeError, "__init__() got an unexpected keyword argument 'pais'"),
    (("BR",), {}, {"has_api_key": False}, ValueError, NO_OPENAI),
    (("BR",), {}, {"has_api_key": 0, "is_azure": 1}, ValueError, NO_AZURE),
])
def test_constructor_errors(fakes, args, kwargs, auth, exc, msg):
    for name, value in auth.items():
        setattr(fakes.auth_cls, name, value)
    with pytest.raises(exc) as e:
        ck.ContractChecker(*args, **kwargs)
    assert str(e.value) == msg
    if exc is TypeError or "country" in msg:  # refused before the registry is asked
        assert fakes.adapter_countries == [] and fakes.auth_cls.created == []


def test_constructor_lets_registry_errors_through(fakes, monkeypatch):
    def get_adapter(country):
        raise ValueError(f"País não suportado: {country!r}")
    monkeypatch.setattr(ck, "get_adapter", get_adapter)
    with pytest.raises(ValueError, match="País não suportado: 'XX'"):
        ck.ContractChecker("XX", openai_api_key="k")
    assert fakes.auth_cls.created == []


def test_real_registry_and_auth_are_used_by_default(monkeypatch):
    for var in ("OPENAI_API_KEY", "AZURE_API_KEY", "AZURE_API_ENDPOINT", "SORVANE_PROVIDER"):
        monkeypatch.delenv(var, raising=False)
    c = ck.ContractChecker("br", openai_api_key="k", verbose=False)
    assert c.adapter.country_code == "BR" and c.provider == "openai" and c.token == "k"
    with pytest.raises(ValueError) as e:
        ck.ContractChecker("BR")
    assert str(e.value) == NO_OPENAI


# --- properties and log ---------------------------------------------------------------


def test_properties(fakes):
    c = ck.ContractChecker("BR")
    assert c.auth is c._auth and c.token == "tok" and c.provider == "openai"
    fakes.auth_cls.token = None
    fakes.auth_cls.provider = None
    assert c.token is None and c.provider is None
    fakes.auth_cls.token = b"tok"
    fakes.auth_cls.provider = 5
    with pytest.raises(TypeError, match="^Expected str, got bytes$"):
        c.token
    with pytest.raises(TypeError, match="^Expected str, got int$"):
        c.provider
    for name in ("auth", "token", "provider"):
        with pytest.raises(AttributeError):
            setattr(c, name, "x")


def test_log(fakes, capsys):
    c = ck.ContractChecker("BR")
    c._log("oi")
    c._log("\n" + "=" * 60, "")
    c._log(emoji="🔍", msg="busca")
    assert capsys.readouterr().out == "📋 oi\n \n" + "=" * 60 + "\n🔍 busca\n"
    c.verbose = False
    assert c._log("oi") is None
    assert capsys.readouterr().out == ""
    c.verbose = "yes"
    c._log("de novo", "")
    assert capsys.readouterr().out == " de novo\n"
    for call, msg in [
        (lambda: c._log(None), ARG.format("msg", "str", "NoneType")),
        (lambda: c._log("x", None), ARG.format("emoji", "str", "NoneType")),
        (lambda: c._log(), "_log() takes at least 1 positional argument (0 given)"),
    ]:
        with pytest.raises(TypeError) as e:
            call()
        assert str(e.value) == msg


def test_log_goes_through_the_current_stdout(fakes, monkeypatch):
    import io
    c = ck.ContractChecker("BR")
    buf = io.StringIO()
    monkeypatch.setattr(sys, "stdout", buf)
    c._log("redirecionado", "")
    assert buf.getvalue() == " redirecionado\n"


# --- verificar_contrato --------------------------------------------------------------


def test_verificar_contrato_builds_a_checker_per_call(monkeypatch):
    made = []

    class Spy:
        def __init__(self, *args, **kwargs):
            assert not args
            made.append(kwargs)

        def verificar(self, documento):
            return {"doc": documento}

    monkeypatch.setattr(ck, "ContractChecker", Spy)
    assert ck.verificar_contrato("a.pdf", "BR") == {"doc": "a.pdf"}
    assert ck.verificar_contrato(documento="b.pdf", country="AR", openai_api_key="k", verbose=0) == {"doc": "b.pdf"}
    assert made == [{"country": "BR", "openai_api_key": None, "verbose": True},
                    {"country": "AR", "openai_api_key": "k", "verbose": False}]
    Spy.verificar = lambda self, d: None
    assert ck.verificar_contrato("a.pdf", "BR") is None
    Spy.verificar = lambda self, d: [d]
    with pytest.raises(TypeError, match="^Expected dict, got list$"):
        ck.verificar_contrato("a.pdf", "BR")


@pytest.mark.parametrize("call, msg", [
    (lambda: ck.verificar_contrato("a.pdf"), "verificar_contrato() takes at least 2 positional arguments (1 given)"),
    (lambda: ck.verificar_contrato("a.pdf", "BR", None, True, 1), "verificar_contrato() takes at most 4 positional arguments (5 given)"),
    (lambda: ck.verificar_contrato("a.pdf", b"BR"), ARG.format("country", "str", "bytes")),
    (lambda: ck.verificar_contrato("a.pdf", "BR", openai_api_key=1), ARG.format("openai_api_key", "str", "int")),
])
def test_verificar_contrato_argument_errors(call, msg):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == msg


def test_verificar_contrato_end_to_end_with_fakes(fakes, tmp_path, capsys):
    fakes.auth_cls.has_api_key = False
    with pytest.raises(ValueError, match="OPENAI_API_KEY"):  # before the file is looked at
        ck.verificar_contrato(tmp_path / "nao.pdf", "BR")
    fakes.auth_cls.has_api_key = True
    missing = tmp_path / "nao.pdf"
    with pytest.raises(FileNotFoundError) as e:
        ck.verificar_contrato(str(missing), "BR", openai_api_key="k")
    assert str(e.value) == f"Arquivo não encontrado: {missing}"
    doc = tmp_path / "c.pdf"
    doc.write_bytes(b"%PDF")
    fakes.auth_cls.is_sorvane_available = False
    r = ck.verificar_contrato(doc, "BR", verbose=False)
    assert r["resultado_final"] == "PENDENTE"
    assert r["justificativa"] == "Sorvane não disponível. Instale com: pip install sorvane"
    assert capsys.readouterr().out == ""
