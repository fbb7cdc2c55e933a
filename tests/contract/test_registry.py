import pytest

from sorvane.contract import registry
from sorvane.contract.base import CountryAdapter


def test_country_adapter_is_abstract():
    with pytest.raises(TypeError):
        CountryAdapter()


@pytest.mark.parametrize("code", ["BR", "br", " Br "])
def test_get_adapter_brazil_any_case_new_instance_each_call(code):
    from sorvane.contract.countries.br.adapter import BrazilAdapter

    a = registry.get_adapter(code)
    assert isinstance(a, BrazilAdapter) and a.country_code == "BR"
    assert registry.get_adapter(code) is not a


@pytest.mark.parametrize(
    "code, exc, text",
    [
        ("", ValueError, "country is required (e.g., country='BR')"),
        ("   ", ValueError, "country is required"),
        ("XX", ValueError, "País não suportado: 'XX'. Países disponíveis: BR."),
        (None, TypeError, "country deve ser str"),
    ],
)
def test_get_adapter_refuses_bad_countries(code, exc, text):
    with pytest.raises(exc, match=None) as info:
        registry.get_adapter(code)
    assert text in str(info.value)


def test_register_adapter_with_a_factory(monkeypatch):
    class Fake(CountryAdapter):
        country_code = "PT"

        def validate_company_id(self, company_id):
            return True

        def lookup_company(self, company_id):
            return None

        def search_companies(self, name):
            return None

    monkeypatch.setattr(registry, "_ADAPTERS", dict(registry._ADAPTERS))
    registry.register_adapter("pt", Fake)
    assert registry.available_countries() == ["BR", "PT"]
    assert isinstance(registry.get_adapter("PT"), Fake)
