"""Values that come back from calls into Python (module globals a caller may rebind)
are type-checked before native code reads them as text."""
import unicodedata

import pytest

from sorvane.contract.countries.br import cnpj, keywords

TEXT = " Rua \U0001d538 Ok 1 "  # outside the BMP (folded through unicodedata), no accents


class Sly(str):
    """A str whose own methods lie about their results."""

    def lower(self):
        return 12345

    def strip(self, *a):
        return 12345


class FakeUnicodedata:
    def __init__(self, result):
        self.result = result

    def normalize(self, form, text):
        return self.result(unicodedata.normalize(form, text))


@pytest.mark.parametrize("module, call", [
    (keywords, lambda: keywords.normalizar_texto(TEXT)),
    (cnpj, lambda: cnpj._normalizar_endereco(TEXT)),
])
def test_folding_with_a_rebound_unicodedata(monkeypatch, module, call):
    expected = call()
    # a str subclass: its text is used, never its methods
    monkeypatch.setattr(module, "unicodedata", FakeUnicodedata(Sly))
    assert call() == expected
    # not a str at all: refused before it is read
    monkeypatch.setattr(module, "unicodedata", FakeUnicodedata(lambda s: s.encode()))
    with pytest.raises(TypeError, match="did not return a str"):
        call()
