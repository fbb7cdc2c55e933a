import pytest

from sorvane.contract.countries.br import keywords as kw
from support.leak import assert_no_leak


@pytest.mark.parametrize("texto, esperado", [
    ("", (False, 0, [])),
    ("Contrato com NOTA FISCAL anexa, cláusula, foro", (False, 0, ["EXCLUSÃO: nota fiscal"])),
    ("boleto e recibo do contrato", (False, 0, ["EXCLUSÃO: recibo"])),
    ("PREGAO ELETRONICO nº 5", (False, 0, ["EXCLUSÃO: pregão eletrônico"])),
    ("Cláusula primeira; vigencia", (True, 4, ["cláusula", "clausula", "vigência", "vigencia"])),
    ("contrato e foro", (False, 2, ["contrato", "foro"])),
    ("contrato, foro e valor", (True, 3, ["contrato", "valor", "foro"])),
    ("A PRESTADORA", (False, 2, ["prestador", "prestadora"])),
    ("faturamento do contrato", (False, 0, ["EXCLUSÃO: fatura"])),
    ("neste  ato representada", (False, 0, [])),
])
def test_validar_documento_contrato(texto, esperado):
    assert kw.validar_documento_contrato(texto) == esperado


@pytest.mark.parametrize("texto, esperado", [
    ("", ""),
    ("  Ação VIGÊNCIA ", "  acao vigencia "),
    ("İSTANBUL", "istanbul"),            # NFD first: the dot above goes with the accents
    ("ΟΔΟΣ", "οδος"),                    # full lower-casing: final sigma
    ("ß\x00\ud800ǅ", "ß\x00\ud800ǆ"),     # NUL and lone surrogates pass through
    ("ＡＢＣ", "ａｂｃ"),
])
def test_normalizar_texto(texto, esperado):
    assert kw.normalizar_texto(texto) == esperado


def test_normalizar_texto_matches_python_rule():
    import unicodedata

    def ref(t):
        if not t:
            return ""
        t = unicodedata.normalize("NFD", t)
        return "".join(c for c in t if unicodedata.category(c) != "Mn").lower()

    sample = "".join(chr(c) for c in range(0, 0x3000) if not 0xD800 <= c < 0xE000)
    assert kw.normalizar_texto(sample) == ref(sample)
    for c in range(0x10000, 0x20000, 7):
        assert kw.normalizar_texto(chr(c) + "Σ") == ref(chr(c) + "Σ")


@pytest.mark.parametrize("call, msg", [
    (lambda: kw.normalizar_texto(None), "Argument 'texto' has incorrect type (expected str, got NoneType)"),
    (lambda: kw.validar_documento_contrato(b"x"), "Argument 'texto' has incorrect type (expected str, got bytes)"),
    (lambda: kw.normalizar_texto(type("S", (str,), {})("x")), "Argument 'texto' has incorrect type (expected str, got S)"),
    (lambda: kw.validar_documento_contrato(), "validar_documento_contrato() takes exactly 1 positional argument (0 given)"),
    (lambda: kw.normalizar_texto("a", "b"), "normalizar_texto() takes exactly 1 positional argument (2 given)"),
    (lambda: kw.normalizar_texto(text="a"), "normalizar_texto() got an unexpected keyword argument 'text'"),
])
def test_argument_errors(call, msg):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == msg


def test_module_surface():
    names = [n for n in vars(kw) if not n.startswith("__")]
    assert names == ["unicodedata", "Tuple", "KEYWORDS_VALIDACAO", "KEYWORDS_EXCLUSAO",
                     "MIN_KEYWORDS", "normalizar_texto", "validar_documento_contrato"]
    assert len(kw.KEYWORDS_VALIDACAO) == 38 and len(kw.KEYWORDS_EXCLUSAO) == 9
    assert kw.MIN_KEYWORDS == 3
    assert kw.normalizar_texto(texto="X") == "x"


def test_constants_and_folder_read_at_each_call(monkeypatch):
    monkeypatch.setattr(kw, "MIN_KEYWORDS", 1)
    assert kw.validar_documento_contrato("o contrato")[0] is True
    monkeypatch.setattr(kw, "KEYWORDS_EXCLUSAO", ["contrato"])
    assert kw.validar_documento_contrato("o contrato") == (False, 0, ["EXCLUSÃO: contrato"])
    monkeypatch.setattr(kw, "KEYWORDS_EXCLUSAO", [])
    monkeypatch.setattr(kw, "normalizar_texto", lambda t: t.upper())
    assert kw.validar_documento_contrato("CONTRATO")[2] == ["contrato"]


def test_fresh_import_rebuilds_module():
    import importlib
    import sys
    old = sys.modules.pop("sorvane.contract.countries.br.keywords")
    try:
        new = importlib.import_module("sorvane.contract.countries.br.keywords")
        assert new is not old and new.KEYWORDS_VALIDACAO is not old.KEYWORDS_VALIDACAO
    finally:
        sys.modules["sorvane.contract.countries.br.keywords"] = old


def test_no_leaks():
    text = "Contrato de prestação de serviços, cláusula de vigência, foro. " * 20
    assert_no_leak(lambda: kw.validar_documento_contrato(text))
    assert_no_leak(lambda: kw.validar_documento_contrato("nota fiscal"))
    assert_no_leak(lambda: kw.normalizar_texto(text))
    assert_no_leak(lambda: kw.normalizar_texto(None))


def test_normalizar_texto_plane_by_plane_against_python_rule():
    """Every code point of the Basic Multilingual Plane alone and in context (before a
    mark, after a capital sigma), against the interpreter's own rules."""
    import unicodedata

    def ref(t):
        t = unicodedata.normalize("NFD", t)
        return "".join(c for c in t if unicodedata.category(c) != "Mn").lower()

    cps = [c for c in range(0x100, 0x10000) if not 0xD800 <= c < 0xE000]
    for chunk in range(0, len(cps), 4096):
        s = "".join(chr(c) for c in cps[chunk:chunk + 4096])
        assert kw.normalizar_texto(s) == ref(s)
        assert kw.normalizar_texto("–" + s) == ref("–" + s)
    for c in cps:
        for t in (chr(c) + "\u0301\u0323", "AΣ" + chr(c), chr(c) + "Σ–"):
            assert kw.normalizar_texto(t) == ref(t), hex(c)


def _reference(texto, exclusao, validacao, minimo):
    import unicodedata

    def fold(t):
        if not t:
            return ""
        t = unicodedata.normalize("NFD", t)
        return "".join(c for c in t if unicodedata.category(c) != "Mn").lower()

    if not texto:
        return False, 0, []
    norm = fold(texto)
    for k in exclusao:
        if fold(k) in norm:
            return False, 0, ["EXCLUSÃO: " + k]
    found = [k for k in validacao if fold(k) in norm]
    return len(found) >= minimo, len(found), found


from hypothesis import given, settings, strategies as st  # noqa: E402

_alphabet = st.sampled_from(list("abcAB çÇãé–\u0301Σσ ") + ["\U0001d538", "ab", "ca"])
_words = st.lists(_alphabet, max_size=6).map("".join)


@settings(max_examples=300, deadline=None)
@given(texto=st.lists(_alphabet, max_size=40).map("".join),
       exclusao=st.lists(_words, max_size=4), validacao=st.lists(_words, max_size=8))
def test_screening_matches_reference(monkeypatch_module, texto, exclusao, validacao):
    monkeypatch_module.setattr(kw, "KEYWORDS_EXCLUSAO", exclusao)
    monkeypatch_module.setattr(kw, "KEYWORDS_VALIDACAO", validacao)
    assert kw.validar_documento_contrato(texto) == _reference(texto, exclusao, validacao, 3)


def test_unfoldable_keyword_only_fails_when_reached(monkeypatch):
    monkeypatch.setattr(kw, "KEYWORDS_EXCLUSAO", ["recibo", 5])
    assert kw.validar_documento_contrato("recibo") == (False, 0, ["EXCLUSÃO: recibo"])
    with pytest.raises(TypeError, match="Argument 'texto'"):
        kw.validar_documento_contrato("contrato")
    monkeypatch.setattr(kw, "KEYWORDS_EXCLUSAO", [])
    monkeypatch.setattr(kw, "KEYWORDS_VALIDACAO", ["contrato", None])
    with pytest.raises(TypeError, match="got NoneType"):
        kw.validar_documento_contrato("contrato")


TEXTO = "o contrato e o foro"


@pytest.mark.parametrize("folded, exclusao, validacao, esperado", [
    # nothing to look for: the folded text is never read, whatever it is
    (12345, [], [], (False, 0, [])),
    (b"o contrato", [], [], (False, 0, [])),
    # any other value is searched with `in`, as Python would
    (TEXTO.split(), [], ["contrato", "foro", "o", "valor"], (True, 3, ["contrato", "foro", "o"])),
    (12345, [], ["contrato"], TypeError("argument of type 'int' is not iterable")),
    # the first exclusion keyword fails to fold: its error, nothing searched
    (12345, [object()], ["contrato"], AttributeError),
])
def test_folded_text_that_is_not_a_str(monkeypatch, folded, exclusao, validacao, esperado):
    monkeypatch.setattr(kw, "normalizar_texto", lambda t: folded if t == TEXTO else t.lower())
    monkeypatch.setattr(kw, "KEYWORDS_EXCLUSAO", exclusao)
    monkeypatch.setattr(kw, "KEYWORDS_VALIDACAO", validacao)
    if isinstance(esperado, tuple):
        assert kw.validar_documento_contrato(TEXTO) == esperado
        return
    exc_type = esperado if isinstance(esperado, type) else type(esperado)
    with pytest.raises(exc_type) as e:
        kw.validar_documento_contrato(TEXTO)
    if not isinstance(esperado, type):
        assert str(e.value) == str(esperado)


@pytest.fixture(scope="module")
def monkeypatch_module():
    mp = pytest.MonkeyPatch()
    yield mp
    mp.undo()
