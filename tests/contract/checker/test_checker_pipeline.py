import io
import sys
from types import SimpleNamespace

import pytest

from sorvane.contract import checker as ck
from sorvane.contract.models import AssinaturaVerificada, CampoVerificado, EmpresaVerificada
from support.checker_fakes import registro, socio

HEAVY = "=" * 60
LIGHT = "─" * 60
PENDING = {
    "resultado_final": "PENDENTE",
    "justificativa": "Sorvane não disponível. Instale com: pip install sorvane",
    "campos_aprovados": [], "campos_reprovados": [],
    "campos_pendentes": ["Extração de dados não disponível"],
    "empresas": [], "assinaturas": [],
}
HEADER = [" ", HEAVY, "🔍 VERIFICAÇÃO DE LEGITIMIDADE DE CONTRATO", "📄 Arquivo: contrato.pdf", " " + HEAVY]


def campo(nome, status):
    return CampoVerificado(campo=nome, status=status, mensagem="m")


# --- full run ------------------------------------------------------------------------


def full_answers(fakes):
    fakes.adapter.records["11222333000181"] = registro(socios=[socio("ANA LIMA SOUZA", "Diretora")])
    dados = {"tipo_contrato": "Prestação de serviços", "foro": "São Paulo"}
    fakes.answers.update({
        "empresas": {"empresas": [{"cnpj": "11.222.333/0001-81", "razao_social": "ACME Comércio Ltda",
                                   "papel_no_contrato": "contratada", "extra": "ignorado"}]},
        "assinaturas": {"assinaturas": [{"nome_signatario": "Ana Lima Souza", "cargo": "Diretora",
                                         "cnpj_empresa": "11222333000181"}]},
        "dados_contrato": dados,
    })
    return dados


def test_full_run_result(fakes, documento, capsys):
    dados = full_answers(fakes)
    c = ck.ContractChecker("BR", verbose=False)
    r = c.verificar(documento)
    assert capsys.readouterr().out == ""
    assert fakes.processed == [str(documento)]
    assert list(r) == ["resultado_final", "justificativa", "campos_aprovados", "campos_reprovados",
                       "campos_pendentes", "total_campos", "total_aprovados", "total_reprovados",
                       "total_pendentes", "empresas", "assinaturas", "dados_contrato", "metricas"]
    assert r["resultado_final"] == "APROVADO"
    assert r["justificativa"] == "Todos os 4 campos verificados foram aprovados"
    assert r["campos_aprovados"] == [
        "CNPJ - ACME COMERCIO LTDA", "Situação Cadastral - ACME COMERCIO LTDA",
        "Razão Social - ACME COMERCIO LTDA", "Poder de Assinatura - Ana Lima Souza"]
    assert (r["total_campos"], r["total_aprovados"], r["total_reprovados"], r["total_pendentes"]) == (4, 4, 0, 0)
    assert r["dados_contrato"] is dados
    assert list(r["metricas"].items()) == [("tokens", 12345), ("custo_usd", 0.5), ("tempo_segundos", 3.14159)]
    (emp,) = r["empresas"]
    assert type(emp) is dict and emp["cnpj"] == "11222333000181" and emp["campos"][0]["campo"] == "CNPJ"
    (ass,) = r["assinaturas"]
    assert ass["tem_poder_assinatura"] is True and ass["qualificacao_qsa"] == "Diretora"
    # one lookup per company, none per signatory
    assert fakes.adapter.calls == [("validate", "11222333000181"), ("lookup", "11222333000181")]


def test_full_run_verbose_output(fakes, documento, capsys):
    full_answers(fakes)
    c = ck.ContractChecker("BR")
    c.verificar(str(documento))
    lines = capsys.readouterr().out.split("\n")
    assert lines[:5] == HEADER
    assert lines[5:13] == [
        " ", "📤 Extraindo dados do contrato...", "🏢 Empresas extraídas: 1", "✍️ Assinaturas extraídas: 1",
        " ", "🔍 Validando empresas na Receita Federal...", "🏢 ", "--- Verificando: ACME Comércio Ltda ---"]
    start = lines.index("✅✅✅ RESULTADO FINAL: APROVADO ✅✅✅")
    assert lines[start - 1] == HEAVY and "   Tokens: 12,345" in lines[start:]
    assert lines[-2:] == [HEAVY, ""]


@pytest.mark.parametrize("answers, empresas, assinaturas, dados", [
    ({}, 0, 0, {}),
    ({"empresas": None, "assinaturas": {}, "dados_contrato": []}, 0, 0, {}),
    ({"empresas": {"outra": 1}, "assinaturas": {"assinaturas": []}}, 0, 0, {}),
    ({"empresas": {"empresas": [{}, {"cnpj": ""}]}, "dados_contrato": {"a": 1}}, 2, 0, {"a": 1}),
])
def test_extraction_answers(fakes, documento, answers, empresas, assinaturas, dados):
    fakes.answers.update(answers)
    c = ck.ContractChecker("BR", verbose=False)
    seen = {}

    def validar_empresas(lista):
        seen["empresas"] = lista
        return [], {}

    def validar_assinaturas(lista, cache):
        seen["assinaturas"] = lista
        return []
    c._validar_empresas = validar_empresas
    c._validar_assinaturas = validar_assinaturas
    r = c.verificar(documento)
    assert len(seen["empresas"]) == empresas and len(seen["assinaturas"]) == assinaturas
    # nothing verified is not an approval: the run goes to manual review
    assert r["dados_contrato"] == dados and r["resultado_final"] == "PENDENTE"
    assert r["justificativa"] == "Nenhum campo verificado: requer análise manual"
    assert (r["total_campos"], r["campos_pendentes"]) == (0, [])


def test_registry_unavailable_gives_pending_with_the_reason(fakes, documento, capsys):
    """One company's registry could not be asked: its signatory is pending, not rejected,
    and the verdict names the reason; the other company is verified as usual."""
    from sorvane.exceptions import RegistryUnavailableError

    full_answers(fakes)
    fakes.answers["empresas"]["empresas"].append({"cnpj": "99.888.777/0001-66", "razao_social": "Beta SA"})
    fakes.answers["assinaturas"]["assinaturas"].append(
        {"nome_signatario": "Rui Costa", "empresa_representada": "Beta SA", "cnpj_empresa": "99.888.777/0001-66"})
    lookup = fakes.adapter.lookup_company

    def lookup_company(cnpj):
        if cnpj == "99888777000166":
            raise RegistryUnavailableError("BrasilAPI: tempo esgotado")
        return lookup(cnpj)
    fakes.adapter.lookup_company = lookup_company
    # a namesake of another CNPJ, whose partners must not judge Beta's signatory
    fakes.adapter.by_name["Beta SA"] = registro(cnpj="55444333000122", razao="BETA SA", socios=[socio("OUTRA")])
    c = ck.ContractChecker("BR", verbose=False)
    r = c.verificar(documento)
    assert (r["resultado_final"], r["justificativa"]) == ("PENDENTE", "Cadastro indisponível: BrasilAPI: tempo esgotado")
    assert r["campos_reprovados"] == []
    assert r["campos_pendentes"] == ["CNPJ - Beta SA", "Poder de Assinatura - Rui Costa"]
    assert len(r["campos_aprovados"]) == 4
    beta = r["empresas"][1]
    assert beta["campos"][0]["mensagem"] == "Cadastro indisponível: BrasilAPI: tempo esgotado"
    assert not beta["cnpj_encontrado"] and r["assinaturas"][1]["campos"][0]["status"] == "pendente"
    assert ("search", "Beta SA") in fakes.adapter.calls
    c.verbose = True
    c.verificar(documento)
    out = capsys.readouterr().out
    assert (f"⚠️⚠️⚠️ RESULTADO FINAL: PENDENTE ⚠️⚠️⚠️\n{HEAVY}\n"
            "   Cadastro indisponível: BrasilAPI: tempo esgotado\n") in out
    assert "não encontrado" not in out


def test_extracted_items_must_be_mappings(fakes, documento):
    fakes.answers["empresas"] = {"empresas": [None]}
    c = ck.ContractChecker("BR", verbose=False)
    with pytest.raises(TypeError) as e:
        c.verificar(documento)
    assert str(e.value) == "argument after ** must be a mapping, not NoneType"


# --- verdict --------------------------------------------------------------------------


@pytest.mark.parametrize("empresas, assinaturas, esperado", [
    ([EmpresaVerificada(razao_social_receita="ACME", campos=[campo("CNPJ", "aprovado"), campo("Situação Cadastral", "aprovado"),
                                                             campo("Razão Social", "pendente")])],
     [AssinaturaVerificada(nome_signatario="Zé", campos=[campo("Poder de Assinatura", "reprovado")])],
     ("REPROVADO", "1 campo(s) reprovado(s)", ["CNPJ - ACME", "Situação Cadastral - ACME"],
      ["Poder de Assinatura - Zé"], ["Razão Social - ACME"], (4, 2, 1, 1))),
    ([EmpresaVerificada(razao_social_receita="", razao_social_contrato="Acme", campos=[campo("CNPJ", "aprovado")]),
      EmpresaVerificada(cnpj="123", campos=[campo("Endereço", "pendente")]),
      EmpresaVerificada(campos=[campo("Razão Social", "pendente")])],
     [AssinaturaVerificada(nome_signatario="(não identificado)", campos=[campo("Identificação", "nao_verificado")])],
     ("PENDENTE", "2 campo(s) requer(em) análise manual", ["CNPJ - Acme"], [],
      ["Endereço - 123", "Razão Social - None"], (3, 1, 0, 2))),
    ([], [AssinaturaVerificada(nome_signatario="Ana", campos=[campo("Poder de Assinatura", "aprovado")])],
     ("APROVADO", "Todos os 1 campos verificados foram aprovados", ["Poder de Assinatura - Ana"], [], [], (1, 1, 0, 0))),
    ([EmpresaVerificada(campos=[])],
     [AssinaturaVerificada(nome_signatario="(não identificado)", campos=[campo("Identificação", "nao_verificado")])],
     ("PENDENTE", "Nenhum campo verificado: requer análise manual", [], [], [], (0, 0, 0, 0))),
    # every company passes but nobody was seen signing
    ([EmpresaVerificada(razao_social_receita="ACME", campos=[campo("CNPJ", "aprovado")])], [],
     ("PENDENTE", "Nenhum signatário identificado: requer análise manual", ["CNPJ - ACME"], [], [], (1, 1, 0, 0))),
    # a signatory was extracted, though not identified: the rule above does not apply
    ([EmpresaVerificada(razao_social_receita="ACME", campos=[campo("CNPJ", "aprovado")])],
     [AssinaturaVerificada(nome_signatario="(não identificado)", campos=[campo("Identificação", "nao_verificado")])],
     ("APROVADO", "Todos os 1 campos verificados foram aprovados", ["CNPJ - ACME"], [], [], (1, 1, 0, 0))),
    ([EmpresaVerificada(razao_social_receita="ACME", campos=[campo("CNPJ", "aprovado"), campo("Endereço", "pendente")])],
     [], ("PENDENTE", "1 campo(s) requer(em) análise manual", ["CNPJ - ACME"], [], ["Endereço - ACME"], (2, 1, 0, 1))),
    ([EmpresaVerificada(razao_social_receita="ACME", campos=[campo("Situação Cadastral", "reprovado")])], [],
     ("REPROVADO", "1 campo(s) reprovado(s)", [], ["Situação Cadastral - ACME"], [], (1, 0, 1, 0))),
    # a registry that could not be asked gives the justification of a pending verdict ...
    ([EmpresaVerificada(razao_social_receita="ACME", campos=[campo("CNPJ", "aprovado")],
                        problemas=["Empresa com situação: X"]),
      EmpresaVerificada(cnpj="123", campos=[campo("CNPJ", "pendente")],
                        problemas=["Cadastro indisponível: BrasilAPI fora do ar"]),
      EmpresaVerificada(cnpj="456", campos=[campo("CNPJ", "pendente")], problemas=["Cadastro indisponível: outro"])],
     [AssinaturaVerificada(nome_signatario="Ana", campos=[campo("Poder de Assinatura", "pendente")])],
     ("PENDENTE", "Cadastro indisponível: BrasilAPI fora do ar", ["CNPJ - ACME"], [],
      ["CNPJ - 123", "CNPJ - 456", "Poder de Assinatura - Ana"], (4, 1, 0, 3))),
    # ... but never outweighs a rejected field
    ([EmpresaVerificada(cnpj="123", campos=[campo("CNPJ", "pendente")], problemas=["Cadastro indisponível: x"]),
      EmpresaVerificada(cnpj="456", campos=[campo("Situação Cadastral", "reprovado")])],
     [AssinaturaVerificada(nome_signatario="Ana", campos=[campo("Poder de Assinatura", "aprovado")])],
     ("REPROVADO", "1 campo(s) reprovado(s)", ["Poder de Assinatura - Ana"], ["Situação Cadastral - 456"],
      ["CNPJ - 123"], (3, 1, 1, 1))),
])
def test_verdict(fakes, documento, empresas, assinaturas, esperado):
    c = ck.ContractChecker("BR", verbose=False)
    c._validar_empresas = lambda lista: (empresas, {})
    c._validar_assinaturas = lambda lista, cache: assinaturas
    r = c.verificar(documento)
    final, just, aprov, reprov, pend, totals = esperado
    assert (r["resultado_final"], r["justificativa"]) == (final, just)
    assert (r["campos_aprovados"], r["campos_reprovados"], r["campos_pendentes"]) == (aprov, reprov, pend)
    assert (r["total_campos"], r["total_aprovados"], r["total_reprovados"], r["total_pendentes"]) == totals
    assert r["empresas"] == [e.model_dump() for e in empresas]
    assert r["assinaturas"] == [a.model_dump() for a in assinaturas]


def test_verdict_on_records_without_a_problem_list(fakes, documento):
    emp = SimpleNamespace(razao_social_receita="A", campos=[campo("CNPJ", "pendente")], model_dump=dict)
    c = ck.ContractChecker("BR", verbose=False)
    c._validar_empresas = lambda lista: ([emp], {})
    c._validar_assinaturas = lambda lista, cache: []
    r = c.verificar(documento)
    assert (r["resultado_final"], r["justificativa"]) == ("PENDENTE", "1 campo(s) requer(em) análise manual")


def test_report_gets_the_records_and_metrics_objects(fakes, documento):
    emps = [EmpresaVerificada(razao_social_receita="ACME", campos=[campo("CNPJ", "aprovado")])]
    c = ck.ContractChecker("BR", verbose=True)
    c._log = lambda msg, emoji="": None
    c._validar_empresas = lambda lista: (emps, {})
    c._validar_assinaturas = lambda lista, cache: []
    got = {}
    c._imprimir_relatorio = lambda **kw: got.update(kw)
    c.verificar(documento)
    assert list(got) == ["resultado_final", "justificativa", "campos_aprovados", "campos_reprovados",
                         "campos_pendentes", "empresas", "assinaturas", "dados_contrato", "metricas"]
    assert got["empresas"] is emps and got["metricas"] is fakes.metrics and got["dados_contrato"] == {}


def test_validation_must_return_two_values(fakes, documento):
    c = ck.ContractChecker("BR", verbose=False)
    c._validar_empresas = lambda lista: ([], {}, None)
    with pytest.raises(ValueError, match=r"^too many values to unpack \(expected 2\)$"):
        c.verificar(documento)


# --- missing file and unavailable engine --------------------------------------------


def test_missing_file_raises_before_anything(fakes, tmp_path, capsys):
    fakes.auth_cls.is_sorvane_available = False
    c = ck.ContractChecker("BR")
    path = tmp_path / "sub" / "nao.pdf"
    with pytest.raises(FileNotFoundError) as e:
        c.verificar(path)
    assert str(e.value) == f"Arquivo não encontrado: {path}"
    assert capsys.readouterr().out == "" and c._sorvane_available is None


def test_unavailable_engine_gives_the_pending_result(fakes, documento, capsys):
    fakes.auth_cls.is_sorvane_available = False
    c = ck.ContractChecker("BR")
    assert c.verificar(documento=documento) == PENDING
    assert list(c.verificar(str(documento))) == list(PENDING)
    out = capsys.readouterr().out.split("\n")
    warn = "⚠️ Sorvane não disponível. Instale com: pip install sorvane"
    assert out == HEADER + [warn] + HEADER + [""]
    c.verbose = False
    assert c.verificar(documento) == PENDING and capsys.readouterr().out == ""
    assert fakes.engines == []


def test_the_pending_result_of_a_document_not_verified():
    assert ck.resultado_pendente(PENDING["justificativa"], iter(PENDING["campos_pendentes"])) == PENDING
    assert ck.resultado_pendente(justificativa="ilegível") == {**PENDING, "justificativa": "ilegível",
                                                               "campos_pendentes": []}
    with pytest.raises(TypeError, match=r"^Argument 'justificativa' has incorrect type \(expected str, got NoneType\)$"):
        ck.resultado_pendente(None)
    with pytest.raises(TypeError):
        ck.resultado_pendente("x", 3)


def test_argument_errors(checker):
    with pytest.raises(TypeError, match=r"^verificar\(\) takes exactly 1 positional argument \(0 given\)$"):
        checker.verificar()
    with pytest.raises(TypeError):
        checker.verificar(None)  # refused by Path


# --- report ---------------------------------------------------------------------------


def report_args(**over):
    args = dict(
        resultado_final="REPROVADO", justificativa="1 campo(s) reprovado(s)",
        campos_aprovados=["CNPJ - ACME"], campos_reprovados=["Poder de Assinatura - Zé"], campos_pendentes=[],
        empresas=[
            EmpresaVerificada(cnpj="111", razao_social_receita="ACME", empresa_ativa=True, cnpj_buscado_por_nome=True,
                              campos=[CampoVerificado(campo="CNPJ", status="aprovado", mensagem="CNPJ encontrado")]),
            EmpresaVerificada(cnpj="", razao_social_receita="", razao_social_contrato=None),
        ],
        assinaturas=[
            AssinaturaVerificada(nome_signatario="Zé", cargo="Diretor", campos=[
                CampoVerificado(campo="Poder de Assinatura", status="reprovado", mensagem="Sem poder")]),
            AssinaturaVerificada(nome_signatario=""),
        ],
        dados_contrato={}, metricas=SimpleNamespace(tokens=12345, cost_usd=0.5, time_seconds=3.14159))
    args.update(over)
    return args


def test_report_lines(checker, capsys):
    assert checker._imprimir_relatorio(**report_args()) is None
    assert capsys.readouterr().out.split("\n") == [
        "", HEAVY, "❌❌❌ RESULTADO FINAL: REPROVADO ❌❌❌", HEAVY, "   1 campo(s) reprovado(s)",
        "", LIGHT, "📋 CAMPOS VERIFICADOS", LIGHT,
        "   ✅ Aprovados: 1", "   ❌ Reprovados: 1", "   ⚠️ Pendentes: 0",
        "", "   ✅ APROVADOS:", "      • CNPJ - ACME",
        "", "   ❌ REPROVADOS:", "      • Poder de Assinatura - Zé",
        "", LIGHT, "🏢 EMPRESAS (2)", LIGHT,
        "", "   ✅ ACME", "      CNPJ: 111 (encontrado por busca)", "      ✅ CNPJ: CNPJ encontrado",
        "", "   ❌ N/A", "      CNPJ: N/A",
        "", LIGHT, "✍️ ASSINATURAS (2)", LIGHT,
        "", "   ❌ Zé", "      Cargo: Diretor", "      ❌ Poder de Assinatura: Sem poder",
        "", "   ❌ ",
        "", LIGHT, "💰 MÉTRICAS", LIGHT,
        "   Tokens: 12,345", "   Custo: $0.5000", "   Tempo: 3.1s",
        "", HEAVY, ""]


def test_report_names_the_snapshot_release(checker, capsys):
    snapshot = EmpresaVerificada(cnpj="111", razao_social_receita="ACME", empresa_ativa=True,
                                 fonte="Snapshot Receita Federal", data_referencia="2026-06-13",
                                 campos=[CampoVerificado(campo="CNPJ", status="aprovado", mensagem="CNPJ encontrado")])
    web = EmpresaVerificada(cnpj="222", razao_social_receita="BETA", fonte="BrasilAPI")
    # a record object of the caller's own, without these attributes, prints as before
    other = SimpleNamespace(cnpj="333", razao_social_receita="GAMA", razao_social_contrato=None,
                            empresa_ativa=True, cnpj_buscado_por_nome=False, campos=[])
    checker._imprimir_relatorio(**report_args(empresas=[snapshot, web, other], assinaturas=[]))
    out = capsys.readouterr().out
    assert ("\n   ✅ ACME\n      CNPJ: 111\n      Fonte: Snapshot Receita Federal (referência 2026-06-13)\n"
            "      ✅ CNPJ: CNPJ encontrado\n\n   ❌ BETA\n      CNPJ: 222\n\n   ✅ GAMA\n      CNPJ: 333\n\n") in out
    assert out.count("Fonte:") == 1


@pytest.mark.parametrize("final, emoji", [
    ("APROVADO", "✅"), ("PENDENTE", "⚠️"), ("REPROVADO", "❌"), ("OUTRO", "❓"), ("", "❓")])
def test_report_verdict_and_empty_lists(checker, capsys, final, emoji):
    checker._imprimir_relatorio(**report_args(resultado_final=final, campos_aprovados=[], campos_reprovados=[],
                                              empresas=[], assinaturas=[]))
    lines = capsys.readouterr().out.split("\n")
    assert lines[2] == f"{emoji * 3} RESULTADO FINAL: {final} {emoji * 3}"
    assert lines[9:16] == ["   ✅ Aprovados: 0", "   ❌ Reprovados: 0", "   ⚠️ Pendentes: 0",
                           "", LIGHT, "🏢 EMPRESAS (0)", LIGHT]


def test_report_writes_through_sys_stdout_byte_for_byte(checker, monkeypatch):
    writes = []

    class Out(io.StringIO):
        def write(self, s):
            writes.append(s)
            return len(s)
    monkeypatch.setattr(sys, "stdout", Out())
    checker._imprimir_relatorio(**report_args())
    i = writes.index("      CNPJ: 111")
    assert writes[i:i + 5] == ["      CNPJ: 111", "", " (encontrado por busca)", "\n", "      ✅ CNPJ: CNPJ encontrado"]


def test_report_errors(checker, capsys):
    with pytest.raises(TypeError) as e:
        checker._imprimir_relatorio(**report_args(dados_contrato=[]))
    assert str(e.value) == "Argument 'dados_contrato' has incorrect type (expected dict, got list)"
    with pytest.raises(TypeError) as e:
        checker._imprimir_relatorio(**report_args(empresas=(1,)))
    assert str(e.value) == "Argument 'empresas' has incorrect type (expected list, got tuple)"
    assert capsys.readouterr().out == ""
    with pytest.raises((TypeError, ValueError)):
        checker._imprimir_relatorio(**report_args(metricas=SimpleNamespace(tokens=None, cost_usd=1, time_seconds=1)))
    assert capsys.readouterr().out.endswith(LIGHT + "\n💰 MÉTRICAS\n" + LIGHT + "\n")
    with pytest.raises(AttributeError):
        checker._imprimir_relatorio(**report_args(metricas=object()))
