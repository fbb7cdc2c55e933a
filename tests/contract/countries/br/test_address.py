import inspect
import re
import unicodedata

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from sorvane.contract.countries.br import cnpj
from support.leak import assert_no_leak

# The abbreviation rules as plain regular expressions: the reference the native rules
# must reproduce exactly.
TABELA = [
    (r"\s+", " "),
    (r"[.,;:\-/\\]", " "),
    (r"\bn[ºo]?\s*", ""),
    (r"\brua\b", "r"),
    (r"\bavenida\b", "av"),
    (r"\bavda?\b", "av"),
    (r"\btravessa\b", "tv"),
    (r"\bpracas?\b", "pc"),
    (r"\bedificio\b", "ed"),
    (r"\bpredio\b", "ed"),
    (r"\bconjunto\b", "cj"),
    (r"\bconj\b", "cj"),
    (r"\bsala\b", "sl"),
    (r"\bandar\b", "and"),
    (r"\bbairro\b", ""),
    (r"\bcep\b", ""),
]
# Applied before the table: a "." or "-" between two ASCII digits is dropped, so a CEP
# ("01310-100") or a number with a thousands dot ("1.322") stays one word.
ENTRE_DIGITOS = (r"(?<=[0-9])[.\-](?=[0-9])", "")
CAMPOS = ("logradouro", "numero", "complemento", "bairro", "cidade", "uf", "cep")


def ref_normalizar(texto):
    texto = unicodedata.normalize("NFD", texto)
    texto = "".join(c for c in texto if unicodedata.category(c) != "Mn")
    texto = texto.lower().strip()
    for padrao, troca in [ENTRE_DIGITOS, *TABELA]:
        texto = re.sub(padrao, troca, texto)
    return texto.strip()


def ref_comparar(contrato, dados, threshold=0.85):
    if not contrato or not dados:
        return (False, 0.0, "")
    end = dados.get("endereco", {})
    receita = " ".join(end.get(c) for c in CAMPOS if end.get(c))
    if not receita:
        return (False, 0.0, "")
    a, b = ref_normalizar(contrato), ref_normalizar(receita)
    if a == b:
        return (True, 1.0, receita)
    if a in b or b in a:
        return (True, 0.9, receita)
    pa = {p for p in a.split() if len(p) > 2}
    pb = {p for p in b.split() if len(p) > 2}
    if not pa or not pb:
        return (False, 0.0, receita)
    sim = len(pa & pb) / len(pa | pb)
    return (sim >= threshold, sim, receita)


def registro(**campos):
    return {"cnpj": "11.222.333/0001-81", "endereco": {c: campos.get(c, "") for c in CAMPOS}}


@pytest.mark.parametrize("texto, esperado", [
    ("Av. Paulista, 1000", "av  paulista  1000"),
    ("Rua Nova, nº 10", "r va  10"),             # every word-initial n goes, not only nº
    ("Zona NORTE", "zona rte"),
    ("nnn nºn no  5", "nn n 5"),                   # boundaries are those before each removal
    ("Praça da Sé / PRACAS", "pc da se   pc"),
    ("Edifício Sol, Prédio 2, Conj. 5, Conjunto B", "ed sol  ed 2  cj  5  cj b"),
    ("Sala 12 - 3º Andar", "sl 12   3º and"),
    ("Bairro: Centro; CEP 01310-100", "centro   01310100"),
    # a "." or "-" between two ASCII digits goes; anywhere else it is a separator
    ("Rua X, 1.322 - apto 1.2.3-4", "r x  1322   apto 1234"),
    ("1-.2 1. 2 a-1 1-a -1 1-", "1  2 1  2 a 1 1 a  1 1"),
    ("\u0663-\u0664 \u00b2.3 \uff11-2", "\u0663 \u0664 \u00b2 3 \uff11 2"),   # not ASCII digits
    ("1\u0301.2 n\u00ba 1.000", "12 1000"),       # the accent goes first; "nº " after the digits rule
    ("01310-100\n-\n1", "01310100   1"),
    ("avda avd av_rua rua_ _rua", "av av av_rua rua_ _rua"),
    ("\u00a0\tRUA\u2003\u3000X\x1c\n", "r x"),
    ("Ñandu", "andu"),                           # ñ loses its tilde, then the n
    ("rua\u0663 rua \ud800 rua", "rua\u0663 r \ud800 r"),
    ("", ""),
    (" - , . ", ""),
])
def test_normalizar_endereco(texto, esperado):
    assert cnpj._normalizar_endereco(texto) == esperado == ref_normalizar(texto)


TOKENS = [
    "rua", "RUA", "Rua", "avenida", "Avenida", "av", "avd", "avda", "travessa", "praca",
    "pracas", "Praça", "praças", "edificio", "Edifício", "predio", "prédio", "conjunto",
    "conj", "sala", "andar", "bairro", "cep", "CEP", "n", "N", "nº", "Nº", "no", "nO", "nn",
    "nova", "norte", "ñ", "n\u0303o", "º", "ª", "o", "_", " ", "  ", "\t", "\n", "\x0b",
    "\x1c", "\x85", "\u00a0", "\u1680", "\u2003", "\u2028", "\u3000", ".", ",", ";", ":",
    "-", "/", "\\", "|", "(", "٣", "१", "²", "Ⅻ", "½", "é", "e\u0301", "ç", "Ã", "İ", "ß",
    "ǅ", "Σ", "\x00", "\ud800", "\udfff", "\U0001d7d8", "1000", "01310-100", "1.322", "0",
    "9", "-", ".", "\u0301", "\uff11",
]
textos = st.lists(
    st.one_of(
        st.sampled_from(TOKENS),
        st.text(st.characters(exclude_categories=()), max_size=3),
    ),
    max_size=25,
).map("".join)


@settings(max_examples=600, deadline=None)
@given(textos)
def test_normalizar_matches_regex_table(texto):
    assert cnpj._normalizar_endereco(texto) == ref_normalizar(texto)


def test_normalizar_every_code_point_as_regex_table():
    # Each code point alone and between words, so every \s, \w and case rule is met;
    # texts below U+0100 take their own folding path.
    latin1 = "".join(map(chr, range(256)))
    for texto in (latin1, latin1[::-1], " n".join(latin1), "rua".join(latin1[::3])):
        assert cnpj._normalizar_endereco(texto) == ref_normalizar(texto)
    for base in range(0, 0x110000, 0x1000):
        chunk = "".join(chr(c) for c in range(base, base + 0x1000))
        variants = (chunk, " n".join(chunk[::5]), "rua".join(chunk[3::7]) + " no")
        for texto in variants if base < 0x10000 else variants[:1]:
            assert cnpj._normalizar_endereco(texto) == ref_normalizar(texto)


@pytest.mark.parametrize("contrato, campos, threshold, esperado", [
    ("Av. Paulista, 1000", dict(logradouro="AVENIDA PAULISTA", numero="1000"), 0.85,
     (True, 1.0, "AVENIDA PAULISTA 1000")),
    ("avenida paulista 1000", dict(logradouro="AV PAULISTA", numero="1000"), 0.85,
     (True, 1.0, "AV PAULISTA 1000")),
    ("Paulista 1000", dict(logradouro="AV PAULISTA", numero="1000", uf="SP"), 0.95,
     (True, 0.9, "AV PAULISTA 1000 SP")),      # containment passes whatever the threshold
    ("CEP: -", dict(logradouro="RUA X", cidade="SANTOS"), 0.85,
     (True, 0.9, "RUA X SANTOS")),             # normalises to "", inside anything
    ("R. A, 1, SP", dict(logradouro="RUA B", numero="2", uf="RJ"), 0.0,
     (False, 0.0, "RUA B 2 RJ")),               # only short words: no word sets
    ("bbb aaa", dict(logradouro="aaa bbb ccc ddd"), 0.5, (True, 0.5, "aaa bbb ccc ddd")),
    ("bbb aaa", dict(logradouro="aaa bbb ccc ddd"), 0.51, (False, 0.5, "aaa bbb ccc ddd")),
    ("São Paulo Centro 01310-100", dict(cidade="SAO PAULO", cep="01310-100", bairro="SE"),
     0.85, (False, 0.75, "SE SAO PAULO 01310-100")),  # the CEP is one plain word, no boost
    # the same address with the CEP and the number written the standard way on one side
    ("Avenida Paulista, 1.000, Bela Vista, São Paulo/SP, CEP 01310-100",
     dict(logradouro="AVENIDA PAULISTA", numero="1000", bairro="BELA VISTA", cidade="SAO PAULO",
          uf="SP", cep="01310100"), 0.85,
     (True, 1.0, "AVENIDA PAULISTA 1000 BELA VISTA SAO PAULO SP 01310100")),
    ("Rua X", {"logradouro": "RUA X", "numero": None, "complemento": 0}, 0.85,
     (True, 1.0, "RUA X")),
])
def test_comparar_enderecos(contrato, campos, threshold, esperado):
    dados = {"endereco": campos}
    assert cnpj.comparar_enderecos(contrato, dados, threshold) == esperado
    assert ref_comparar(contrato, dados, threshold) == esperado


@pytest.mark.parametrize("contrato, dados", [
    ("", registro(logradouro="RUA X")),
    ("Rua X", {}),
    ("Rua X", {"cnpj": "1"}),
    ("Rua X", {"endereco": {}}),
    ("Rua X", registro()),
])
def test_comparar_refusals(contrato, dados):
    r = cnpj.comparar_enderecos(contrato, dados)
    assert r == (False, 0.0, "") and type(r[0]) is bool and type(r[1]) is float


def test_comparar_defaults_and_threshold_conversion():
    dados = {"endereco": {"logradouro": "aaa bbb ccc ddd"}}
    assert inspect.signature(cnpj.comparar_enderecos).parameters["threshold"].default == 0.85
    assert cnpj.comparar_enderecos("bbb aaa ccc eee fff", dados)[0] is False   # 0.5 < 0.85
    assert cnpj.comparar_enderecos("bbb aaa", dados, threshold=True)[0] is False
    assert cnpj.comparar_enderecos("bbb aaa", dados, 0)[0] is True
    assert cnpj.comparar_enderecos(endereco_contrato="bbb aaa", dados_receita=dados,
                                   threshold=float("nan"))[0] is False


@settings(max_examples=200, deadline=None)
@given(textos, st.dictionaries(st.sampled_from(CAMPOS), textos),
       st.floats(min_value=0, max_value=1))
def test_comparar_matches_reference(contrato, campos, threshold):
    dados = {"endereco": campos}
    assert cnpj.comparar_enderecos(contrato, dados, threshold) == ref_comparar(contrato, dados, threshold)


def _python_error(fn):
    with pytest.raises(Exception) as e:
        fn()
    return type(e.value), str(e.value)


@pytest.mark.parametrize("dados", [
    {"endereco": None},
    {"endereco": "Rua X"},
    {"endereco": {"logradouro": "Rua X", "numero": 100}},
    {"endereco": {"logradouro": b"Rua X"}},
])
def test_malformed_record_errors_propagate(dados):
    esperado = _python_error(lambda: ref_comparar("Rua X", dados))
    assert _python_error(lambda: cnpj.comparar_enderecos("Rua X", dados)) == esperado


def test_endereco_mapping_other_than_dict_is_read_through_get():
    class Endereco:
        def get(self, campo):
            return {"logradouro": "Rua X", "cidade": "Santos"}.get(campo)

    assert cnpj.comparar_enderecos("rua x santos", {"endereco": Endereco()}) == (True, 1.0, "Rua X Santos")


@pytest.mark.parametrize("call, msg", [
    (lambda: cnpj._normalizar_endereco(None),
     "Argument 'endereco' has incorrect type (expected str, got NoneType)"),
    (lambda: cnpj.comparar_enderecos(type("S", (str,), {})("x"), {}),
     "Argument 'endereco_contrato' has incorrect type (expected str, got S)"),
    (lambda: cnpj.comparar_enderecos("x", None),
     "Argument 'dados_receita' has incorrect type (expected dict, got NoneType)"),
    (lambda: cnpj.comparar_enderecos("x", {}, "0.5"),
     "Argument 'threshold' has incorrect type (expected float, got str)"),
    (lambda: cnpj.comparar_enderecos("x"),
     "comparar_enderecos() takes at least 2 positional arguments (1 given)"),
    (lambda: cnpj.comparar_enderecos("x", {}, 0.5, 1),
     "comparar_enderecos() takes at most 3 positional arguments (4 given)"),
    (lambda: cnpj._normalizar_endereco(),
     "_normalizar_endereco() takes exactly 1 positional argument (0 given)"),
])
def test_argument_errors(call, msg):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == msg


def test_normaliser_and_unicodedata_looked_up_at_each_call(monkeypatch):
    dados = {"endereco": {"logradouro": "Rua das Flores", "numero": "10"}}
    assert cnpj.comparar_enderecos("R. das Flores, 10", dados) == (True, 1.0, "Rua das Flores 10")
    monkeypatch.setattr(cnpj, "_normalizar_endereco", str.upper)
    # "R. DAS FLORES, 10" against "RUA DAS FLORES 10": words {DAS, FLORES,} / {RUA, DAS, FLORES}
    assert cnpj.comparar_enderecos("R. das Flores, 10", dados) == (False, 0.25, "Rua das Flores 10")
    monkeypatch.undo()

    calls = []

    class FakeUnicodedata:
        @staticmethod
        def normalize(form, texto):
            calls.append(form)
            return unicodedata.normalize(form, texto)

    monkeypatch.setattr(cnpj, "unicodedata", FakeUnicodedata)
    assert cnpj._normalizar_endereco("Praça Σ") == "pc σ" and calls == ["NFD"]
    # Texts whose code points all fold on their own take the native table.
    assert cnpj._normalizar_endereco("Praça") == "pc" and calls == ["NFD"]
    assert cnpj._normalizar_endereco("Praça Ŵ") == "pc w" and calls == ["NFD"]


def test_no_leaks():
    dados = {"endereco": {"logradouro": "AVENIDA PAULISTA", "numero": "1000", "bairro": "BELA VISTA",
                          "cidade": "SÃO PAULO", "uf": "SP", "cep": "01310-100"}}
    assert_no_leak(lambda: cnpj._normalizar_endereco("Av. Paulista, nº 1000 - Bela Vista, São Paulo"))
    assert_no_leak(lambda: cnpj._normalizar_endereco(1))
    assert_no_leak(lambda: cnpj.comparar_enderecos("Av Paulista 1000, Bela Vista, São Paulo", dados))
    assert_no_leak(lambda: cnpj.comparar_enderecos("Rua X", {"endereco": {"numero": 1}}))
    assert_no_leak(lambda: cnpj.comparar_enderecos("Rua X", {"endereco": None}))
    assert_no_leak(lambda: cnpj.comparar_enderecos("", {}))


PARTES = {"logradouro": "RUA ITAPEVA", "numero": "538", "complemento": "CONJ 71", "bairro": "BELA VISTA",
          "cidade": "SÃO PAULO", "uf": "SP", "cep": "01332000"}


@pytest.mark.parametrize("dados, msg", [
    ({"endereco": {"cep": 1.5}}, "endereco['cep'] deve ser texto, não float"),
    ({"endereco": {"uf": b"SP"}}, "endereco['uf'] deve ser texto, não bytes"),
    ({"endereco": ["RUA X"]}, "endereco deve ser dict, não list"),
    ({"endereco": None}, "endereco deve ser dict, não NoneType"),
])
def test_parts_refuse_fields_that_are_no_text(dados, msg):
    # The accented word of these messages must not sit in the C format string, which
    # takes ASCII only: there it turned the TypeError into a ValueError about the format.
    with pytest.raises(TypeError) as info:
        cnpj.comparar_partes_endereco("Rua X, 10", dados)
    assert str(info.value) == msg


@pytest.mark.parametrize("texto, dados", [
    ("R. Itapeva, nº 538, cj. 71, São Paulo/SP, CEP 01332-000", {"endereco": PARTES}),     # same CEP and number
    ("Rua Itapeva, 538, Bela Vista, São Paulo/SP", {"endereco": PARTES}),                  # same street, no CEP
    ("Rua Itapeva, 538, São Paulo/SP, CEP 04538-133", {"endereco": PARTES}),               # a part differs
    ("Rua Itapeva, 538, na Cidade e Estado do Rio de Janeiro", {"endereco": PARTES}),
    ("Rua Itapeva, s/n", {"endereco": {**PARTES, "numero": "SN", "cep": 1332000}}),       # numbers as fields
    ("Rua Itapeva", {"endereco": {"cep": None, "numero": True}}),
    ("", {}),
    ("Rua X", {"endereco": {"cep": 1.5}}),          # a field that is no text
    ("Rua X", {"endereco": ["RUA X"]}),             # an address that is no dict
])
def test_parts_no_leaks(texto, dados):
    assert_no_leak(lambda: cnpj.comparar_partes_endereco(texto, dados))
