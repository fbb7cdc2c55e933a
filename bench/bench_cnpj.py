"""CNPJ number rules: native functions against the straightforward Python rules."""
import re

from harness import Case
from sorvane.contract.countries.br import cnpj as mod

# Masked, unmasked and invalid inputs, as contracts and registries give them.
INPUTS = [
    "11.222.333/0001-81",
    "11222333000181",
    "12.345.678/0001-99",
    "33.000.167/0001-01",
    "33000167000101",
    "CNPJ: 60.746.948/0001-12",
    "123456",
    "",
    None,
    "00.000.000/0000-00",
    "sem cnpj informado",
    "60746948000112",
]

# Alphanumeric CNPJs (masked, bare, lower-case, wrong check digits) and near misses.
ALNUM_INPUTS = [
    "12.ABC.345/01DE-35",
    "12ABC34501DE35",
    "12.abc.345/01de-35",
    "12AMC34501DE35",
    "AB.CDE.FGH/IJKL-80",
    "12.ABC.345/01DE-36",
    "A0000000000032",
    "00.000.000/000A-04",
    "12.ABC.345/01DE-3",
    "CNPJ 12.ABC.345/01DE-35",
    "12.ÁBC.345/01DE-35",
    "zz.zzz.zzz/zzzz-62",
]

_SEPARATORS = re.compile(r"[./\s-]")
_ALNUM = re.compile(r"(?=[0-9]*[A-Za-z])[0-9A-Za-z]{12}[0-9]{2}", re.ASCII)


def py_limpar_cnpj(cnpj):
    if not cnpj:
        return ""
    compacto = _SEPARATORS.sub("", cnpj)
    if _ALNUM.fullmatch(compacto):
        return compacto.upper()
    return re.sub(r"\D", "", cnpj)


def py_calcular_digito_cnpj(base, pesos):
    soma = sum((ord(d) - 48 if "A" <= d <= "Z" else int(d)) * p for d, p in zip(base, pesos))
    resto = soma % 11
    return "0" if resto < 2 else str(11 - resto)


def py_validar_cnpj(cnpj):
    cnpj_limpo = py_limpar_cnpj(cnpj)
    if len(cnpj_limpo) != 14:
        return False
    if cnpj_limpo == cnpj_limpo[0] * 14:
        return False
    primeiro = py_calcular_digito_cnpj(cnpj_limpo[:12], [5, 4, 3, 2, 9, 8, 7, 6, 5, 4, 3, 2])
    segundo = py_calcular_digito_cnpj(cnpj_limpo[:13], [6, 5, 4, 3, 2, 9, 8, 7, 6, 5, 4, 3, 2])
    return cnpj_limpo[-2:] == primeiro + segundo


def py_formatar_cnpj(cnpj):
    cnpj_limpo = py_limpar_cnpj(cnpj)
    if len(cnpj_limpo) != 14:
        return cnpj if cnpj else ""
    c = cnpj_limpo
    return f"{c[:2]}.{c[2:5]}.{c[5:8]}/{c[8:12]}-{c[12:]}"


def _over(inputs, fn):
    def run():
        for s in inputs:
            fn(s)
    return run


for _s in INPUTS + ALNUM_INPUTS:  # same results before timing anything
    assert mod.limpar_cnpj(_s) == py_limpar_cnpj(_s)
    assert mod.validar_cnpj(_s) == py_validar_cnpj(_s)
    assert mod.formatar_cnpj(_s) == py_formatar_cnpj(_s)
assert sum(map(mod.validar_cnpj, ALNUM_INPUTS)) == 8

CASES = []
for _label, _inputs in (("mixed inputs", INPUTS), ("alphanumeric inputs", ALNUM_INPUTS)):
    _n = len(_inputs)
    CASES += [
        Case(f"limpar_cnpj ({_n} {_label})", _over(_inputs, mod.limpar_cnpj), _over(_inputs, py_limpar_cnpj), 10),
        Case(f"validar_cnpj ({_n} {_label})", _over(_inputs, mod.validar_cnpj), _over(_inputs, py_validar_cnpj), 30),
        Case(f"formatar_cnpj ({_n} {_label})", _over(_inputs, mod.formatar_cnpj), _over(_inputs, py_formatar_cnpj), 20),
    ]
