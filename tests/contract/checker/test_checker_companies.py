import datetime

import pytest

from sorvane import exceptions
from sorvane.contract import checker as ck
from sorvane.exceptions import RegistryUnavailableError, SnapshotIncompleteError, SorvaneError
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
        ("Endereço", "aprovado", emp.endereco, ENDERECO_RECEITA, "Mesmo CEP e mesmo número"),
    ]
    assert v.model_dump(exclude={"campos"}) == {
        "cnpj": LIMPO, "razao_social_contrato": "Acme Comércio Ltda.", "razao_social_receita": "ACME COMERCIO LTDA",
        "papel_no_contrato": "contratada", "cnpj_encontrado": True, "cnpj_buscado_por_nome": False,
        "empresa_ativa": True, "razao_social_confere": True, "socios": [{"nome": "ANA"}], "problemas": [],
        "fonte": "teste", "data_referencia": None, "origem": None,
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
    # another CNPJ than the contract's: maybe a homonym, so a person decides
    assert campos(v)[0] == ("CNPJ", "pendente", "12.345.678/0001-00", "99.888.777/0001-66",
                            "CNPJ do contrato (12.345.678/0001-00) difere do encontrado por nome "
                            "(99.888.777/0001-66)")
    assert v.problemas == ["CNPJ do contrato (12.345.678/0001-00) difere do CNPJ da empresa encontrada "
                           "por nome (99.888.777/0001-66)"]
    assert v.cnpj == "99.888.777/0001-66" and v.cnpj_buscado_por_nome is True and v.cnpj_encontrado
    assert list(cache) == ["99888777000166", "acme"]
    assert fakes.adapter.calls == [("validate", "12345678000100"), ("search", "Acme")]
    assert capsys.readouterr().out == (
        "🏢 \n--- Verificando: Acme ---\n🔎 Buscando por nome: Acme...\n ✅ Encontrado: 99.888.777/0001-66\n")


@pytest.mark.parametrize("contrato, lookup, registro_cnpj, status", [
    ("11.222.333/0001-81", None, "99888777000166", "pendente"),    # valid CNPJ unknown, a namesake found
    ("11.222.333/0001-81", None, "11222333000181", "aprovado"),    # the same CNPJ in another layout
    ("11222333000181", {}, "11.222.333/0001-81", "aprovado"),
    ("123", None, "11222333000181", "pendente"),                   # malformed contract CNPJ
    ("11.222.333/0001-81", None, "", "pendente"),                  # record without CNPJ
    ("", None, "11222333000181", "aprovado"),                      # no CNPJ in the contract to differ
    (None, None, "11222333000181", "aprovado"),
])
def test_cnpj_field_after_a_name_search(fakes, contrato, lookup, registro_cnpj, status):
    fakes.adapter.records[LIMPO] = lookup
    fakes.adapter.by_name["Acme"] = registro(cnpj=registro_cnpj)
    c = ck.ContractChecker("BR", verbose=False)
    (v,), _ = c._validar_empresas([EmpresaExtraida(cnpj=contrato, razao_social="Acme")])
    campo_cnpj = campos(v)[0]
    assert campo_cnpj[:2] == ("CNPJ", status) and v.cnpj_buscado_por_nome
    if status == "pendente":
        assert campo_cnpj[4] == f"CNPJ do contrato ({contrato}) difere do encontrado por nome ({registro_cnpj})"
        assert contrato in v.problemas[0] and f"({registro_cnpj})" in v.problemas[0]
    else:
        assert campo_cnpj[4] == "CNPJ encontrado" and v.problemas == []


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


# --- registry that could not be asked ------------------------------------------------

MOTIVO = "BrasilAPI: tempo esgotado; ReceitaWS: HTTP 503"


def raising(exc):
    def fn(arg):
        raise exc
    return fn


@pytest.mark.parametrize("emp, lookup, search, calls", [
    # the lookup could not ask; the search (maybe another source) finds nothing: still not "not found"
    (EmpresaExtraida(cnpj=CNPJ, razao_social="Acme"), RegistryUnavailableError(MOTIVO), None,
     [("validate", LIMPO), ("search", "Acme")]),
    (EmpresaExtraida(cnpj=CNPJ), RegistryUnavailableError(MOTIVO), None, [("validate", LIMPO)]),
    (EmpresaExtraida(cnpj=CNPJ, razao_social="Acme"), RegistryUnavailableError(MOTIVO),
     SnapshotIncompleteError("outro motivo"), [("validate", LIMPO)]),          # the first reason stays
    (EmpresaExtraida(cnpj="123", razao_social="Acme"), None, SnapshotIncompleteError(MOTIVO),
     [("validate", "123")]),
    (EmpresaExtraida(razao_social="Acme"), None, RegistryUnavailableError(MOTIVO), []),
])
def test_registry_unavailable_is_pending_not_not_found(fakes, capsys, emp, lookup, search, calls):
    if lookup is not None:
        fakes.adapter.lookup_company = raising(lookup)
    if search is not None:
        fakes.adapter.search_companies = raising(search)
    c = ck.ContractChecker("BR")
    (v,), cache = c._validar_empresas([emp])
    assert campos(v) == [("CNPJ", "pendente", emp.cnpj or "(não informado)", None,
                          f"Cadastro indisponível: {MOTIVO}")]
    assert v.problemas == [f"Cadastro indisponível: {MOTIVO}"]
    assert not v.cnpj_encontrado and v.cnpj == (emp.cnpj or "") and cache == {}
    assert fakes.adapter.calls == calls
    out = capsys.readouterr().out
    assert f"⚠️ Cadastro indisponível: {MOTIVO}\n" in out and "não encontrado" not in out


def test_unavailable_lookup_then_found_by_name(fakes, capsys):
    fakes.adapter.lookup_company = raising(RegistryUnavailableError(MOTIVO))
    fakes.adapter.by_name["Acme"] = registro()
    c = ck.ContractChecker("BR")
    (v,), cache = c._validar_empresas([EmpresaExtraida(cnpj=CNPJ, razao_social="Acme")])
    assert campos(v)[0] == ("CNPJ", "aprovado", CNPJ, LIMPO, "CNPJ encontrado")
    assert v.problemas == [] and v.cnpj_buscado_por_nome and list(cache) == [LIMPO, "acme"]
    capsys.readouterr()

    # Another CNPJ under that name may be a namesake: without the contract CNPJ's own
    # lookup it is not taken for the company, and its partners judge no signatory.
    fakes.adapter.by_name["Acme"] = registro(cnpj="99888777000166", socios=[{"nome": "OUTRO"}])
    (v,), cache = c._validar_empresas([EmpresaExtraida(cnpj=CNPJ, razao_social="Acme")])
    assert campos(v) == [("CNPJ", "pendente", CNPJ, None, f"Cadastro indisponível: {MOTIVO}")]
    assert cache == {} and not v.cnpj_encontrado and v.cnpj == CNPJ
    assert "⚠️ Encontrado por nome com outro CNPJ (99888777000166): não usado sem a consulta do CNPJ do contrato\n" \
        in capsys.readouterr().out


@pytest.mark.parametrize("exc, motivo", [
    (RegistryUnavailableError("  linha um\n  linha dois \r\n"), "linha um linha dois"),
    (RegistryUnavailableError(""), "motivo não informado"),
    (type("Sub", (SnapshotIncompleteError,), {"reason": None})("snapshot sem sócios"), "snapshot sem sócios"),
])
def test_unavailable_reason_is_one_line(fakes, exc, motivo):
    fakes.adapter.lookup_company = raising(exc)
    c = ck.ContractChecker("BR", verbose=False)
    (v,), _ = c._validar_empresas([EmpresaExtraida(cnpj=CNPJ)])
    assert v.problemas == [f"Cadastro indisponível: {motivo}"]


@pytest.mark.parametrize("exc", [SorvaneError("base"), ConnectionError("rede"), KeyboardInterrupt()])
def test_only_registry_unavailable_is_caught(fakes, exc):
    fakes.adapter.lookup_company = raising(exc)
    c = ck.ContractChecker("BR", verbose=False)
    with pytest.raises(type(exc)):
        c._validar_empresas([EmpresaExtraida(cnpj=CNPJ, razao_social="Acme")])
    assert ("search", "Acme") not in fakes.adapter.calls


def test_unavailable_class_read_from_its_module_at_each_call(fakes, monkeypatch):
    class Outra(Exception):
        pass
    fakes.adapter.lookup_company = raising(Outra("x"))
    c = ck.ContractChecker("BR", verbose=False)
    monkeypatch.setattr(exceptions, "RegistryUnavailableError", Outra)
    (v,), _ = c._validar_empresas([EmpresaExtraida(cnpj=CNPJ)])
    assert v.campos[0].status == "pendente"
    monkeypatch.undo()
    with pytest.raises(Outra):
        c._validar_empresas([EmpresaExtraida(cnpj=CNPJ)])


def test_snapshot_release_date_is_kept(fakes):
    fakes.adapter.records[LIMPO] = registro(fonte="Snapshot Receita Federal", data_referencia="2026-06-13")
    fakes.adapter.by_name["Beta"] = registro(cnpj="99888777000166", fonte="Snapshot Receita Federal",
                                             data_referencia=datetime.date(2026, 5, 9))
    c = ck.ContractChecker("BR", verbose=False)
    (v, w), _ = c._validar_empresas([EmpresaExtraida(cnpj=CNPJ), EmpresaExtraida(razao_social="Beta")])
    assert (v.fonte, v.data_referencia) == ("Snapshot Receita Federal", "2026-06-13")
    assert (w.fonte, w.data_referencia) == ("Snapshot Receita Federal", "2026-05-09")


@pytest.mark.parametrize("contrato, receita, confere", [
    ("Acme Comércio Ltda.", "ACME COMERCIO LTDA", True),
    ("ACME IND. E COM. DE PEÇAS LTDA", "ACME INDUSTRIA E COMERCIO DE PECAS LTDA", True),
    ("QUEIROZ DISTRIBUIÇÃO S.A. (“Depositante”)", "QUEIROZ DISTRIBUICAO S.A.", True),   # the party's label
    ("DISTRIBUIDORA DE REFRIGE\x02RAÇÃO LTDA", "DISTRIBUIDORA DE REFRIGERACAO LTDA", True),  # text-layer mark
    ("PESSOA JURÍDICA SUPERMERCADOS MARCHETTI LTDA", "SUPERMERCADOS MARCHETTI LTDA", True),
    ("SCHULTZ MÓVEIS E DECORAÇÕES LTDA", "CASA SCHULTZ COMERCIO DE MOBILIARIO LTDA", False),  # a former name
    ("ACME", "ACME SERVICOS LTDA", False),
])
def test_legal_name_is_approved_only_when_it_is_the_same_name(fakes, contrato, receita, confere):
    fakes.adapter.records[LIMPO] = registro(razao=receita)
    c = ck.ContractChecker("BR", verbose=False)
    (v,), _ = c._validar_empresas([EmpresaExtraida(cnpj=CNPJ, razao_social=contrato)])
    (razao,) = [f for f in v.campos if f.campo == "Razão Social"]
    assert (razao.status, razao.mensagem, v.razao_social_confere) == (
        ("aprovado", "Confere", True) if confere else ("pendente", "Divergente", False))
