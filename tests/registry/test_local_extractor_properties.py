"""The offline extractor on generated contracts: whatever the names and the layout, it
answers (never raises), its answers have the records' shape, and every name it gives is
in the document (it never makes one up)."""
from __future__ import annotations

import string

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from sorvane.contract import models
from sorvane.contract.countries.br.local_extractor import extract
from sorvane.engine.locate import localizar

_FORMAS = ["LTDA", "Ltda.", "S.A.", "S/A", "EIRELI", "ME", "EPP", "CIA", "LIMITADA"]
_LETRAS = "abcdefghijklmnopqrstuvwxyzáéíóúâêôãõç"

_minuscula = st.text(alphabet=_LETRAS, min_size=1, max_size=10)
_palavra = st.one_of(
    _minuscula.map(str.upper),                       # ALFA
    _minuscula,                                      # tecnologia
    _minuscula.map(str.title),                       # Alfa
    _minuscula.map(lambda w: w[:1] + w[1:].title()), # iFood-like: lower first, upper inside
    st.sampled_from(["&", "-", "DE", "do", "E", "2000", "(BRASIL)", "S.A"]),
)
_empresa = st.one_of(
    st.builds(lambda ws, f: " ".join(ws + [f]), st.lists(_palavra, max_size=6), st.sampled_from(_FORMAS)),
    st.sampled_from(_FORMAS),                        # only a legal form
    st.just(""),
    st.text(alphabet=_LETRAS.upper() + " ", min_size=300, max_size=3000),   # a huge field
)
_pessoa = st.one_of(
    st.lists(_minuscula.map(str.title), min_size=1, max_size=5).map(" ".join),
    st.lists(_minuscula.map(str.upper), min_size=1, max_size=5).map(" ".join),
    _minuscula,
    st.just(""),
    st.text(alphabet=_LETRAS + " ", min_size=500, max_size=2000),
)
_cnpj = st.one_of(st.sampled_from(["23.456.781/0001-29", "11222333000181", "12.ABC.345/01DE-35", "", "00"]),
                  st.text(alphabet=string.digits + "./-", max_size=20))


def _paragrafo(papel, nome, cnpj, pessoa):
    return (f"{papel}: {nome}, sociedade limitada, inscrita no CNPJ sob o nº {cnpj}, com sede na Rua das "
            f"Flores, 10, Centro, Natal/RN, neste ato representada por seu sócio {pessoa}, doravante "
            f"denominada {papel};")


def _lista(papel, nome, cnpj, pessoa):
    return f"1. {nome}, inscrita no CNPJ {cnpj}, representada por seus Diretores, Sr. {pessoa} e Sra. {pessoa}."


def _itens(papel, nome, cnpj, pessoa):
    return f"{papel}\nRazão social: {nome}\nCNPJ: {cnpj}\nEndereço: Rua A, 1\nRepresentante: {pessoa}"


def _tabela(papel, nome, cnpj, pessoa):
    return f"| {papel} | {nome} | {cnpj} | Rua A, 1 |\n| Representante | {pessoa} | | |"


_PARTES = [_paragrafo, _lista, _itens, _tabela]


def _blocos(nomes, pessoas, lado_a_lado):
    if lado_a_lado:
        return "\n".join([" ".join(nomes), "   ".join("_" * 20 for _ in nomes), " ".join(pessoas),
                          " ".join("Diretor" for _ in pessoas)])
    return "\n\n".join(f"{n}\n{'_' * 25}\n{p}\nSócio-Administrador" for n, p in zip(nomes, pessoas))


@st.composite
def contratos(draw):
    n = draw(st.integers(1, 3))
    nomes = [draw(_empresa) for _ in range(n)]
    pessoas = [draw(_pessoa) for _ in range(n)]
    cnpjs = [draw(_cnpj) for _ in range(n)]
    papeis = draw(st.lists(st.sampled_from(["CONTRATANTE", "CONTRATADA", "LOCADORA", "CEDENTE", "INTERVENIENTE"]),
                           min_size=n, max_size=n))
    forma = draw(st.sampled_from(_PARTES))
    partes = "\n\n".join(forma(papeis[i], nomes[i], cnpjs[i], pessoas[i]) for i in range(n))
    corpo = draw(st.sampled_from(["", "CLÁUSULA PRIMEIRA – DO OBJETO\n1.1. O objeto é a prestação de serviços.\n"]))
    blocos = _blocos(nomes, pessoas, draw(st.booleans()))
    testemunhas = draw(st.sampled_from(["", "\nTESTEMUNHAS:\n1. ________ 2. ________\nNome: Ana Lima Nome: Rui Dias"]))
    return f"CONTRATO DE PRESTAÇÃO DE SERVIÇOS\n\n{partes}\n\n{corpo}\nNatal, 1º de março de 2024.\n\n{blocos}{testemunhas}"


def _respostas(texto):
    empresas = extract("empresas", texto)
    assinaturas = extract("assinaturas", texto)
    dados = extract("dados_contrato", texto)
    # the records' shape: every key of the model, nothing else
    assert models.ExtracaoEmpresas(**empresas).model_dump() == empresas
    assert models.ExtracaoAssinaturas(**assinaturas).model_dump() == assinaturas
    assert models.ExtracaoDadosContrato(**dados).model_dump() == dados
    return empresas["empresas"], assinaturas["assinaturas"]


_CONFIG = settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])


@_CONFIG
@given(contratos())
def test_generated_contracts(texto):
    empresas, assinaturas = _respostas(texto)
    for valor in [e["razao_social"] for e in empresas] + [a["nome_signatario"] for a in assinaturas]:
        if valor:
            assert localizar([texto], valor) is not None, valor


@_CONFIG
@given(st.text(alphabet=_LETRAS + _LETRAS.upper() + string.digits + " \n\t_|:;,.-/()&\"“”ºª$", max_size=2000))
def test_any_text(texto):
    _respostas(texto)


@pytest.mark.parametrize("nome", ["iFood LTDA", "ALFA tecnologia LTDA", "LTDA", "S.A.", "ME", ""])
@pytest.mark.parametrize("forma", _PARTES, ids=lambda f: f.__name__.strip("_"))
def test_names_that_broke_the_signature_reader(nome, forma):
    texto = forma("CONTRATANTE", nome, "23.456.781/0001-29", "Ana Souza Lima") + "\n\n" + _blocos(
        [nome], ["Ana Souza Lima"], False)
    _respostas(texto)
