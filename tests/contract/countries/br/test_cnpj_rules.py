import inspect
import re

import pytest
from hypothesis import given, settings, strategies as st

from sorvane.contract.countries.br import cnpj as mod
from support.leak import assert_no_leak

ARABIC = str.maketrans("0123456789", "٠١٢٣٤٥٦٧٨٩")


# The rules as a Python user would write them, to compare against.
def ref_limpar(c):
    return re.sub(r"\D", "", c) if c else ""


def ref_digito(base, pesos):
    soma = sum(int(ch) * p for ch, p in zip(base, pesos))
    resto = soma % 11
    return "0" if resto < 2 else str(11 - resto)


def ref_validar(c):
    c = ref_limpar(c)
    if len(c) != 14 or c == c[0] * 14:
        return False
    d1 = ref_digito(c[:12], [5, 4, 3, 2, 9, 8, 7, 6, 5, 4, 3, 2])
    d2 = ref_digito(c[:13], [6, 5, 4, 3, 2, 9, 8, 7, 6, 5, 4, 3, 2])
    return c[-2:] == d1 + d2


def ref_formatar(c):
    l = ref_limpar(c)
    if len(l) != 14:
        return c if c else ""
    return f"{l[:2]}.{l[2:5]}.{l[5:8]}/{l[8:12]}-{l[12:]}"


@pytest.mark.parametrize("cnpj, limpo, valido, formatado", [
    ("12.345.678/0001-99", "12345678000199", False, "12.345.678/0001-99"),
    ("11.222.333/0001-81", "11222333000181", True, "11.222.333/0001-81"),
    ("11222333000181", "11222333000181", True, "11.222.333/0001-81"),
    ("CNPJ nº 11.222.333/0001-81 (matriz)", "11222333000181", True, "11.222.333/0001-81"),
    ("11.222.333/0001-80", "11222333000180", False, "11.222.333/0001-80"),
    # first check digit wrong, last digit right for the (wrong) 13 digits before it
    ("11222333000191", "11222333000191", False, "11.222.333/0001-91"),
    ("123456", "123456", False, "123456"),
    ("12.345-6", "123456", False, "12.345-6"),
    ("sem dígitos", "", False, "sem dígitos"),
    ("", "", False, ""),
    (None, "", False, ""),
    ("00000000000000", "00000000000000", False, "00.000.000/0000-00"),
    ("11.111.111/1111-11", "11111111111111", False, "11.111.111/1111-11"),
    ("112223330001811", "112223330001811", False, "112223330001811"),
    # digits of other scripts are digits: kept as they are, counted by value
    ("١١٢٢٢٣٣٣٠٠٠١81", "١١٢٢٢٣٣٣٠٠٠١81", True, "١١.٢٢٢.٣٣٣/٠٠٠١-81"),
    # ... but the check digits must match the computed ASCII digits
    ("١١٢٢٢٣٣٣٠٠٠١٨١", "١١٢٢٢٣٣٣٠٠٠١٨١", False, "١١.٢٢٢.٣٣٣/٠٠٠١-٨١"),
    ("１１.２２２.３３３/０００１-８１", "１１２２２３３３０００１８１", False, "１１.２２２.３３３/０００１-８１"),
    ("²11222333000181", "11222333000181", True, "11.222.333/0001-81"),  # superscript: not decimal
    ("\x0011\ud800222333000181", "11222333000181", True, "11.222.333/0001-81"),
])
def test_rules_table(cnpj, limpo, valido, formatado):
    assert mod.limpar_cnpj(cnpj) == limpo
    assert mod.validar_cnpj(cnpj) is valido
    assert mod.formatar_cnpj(cnpj) == formatado


texts = st.text(alphabet=st.sampled_from(list("0123456789./- aX") + ["٣", "８", "²", "\U0001d7d9", "é", "\ud800"]),
                max_size=24)


@settings(max_examples=400, deadline=None)
@given(st.one_of(texts, st.lists(st.sampled_from("0123456789"), min_size=12, max_size=12).map(
    lambda ds: "".join(ds) + ref_digito("".join(ds), [5, 4, 3, 2, 9, 8, 7, 6, 5, 4, 3, 2]))))
def test_rules_match_python(s):
    if len(s) == 13 and s.isascii() and s.isdigit():  # complete a random base to a valid number
        s += ref_digito(s, [6, 5, 4, 3, 2, 9, 8, 7, 6, 5, 4, 3, 2])
    assert mod.limpar_cnpj(s) == ref_limpar(s)
    assert mod.validar_cnpj(s) is ref_validar(s)
    assert mod.formatar_cnpj(s) == ref_formatar(s)


def test_valid_numbers_accepted():
    # every base with its computed digits validates, masked or not, in any script
    for n in range(0, 10**12, 7_777_777_777):
        base = f"{n:012d}"
        c = base + ref_digito(base, [5, 4, 3, 2, 9, 8, 7, 6, 5, 4, 3, 2])
        c += ref_digito(c, [6, 5, 4, 3, 2, 9, 8, 7, 6, 5, 4, 3, 2])
        assert mod.validar_cnpj(c) is (len(set(c)) > 1)
        assert mod.validar_cnpj(mod.formatar_cnpj(c)) is (len(set(c)) > 1)
        # mixed scripts are never "one repeated character"
        assert mod.validar_cnpj(c[:12].translate(ARABIC) + c[12:]) is True


@pytest.mark.parametrize("base, pesos, esperado", [
    ("112223330001", [5, 4, 3, 2, 9, 8, 7, 6, 5, 4, 3, 2], "8"),
    ("1122233300018", [6, 5, 4, 3, 2, 9, 8, 7, 6, 5, 4, 3, 2], "1"),
    ("112223330001999", [5, 4, 3, 2, 9, 8, 7, 6, 5, 4, 3, 2], "8"),  # stops at the shorter
    ("11", [5, 4, 3, 2], "2"),                                         # 9 % 11 -> 11 - 9
    ("1", [1], "0"),
    ("", [], "0"),
    ("١١٢", [1, 1, 1], "7"),
    ("112223330001", [5.0, 4, 3, 2, 9, 8, 7, 6, 5, 4, 3, 2], "8.0"),  # weights used as given
    ("12", [10**30, 1], "8"),
    ("12", [-5, 4], "8"),
    ("21", [-5, 4], "6"),  # -6 % 11 == 5: the remainder is non-negative
    ("9", [True], "2"),
])
def test_calcular_digito(base, pesos, esperado):
    assert mod._calcular_digito_cnpj(base, pesos) == ref_digito(base, pesos) == esperado


@pytest.mark.parametrize("base, msg", [
    ("1a2", "invalid literal for int() with base 10: 'a'"),
    ("1 2", "invalid literal for int() with base 10: ' '"),
    ("²", "invalid literal for int() with base 10: '²'"),
])
def test_calcular_digito_non_digit(base, msg):
    with pytest.raises(ValueError) as e:
        mod._calcular_digito_cnpj(base, [1, 1, 1])
    assert str(e.value) == msg


def test_calcular_digito_generic_weights():
    class W:
        def __rmul__(self, d):
            return d * 2
    assert mod._calcular_digito_cnpj("12", [W(), W()]) == ref_digito("12", [2, 2])
    with pytest.raises(TypeError):
        mod._calcular_digito_cnpj("12", ["a", "b"])


S = type("S", (str,), {})


@pytest.mark.parametrize("call, msg", [
    (lambda: mod.validar_cnpj(11222333000181), "Argument 'cnpj' has incorrect type (expected str, got int)"),
    (lambda: mod.limpar_cnpj(b"11"), "Argument 'cnpj' has incorrect type (expected str, got bytes)"),
    (lambda: mod.formatar_cnpj(S("11")), "Argument 'cnpj' has incorrect type (expected str, got S)"),
    (lambda: mod.formatar_cnpj(cnpj=1), "Argument 'cnpj' has incorrect type (expected str, got int)"),
    (lambda: mod._calcular_digito_cnpj(None, []), "Argument 'base' has incorrect type (expected str, got NoneType)"),
    (lambda: mod._calcular_digito_cnpj("1", (1,)), "Argument 'pesos' has incorrect type (expected list, got tuple)"),
    (lambda: mod.limpar_cnpj(), "limpar_cnpj() takes exactly 1 positional argument (0 given)"),
    (lambda: mod.validar_cnpj("1", "2"), "validar_cnpj() takes exactly 1 positional argument (2 given)"),
    (lambda: mod._calcular_digito_cnpj("1"), "_calcular_digito_cnpj() takes exactly 2 positional arguments (1 given)"),
    (lambda: mod.limpar_cnpj(c="1"), "limpar_cnpj() got an unexpected keyword argument 'c'"),
    (lambda: mod.validar_cnpj("1", cnpj="1"), "validar_cnpj() got multiple values for argument 'cnpj'"),
])
def test_argument_errors(call, msg):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == msg


def test_keyword_arguments():
    assert mod.limpar_cnpj(cnpj="1.2") == "12"
    assert mod.validar_cnpj(cnpj="11.222.333/0001-81") is True
    assert mod.formatar_cnpj(cnpj=None) == ""
    assert mod._calcular_digito_cnpj(pesos=[1], base="5") == ref_digito("5", [1])


def test_validar_uses_module_globals(monkeypatch):
    calls = []
    real = mod._calcular_digito_cnpj

    def spy(base, pesos):
        calls.append((base, list(pesos)))
        return real(base, pesos)

    monkeypatch.setattr(mod, "_calcular_digito_cnpj", spy)
    assert mod.validar_cnpj("11.222.333/0001-81") is True
    assert calls == [("112223330001", [5, 4, 3, 2, 9, 8, 7, 6, 5, 4, 3, 2]),
                     ("1122233300018", [6, 5, 4, 3, 2, 9, 8, 7, 6, 5, 4, 3, 2])]
    monkeypatch.setattr(mod, "_calcular_digito_cnpj", lambda b, p: "9")
    assert mod.validar_cnpj("11.222.333/0001-99") is True

    monkeypatch.undo()
    monkeypatch.setattr(mod, "limpar_cnpj", lambda c: "11222333000181")
    assert mod.validar_cnpj("anything") is True
    assert mod.formatar_cnpj("anything") == "11.222.333/0001-81"
    monkeypatch.setattr(mod, "limpar_cnpj", lambda c: "1" * 14)
    assert mod.validar_cnpj("x") is False
    monkeypatch.setattr(mod, "limpar_cnpj", lambda c: list("11222333000181"))
    assert mod.formatar_cnpj("x") == "['1', '1'].['2', '2', '2'].['3', '3', '3']/['0', '0', '0', '1']-['8', '1']"
    monkeypatch.setattr(mod, "limpar_cnpj", lambda c: 5)
    with pytest.raises(TypeError, match="has no len"):
        mod.validar_cnpj("x")
    monkeypatch.delattr(mod, "limpar_cnpj")
    with pytest.raises(NameError, match="limpar_cnpj"):
        mod.formatar_cnpj("x")


def test_rebinding_after_native_calls(monkeypatch):
    import types
    c = "11.222.333/0001-81"
    assert mod.validar_cnpj(c) is True and mod.formatar_cnpj(c[:-1]) == c[:-1]
    monkeypatch.setattr(mod, "_calcular_digito_cnpj", lambda b, p: "0")
    assert mod.validar_cnpj(c) is False
    monkeypatch.undo()
    assert mod.validar_cnpj(c) is True
    vars(mod)["re"] = types.SimpleNamespace(sub=lambda p, r, t: "00000000000100")
    try:
        assert mod.formatar_cnpj("x") == "00.000.000/0001-00"
        assert mod.limpar_cnpj("x") == "00000000000100"
        assert mod.validar_cnpj(c) is False
    finally:
        vars(mod)["re"] = re
    assert mod.limpar_cnpj(c) == "11222333000181" and mod.validar_cnpj(c) is True


def test_limpar_uses_module_re(monkeypatch):
    class FakeRe:
        @staticmethod
        def sub(pattern, repl, text):
            return f"{pattern}|{repl}|{text}"

    monkeypatch.setattr(mod, "re", FakeRe)
    assert mod.limpar_cnpj("1.2") == "\\D||1.2"
    assert mod.limpar_cnpj("") == ""  # empty input never reaches re
    assert mod.validar_cnpj("1.2") is False
    FakeRe.sub = staticmethod(lambda p, r, t: 14)
    with pytest.raises(TypeError, match="^Expected str, got int$"):
        mod.limpar_cnpj("1")


def test_module_surface(monkeypatch):
    import importlib
    import sys
    from sorvane.contract.countries import br
    # a fresh instance, with the package and sys.modules restored afterwards
    monkeypatch.delitem(sys.modules, mod.__name__)
    monkeypatch.setattr(br, "cnpj", mod)
    fresh = importlib.import_module(mod.__name__)
    assert fresh is not mod
    names = [n for n in vars(fresh) if not n.startswith("__")]
    assert names == [
        "logging", "re", "unicodedata", "Dict", "List", "Optional", "Any", "Tuple", "requests",
        "logger", "BRASIL_API_URL", "RECEITA_WS_URL", "REQUEST_TIMEOUT", "CASADOSDADOS_API",
        "limpar_cnpj", "_calcular_digito_cnpj", "validar_cnpj", "formatar_cnpj",
        "_consultar_brasil_api", "_consultar_receita_ws", "consultar_cnpj", "consultar_cnpj_online",
        "buscar_cnpj_por_nome", "buscar_empresa", "buscar_empresa_completo",
        "_normalizar_endereco", "DEFAULT_ADDRESS_SIMILARITY_THRESHOLD", "comparar_enderecos",
        "_consultar_cnpj_estrito", "_buscar_cnpj_por_nome_estrito"]
    assert mod.__all__ == ["limpar_cnpj", "validar_cnpj", "formatar_cnpj", "consultar_cnpj",
                           "buscar_cnpj_por_nome", "buscar_empresa", "buscar_empresa_completo",
                           "comparar_enderecos"]
    assert mod.logger.name == "sorvane.contract.countries.br.cnpj"
    assert mod.consultar_cnpj_online is mod.consultar_cnpj
    assert mod.REQUEST_TIMEOUT == 10 and type(mod.REQUEST_TIMEOUT) is int
    assert mod.DEFAULT_ADDRESS_SIMILARITY_THRESHOLD == 0.85
    assert mod.BRASIL_API_URL.startswith("https://") and mod.BRASIL_API_URL.endswith("/api/cnpj/v1/{cnpj}")
    assert mod.RECEITA_WS_URL.startswith("https://") and mod.RECEITA_WS_URL.endswith("/v1/cnpj/{cnpj}")
    assert mod.CASADOSDADOS_API.startswith("https://") and mod.CASADOSDADOS_API.endswith("/v2/public/cnpj/search")
    import requests
    assert mod.requests is requests


@pytest.mark.parametrize("fn, first, sig", [
    (mod.limpar_cnpj, "Remove formatação do CNPJ (pontos, barras, hífens).", "(cnpj)"),
    (mod.validar_cnpj, "Valida um CNPJ: 14 dígitos e dígitos verificadores corretos (módulo 11).", "(cnpj)"),
    (mod.formatar_cnpj, "Formata CNPJ no padrão XX.XXX.XXX/XXXX-XX.", "(cnpj)"),
    (mod._calcular_digito_cnpj, None, "(base, pesos)"),
])
def test_documentation(fn, first, sig):
    assert str(inspect.signature(fn)) == sig
    if first:
        doc = fn.__doc__
        assert doc.splitlines()[0] == first
        assert doc.index("Args:") < doc.index("Returns:") < doc.index("Exemplo:")


def test_no_leaks():
    for arg in ["11.222.333/0001-81", "12.345.678/0001-99", "١١٢٢٢٣٣٣٠٠٠١81", "123", "", None, 5]:
        assert_no_leak(lambda: mod.limpar_cnpj(arg))
        assert_no_leak(lambda: mod.validar_cnpj(arg))
        assert_no_leak(lambda: mod.formatar_cnpj(arg))
    assert_no_leak(lambda: mod.limpar_cnpj(cnpj="1.2"))
    assert_no_leak(lambda: mod._calcular_digito_cnpj("112223330001", [5, 4, 3, 2, 9, 8, 7, 6, 5, 4, 3, 2]))
    assert_no_leak(lambda: mod._calcular_digito_cnpj("12", [10**30, 1.5]))
    assert_no_leak(lambda: mod._calcular_digito_cnpj("1x", [1, 1]))


def test_no_leaks_through_rebound_globals(monkeypatch):
    real = mod._calcular_digito_cnpj
    monkeypatch.setattr(mod, "_calcular_digito_cnpj", lambda b, p: real(b, p))
    assert_no_leak(lambda: mod.validar_cnpj("11.222.333/0001-81"))
    monkeypatch.setattr(mod, "limpar_cnpj", lambda c: "11222333000181")
    assert_no_leak(lambda: mod.formatar_cnpj("x"))
