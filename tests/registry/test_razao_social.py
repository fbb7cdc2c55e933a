"""The company name without its legal form, shared by the local extractor and the registry search."""
import pytest

from sorvane.contract.countries.br.local_extractor import _nucleo_empresa
from sorvane.contract.countries.br.razao_social import nucleo


@pytest.mark.parametrize("nome, esperado", [
    ("acme comercio ltda.", "acme comercio"),
    ("acme comercio limitada", "acme comercio"),
    ("beta advogados associados s/s", "beta advogados associados"),
    ("beta advogados associados ss", "beta advogados associados"),
    ("gama contadores s/c", "gama contadores"),
    ("delta industria s.a.", "delta industria"),
    ("delta industria s. a.", "delta industria"),
    ("delta industria (s/a)", "delta industria"),
    ("epsilon servicos - me", "epsilon servicos"),
    ("zeta cia. ltda", "zeta"),
    ("ltda", ""),
    # Words that only look like a form stay: a lone "a" or "s", or a form mid-name.
    ("casa a", "casa a"),
    ("sa cavalcanti engenharia", "sa cavalcanti engenharia"),
])
def test_nucleo(nome, esperado):
    assert nucleo(nome) == esperado


def test_the_extractor_folds_before_the_rule():
    assert _nucleo_empresa("Beta Advogados Associados S/S") == _nucleo_empresa("BETA ADVOGADOS-ASSOCIADOS")
    assert _nucleo_empresa("Ômega Serviços Ltda.") == "omega servicos"
