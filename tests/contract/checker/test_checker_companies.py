import pytest

from sorvane.contract import checker as ck
from sorvane.contract.models import EmpresaExtraida
from support.checker_fakes import registro

CNPJ = "11.222.333/0001-81"
LIMPO = "11222333000181"
ENDERECO_RECEITA = "AVENIDA PAULISTA 1000 BELA VISTA SAO PAULO SP 01310-100"


def campos(emp):
    return [(c.campo, c.status, c.valor_contrato, c.valor_receita, c.mensagem) for c in emp.campos]


def test_found_by_cnpj_all_four_fields(fakes, capsys):
    rec = registro(socios=[{"nome": "ANA"}])
    fakes.adapter.records[LIMPO] = rec
    c = ck.ContractChecker("BR")
    emp = EmpresaExtraida(cnpj=CNPJ, razao_social="Acme Comércio Ltda.", papel_no_contrato="contratada",
                          endereco="Avenida Paulista, 1000 - Bela Vista - São Paulo/SP - CEP 01310-100")
    (v,), cache = c._validar_empresas([emp])
    assert campos(v) == [
        ("CNPJ", "aprovado", CNPJ, LIMPO, "CNPJ encontrado"),
        ("Situação Cadastral", "aprovado", "-", "ATIVA", "Empresa ATIVA"),
        ("Razão Social", "aprovado", "Acme Comércio Ltda.", "ACME COMERCIO LTDA", "Confere"),
        ("Endereço", "aprovado", emp.endereco, ENDERECO_RECEITA, "Similaridade: 100%"),
    ]
    assert v.model_dump(exclude={"campos"}) == {
        "cnpj": LIMPO, "razao_social_contrato": "Acme Comércio Ltda.", "razao_social_receita": "ACME COMERCIO LTDA",
        "papel_no_contrato": "contratada", "cnpj_encontrado": True, "cnpj_buscado_por_nome": False,
        "empresa_ativa": True, "razao_social_confere": True, "socios": [{"nome": "ANA"}], "problemas": [],
    }
    assert list(cache) == [LIMPO, "acme comercio ltda."]
    assert all(r is rec for r in cache.values())
    assert fakes.adapter.calls == [("validate", LIMPO), ("lookup", LIMPO)]
    assert capsys.readouterr().out == (
        "🏢 \n--- Verificando: Acme Comércio Ltda. ---\n"
        "🔍 Consultando CNPJ 11.222.333/0001-81...\n")


def test_found_by_name_after_rejected_cnpj(fakes, capsys):
    rec = registro(cnpj="99.888.777/0001-66")
    fakes.adapter.invalid.add("12345678000100")
    fakes.adapter.by_name["Acme"] = rec
    c = ck.ContractChecker("BR")
    (v,), cache = c._validar_empresas([EmpresaExtraida(cnpj="12.345.678/0001-00", razao_social="Acme")])
    assert campos(v)[0] == ("CNPJ", "aprovado", "12.345.678/0001-00", "99.888.777/0001-66", "CNPJ encontrado")
    assert v.cnpj == "99.888.777/0001-66" and v.cnpj_buscado_por_nome is True
    assert list(cache) == ["99888777000166", "acme"]
    assert fakes.adapter.calls == [("validate", "12345678000100"), ("search", "Acme")]
    assert capsys.readouterr().out == (
        "🏢 \n--- Verificando: Acme ---\n🔎 Buscando por nome: Acme...\n ✅ Encontrado: 99.888.777/0001-66\n")


@pytest.mark.parametrize("lookup_result", [None, {}])
def test_lookup_miss_falls_back_to_name_search(fakes, lookup_result):
    fakes.adapter.records[LIMPO] = lookup_result
    fakes.adapter.by_name["Acme"] = registro()
    c = ck.ContractChecker("BR", verbose=False)
    (v,), cache = c._validar_empresas([EmpresaExtraida(cnpj=CNPJ, razao_social="Acme")])
    assert fakes.adapter.calls == [("validate", LIMPO), ("lookup", LIMPO), ("search", "Acme")]
    assert v.cnpj_encontrado and v.cnpj_buscado_por_nome


def test_company_without_cnpj_found_by_name(fakes):
    fakes.adapter.by_name["Acme"] = registro()
    c = ck.ContractChecker("BR", verbose=False)
    (v,), _ = c._validar_empresas([EmpresaExtraida(razao_social="Acme", cnpj="")])
    assert campos(v)[0][2] == "(buscado automaticamente)"
    assert fakes.adapter.calls == [("search", "Acme")]


@pytest.mark.parametrize("emp, calls, heading", [
    (EmpresaExtraida(), [], "Empresa"),
    (EmpresaExtraida(cnpj="123", razao_social="Fantasma"), [("validate", "123"), ("search", "Fantasma")], "Fantasma"),
    (EmpresaExtraida(cnpj=CNPJ), [("validate", LIMPO), ("lookup", LIMPO)], "Empresa"),
])
def test_not_found(fakes, capsys, emp, calls, heading):
    c = ck.ContractChecker("BR")
    (v,), cache = c._validar_empresas([emp])
    assert cache == {}
    assert campos(v) == [("CNPJ", "reprovado", emp.cnpj or "(não informado)", None,
                          "CNPJ não encontrado na Receita Federal")]
    assert v.problemas == ["CNPJ não encontrado"]
    assert v.cnpj == (emp.cnpj or "") and v.razao_social_contrato == emp.razao_social
    assert not v.cnpj_encontrado and not v.cnpj_buscado_por_nome and not v.empresa_ativa
    assert v.razao_social_receita is None and v.socios == []
    assert fakes.adapter.calls == calls
    assert capsys.readouterr().out.startswith(f"🏢 \n--- Verificando: {heading} ---\n")


@pytest.mark.parametrize("situacao, status, mensagem, problemas", [
    ("ATIVA", "aprovado", "Empresa ATIVA", []),
    ("ativa", "aprovado", "Empresa ATIVA", []),
    ("BAIXADA", "reprovado", "Empresa BAIXADA", ["Empresa com situação: BAIXADA"]),
    ("inapta", "reprovado", "Empresa INAPTA", ["Empresa com situação: INAPTA"]),
    (None, "reprovado", "Empresa ", ["Empresa com situação: "]),  # key missing
])
def test_registration_status(fakes, situacao, status, mensagem, problemas):
    rec = registro(situacao=situacao)
    if situacao is None:
        del rec["situacao"]
    fakes.adapter.records[LIMPO] = rec
    c = ck.ContractChecker("BR", verbose=False)
    (v,), _ = c._validar_empresas([EmpresaExtraida(cnpj=CNPJ, razao_social="ACME COMERCIO LTDA")])
    assert campos(v)[1] == ("Situação Cadastral", status, "-", (situacao or "").upper(), mensagem)
    assert v.problemas == problemas and v.empresa_ativa is (status == "aprovado")


def test_divergences_are_pending_never_problems(fakes, monkeypatch):
    fakes.adapter.records[LIMPO] = registro(razao="OUTRA EMPRESA SA")
    monkeypatch.setattr(ck, "comparar_enderecos", lambda e, d: (False, 0.125, "RUA X"))
    c = ck.ContractChecker("BR", verbose=False)
    (v, w), cache = c._validar_empresas([
        EmpresaExtraida(cnpj=CNPJ, razao_social="Acme", endereco="Rua Y"),
        EmpresaExtraida(cnpj=CNPJ),  # no legal name, no address
    ])
    assert campos(v)[2:] == [("Razão Social", "pendente", "Acme", "OUTRA EMPRESA SA", "Divergente"),
                             ("Endereço", "pendente", "Rua Y", "RUA X", "Similaridade: 12%")]
    assert v.problemas == [] and v.razao_social_confere is False
    assert campos(w)[2:] == [("Razão Social", "pendente", None, "OUTRA EMPRESA SA", "Divergente")]
    assert list(cache) == [LIMPO, "acme"]


def test_cache_keeps_the_later_record_in_the_first_position(fakes):
    first, second = registro(razao="A"), registro(razao="B")
    c = ck.ContractChecker("BR", verbose=False)
    seq = iter([first, second])
    c.adapter.lookup_company = lambda cnpj: next(seq)
    _, cache = c._validar_empresas([EmpresaExtraida(cnpj=CNPJ, razao_social="Primeira"),
                                    EmpresaExtraida(cnpj=LIMPO, razao_social="Segunda")])
    assert list(cache) == [LIMPO, "primeira", "segunda"]
    assert cache[LIMPO] is second and cache["primeira"] is first


def test_globals_and_methods_are_looked_up_at_call_time(fakes, monkeypatch):
    fakes.adapter.records["X"] = registro(situacao="ATIVA")
    monkeypatch.setattr(ck, "limpar_cnpj", lambda c: "X")
    monkeypatch.setattr(ck, "formatar_cnpj", lambda c: "fmt")
    fakes.adapter.validate_company_id = lambda c: True
    c = ck.ContractChecker("BR", verbose=False)
    c._comparar_nomes = lambda a, b: True
    c._normalizar_texto = lambda t: "chave"
    (v,), cache = c._validar_empresas([EmpresaExtraida(cnpj="qualquer", razao_social="Nome")])
    assert v.razao_social_confere is True and list(cache) == ["X", "chave"]


@pytest.mark.parametrize("compare_result, exc, msg", [
    ((True, 1.0), ValueError, "need more than 2 values to unpack"),
    ((True, 1.0, "a", "b"), ValueError, "too many values to unpack (expected 3)"),
    (None, TypeError, None),
])
def test_address_result_must_have_three_values(fakes, monkeypatch, compare_result, exc, msg):
    fakes.adapter.records[LIMPO] = registro()
    monkeypatch.setattr(ck, "comparar_enderecos", lambda e, d: compare_result)
    c = ck.ContractChecker("BR", verbose=False)
    with pytest.raises(exc) as e:
        c._validar_empresas([EmpresaExtraida(cnpj=CNPJ, endereco="Rua")])
    if msg:
        assert str(e.value) == msg


def test_adapter_faults_propagate(fakes):
    c = ck.ContractChecker("BR", verbose=False)
    fakes.adapter.records[LIMPO] = registro(situacao=3)
    with pytest.raises(AttributeError):
        c._validar_empresas([EmpresaExtraida(cnpj=CNPJ)])
    fakes.adapter.records[LIMPO] = registro(razao=None)
    with pytest.raises(TypeError, match="Argument 'nome2' has incorrect type"):
        c._validar_empresas([EmpresaExtraida(cnpj=CNPJ)])
    fakes.adapter.lookup_company = lambda c: 1 / 0
    with pytest.raises(ZeroDivisionError):
        c._validar_empresas([EmpresaExtraida(cnpj=CNPJ)])


def test_empty_list_and_argument_errors(fakes, capsys):
    c = ck.ContractChecker("BR")
    assert c._validar_empresas([]) == ([], {})
    assert c._validar_empresas(empresas=[]) == ([], {})
    assert capsys.readouterr().out == ""
    for bad, name in [(None, "NoneType"), ((), "tuple"), (type("L", (list,), {})(), "L")]:
        with pytest.raises(TypeError) as e:
            c._validar_empresas(bad)
        assert str(e.value) == f"Argument 'empresas' has incorrect type (expected list, got {name})"
