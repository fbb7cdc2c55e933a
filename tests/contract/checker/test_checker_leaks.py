import sys
from types import SimpleNamespace

import pytest

from sorvane.contract import checker as ck
from sorvane.contract.models import AssinaturaExtraida, EmpresaExtraida
from support.checker_fakes import registro, socio
from support.leak import assert_no_leak


class NullOut:
    def write(self, s):
        return len(s)

    def flush(self):
        pass


class Sink(list):
    """A call record that keeps nothing, so the fakes do not grow."""

    def append(self, item):
        pass


@pytest.fixture
def quiet_stdout(monkeypatch):
    monkeypatch.setattr(sys, "stdout", NullOut())


@pytest.fixture
def loaded(fakes, quiet_stdout):
    fakes.auth_cls.created = fakes.engines = fakes.adapter.calls = fakes.processed = Sink()
    fakes.adapter.records["11222333000181"] = registro(socios=[socio("ANA LIMA SOUZA", "Diretora")])
    fakes.adapter.by_name["Beta"] = registro(cnpj="99888777000166", situacao="BAIXADA")
    fakes.answers.update({
        "empresas": {"empresas": [
            {"cnpj": "11.222.333/0001-81", "razao_social": "ACME Comércio", "endereco": "Av Paulista 1000"},
            {"razao_social": "Beta"}, {}]},
        "assinaturas": {"assinaturas": [
            {"nome_signatario": "Ana Lima Souza", "cnpj_empresa": "11222333000181"},
            {"nome_signatario": "Zé", "empresa_representada": "Beta"}, {"nome_signatario": "N/A"},
            {"nome_signatario": "Outro"}]},
        "dados_contrato": {"objeto": "x"},
    })
    return fakes


def test_construction_properties_and_log(loaded):
    assert_no_leak(lambda: ck.ContractChecker("BR", openai_api_key="k", verbose=True))
    assert_no_leak(lambda: ck.ContractChecker(""))
    assert_no_leak(lambda: ck.ContractChecker("BR", model=1))
    c = ck.ContractChecker("BR")
    assert_no_leak(lambda: (c.auth, c.token, c.provider))
    assert_no_leak(lambda: c._log("mensagem", "🔍"))
    assert_no_leak(lambda: c._log(None))
    loaded.auth_cls.has_api_key = False
    assert_no_leak(lambda: ck.ContractChecker("BR"))
    loaded.auth_cls.token = 5
    assert_no_leak(lambda: c.token)


def test_engine_start(loaded):
    assert_no_leak(lambda: ck.ContractChecker("BR")._init_sorvane())
    loaded.engine_cls.add_question = lambda self, q: 1 / 0
    assert_no_leak(lambda: ck.ContractChecker("BR")._init_sorvane())
    loaded.auth_cls.is_sorvane_available = False
    assert_no_leak(lambda: ck.ContractChecker("BR")._init_sorvane())


def test_name_rules(loaded, checker):
    assert_no_leak(lambda: checker._normalizar_texto("  José da CONCEIÇÃO "))
    assert_no_leak(lambda: checker._comparar_nomes("João Pedro Alves", "PEDRO ALVES DE LIMA"))
    assert_no_leak(lambda: checker._comparar_nomes("Maria Silva Souza", "Souza, Maria " * 30))
    assert_no_leak(lambda: checker._comparar_nomes("a", None))
    rec = registro(socios=[socio("X"), {"nome": "H", "nome_representante": "Ana Lima"}])
    assert_no_leak(lambda: checker._verificar_poder_assinatura("Ana Lima", rec))
    assert_no_leak(lambda: checker._verificar_poder_assinatura("Ana", {"socios": [{"nome": 1}]}))
    other = ck.ContractChecker("BR", verbose=False)
    other._normalizar_texto = lambda t: type("F", (str,), {})(t)
    assert_no_leak(lambda: other._comparar_nomes("aaa bbb", "bbb aaa ccc"))


def test_validations(loaded):
    c = ck.ContractChecker("BR")
    empresas = [EmpresaExtraida(**e) for e in loaded.answers["empresas"]["empresas"]]
    assinaturas = [AssinaturaExtraida(**a) for a in loaded.answers["assinaturas"]["assinaturas"]]
    _, cache = c._validar_empresas(empresas)
    assert_no_leak(lambda: c._validar_empresas(empresas), calls=500)
    assert_no_leak(lambda: c._validar_assinaturas(assinaturas, cache), calls=500)
    assert_no_leak(lambda: c._validar_assinaturas(assinaturas, {"x": []}), calls=500)


def test_verification_and_report(loaded, documento, tmp_path):
    c = ck.ContractChecker("BR")
    assert c.verificar(documento)["resultado_final"] == "REPROVADO"
    assert_no_leak(lambda: c.verificar(documento), calls=300)
    assert_no_leak(lambda: c.verificar(tmp_path / "nao.pdf"))
    assert_no_leak(lambda: ck.verificar_contrato(documento, "BR", verbose=False), calls=300)
    loaded.answers["empresas"] = {"empresas": [None]}
    assert_no_leak(lambda: c.verificar(documento), calls=300)
    metricas = SimpleNamespace(tokens=1, cost_usd=None, time_seconds=1)
    assert_no_leak(lambda: c._imprimir_relatorio("X", "y", ["a"], [], ["b"], [], [], {}, metricas))
    unavailable = ck.ContractChecker("BR")
    unavailable._sorvane_available = False
    assert_no_leak(lambda: unavailable.verificar(documento))
    assert_no_leak(lambda: ck.resultado_pendente("ilegível", ["x"]))
    assert_no_leak(lambda: ck.resultado_pendente("ilegível", 3))


def test_mended_paths(loaded, documento):
    """A registry that could not be asked, a CNPJ differing from the one found by name,
    no signatory, and the snapshot release line of the report."""
    from sorvane.exceptions import RegistryUnavailableError, SorvaneError
    from sorvane.contract.models import CampoVerificado, EmpresaVerificada

    c = ck.ContractChecker("BR")
    errors = iter(())

    def lookup_company(cnpj):
        raise next(errors)
    loaded.adapter.lookup_company = lookup_company
    loaded.adapter.by_name["Beta"] = registro(cnpj="99888777000166", data_referencia="2026-06-13")

    def verify(*excs):
        nonlocal errors
        errors = iter(excs * 3)
        return c.verificar(documento)

    def validate(empresas):
        nonlocal errors
        errors = iter([RegistryUnavailableError("x")] * len(empresas))
        return c._validar_empresas(empresas)

    assert verify(RegistryUnavailableError("fora do ar"))["resultado_final"] == "REPROVADO"  # Beta BAIXADA
    assert_no_leak(lambda: verify(RegistryUnavailableError("fora\ndo ar")), calls=300)
    assert_no_leak(lambda: verify(type("E", (RegistryUnavailableError,), {"reason": 1})("x")), calls=300)
    assert_no_leak(lambda: verify(SorvaneError("outro")), calls=300)
    # a namesake found after a lookup that could not ask; another CNPJ than the one found by name
    empresas = [EmpresaExtraida(cnpj="11.222.333/0001-81", razao_social="Beta"),
                EmpresaExtraida(cnpj="123", razao_social="Beta")]
    (v, w), _ = validate(empresas)
    assert v.campos[0].mensagem == "Cadastro indisponível: x" and v.data_referencia is None
    assert w.campos[0].mensagem.startswith("CNPJ do contrato (123) difere") and w.data_referencia == "2026-06-13"
    assert_no_leak(lambda: validate(empresas), calls=300)
    loaded.answers["assinaturas"] = {"assinaturas": []}
    assert_no_leak(lambda: verify(RegistryUnavailableError("x")), calls=300)
    emp = EmpresaVerificada(cnpj="1", razao_social_receita="A", fonte="Snapshot Receita Federal",
                            data_referencia="2026-06-13", campos=[CampoVerificado(campo="CNPJ", status="aprovado")])
    plain = SimpleNamespace(cnpj="2", razao_social_receita="B", razao_social_contrato=None, empresa_ativa=False,
                            cnpj_buscado_por_nome=False, campos=[])
    metricas = SimpleNamespace(tokens=1, cost_usd=0.5, time_seconds=1)
    assert c._imprimir_relatorio("PENDENTE", "y", [], [], [], [emp, plain], [], {}, metricas) is None
    assert_no_leak(lambda: c._imprimir_relatorio("PENDENTE", "y", [], [], [], [emp, plain], [], {},
                                                 metricas))


def test_verdict_rule_paths(loaded, documento):
    """Same and similar names, power by qualification, a partner company's representative,
    uncertain and doubtful readings, people signing for themselves, address parts, the
    legal name, and the coverage of what the document cites."""
    from sorvane.contract.countries.br.cnpj import comparar_partes_endereco
    from sorvane.contract.models import Origem
    from support.checker_fakes import FakeResult

    c = ck.ContractChecker("BR")
    qsa = [socio("JOAO CARLOS DA SILVA", "Diretor"), socio("RICARDO ALMEIDA PRADO", "Sócio"),
           {"nome": "HOLDING LTDA", "qualificacao": "Sócio", "nome_representante": "CAETANO BRUM VASCONCELLOS",
            "qualificacao_representante": "Administrador"}, socio("LIA BRUM", None)]
    cache = {"11222333000181": registro(socios=qsa)}
    ocr = Origem(pagina=1, linha=2, texto="x", ocr=True)
    assinaturas = [AssinaturaExtraida(nome_signatario=n, cnpj_empresa="11222333000181", **kw) for n, kw in [
        ("João C. da Silva", {}), ("João Pedro da Silva", {}), ("Ricardo Almeida Prado", {}),
        ("Caetano Brum Vasconcellos", {}), ("Lia Brum", {}), ("Jardim Vera Cruz", {}), ("Paulo Nunes", {}),
        ("Paulo Nunes", {"origem": ocr}), ("Paulo Nunes", {"incerto": "sem respaldo"}),
        ("Paulo Nunes", {"cargo": "Avalista"}), ("Paulo Nunes", {"tipo_assinatura": "testemunha"})]]
    assinaturas.append(AssinaturaExtraida(nome_signatario="João Carlos da Silva"))
    assinaturas.append(AssinaturaExtraida(nome_signatario="Ana Souza", empresa_representada="Outra"))
    assert_no_leak(lambda: c._validar_assinaturas(assinaturas, cache), calls=300)
    assert_no_leak(lambda: c._verificar_poder_assinatura("Caetano Brum Vasconcellos", cache["11222333000181"]))
    for texto in ("Rua Itapeva, 538, São Paulo/SP, CEP 01310-100", "Av. Paulista, nº 1.000, nesta Capital",
                  "na Cidade e Estado do Rio de Janeiro", ""):
        assert_no_leak(lambda: comparar_partes_endereco(texto, cache["11222333000181"]))
    assert_no_leak(lambda: comparar_partes_endereco("x", {"endereco": {"cep": 5}}))
    assert_no_leak(lambda: comparar_partes_endereco("x", {"endereco": None}))
    empresas = [EmpresaExtraida(cnpj="11.222.333/0001-81", razao_social="ACME COMÉRCIO (“Contratada”)",
                                endereco="Av. Paulista, 1000, São Paulo/SP, CEP 01310-100"),
                EmpresaExtraida(cnpj="11.222.333/0001-81", razao_social="ACME", incerto="sem respaldo")]
    assert_no_leak(lambda: c._validar_empresas(empresas), calls=300)
    result = FakeResult(loaded.answers, loaded.metrics)
    result.page_texts = ["ACME LTDA, CNPJ 11.222.333/0001-81, com sede na Av. Paulista.\n_____\nBETA LTDA\nPaulo Nunes"]
    result.ocr_pages = [1]
    loaded.engine_cls.process = lambda self, path: result
    assert c.verificar(documento)["cobertura"]["nao_verificadas"]
    assert_no_leak(lambda: c.verificar(documento), calls=300)


def test_result_metrics_and_coverage_paths(loaded, documento):
    """The metrics an engine may add (requests, OCR pages, pages without text) or fail to
    give, page texts with no text at all or of another shape, and a name rule that fails
    while the coverage is weighed."""
    from sorvane.engine.metrics import Metrics
    from support.checker_fakes import FakeResult

    def metrics(cls=Metrics):
        m = cls(tokens=1, cost_usd=0.5, time_seconds=2.0, requests=3)
        m.add_ocr([SimpleNamespace(page=1, confidence=71.5)], 60.0)
        m.add_page_without_text(2, "em branco")
        return m

    class BrokenMetrics(Metrics):
        @property
        def paginas_sem_texto(self):
            raise RuntimeError("metrics")

    c = ck.ContractChecker("BR")
    page = "ACME LTDA, CNPJ 11.222.333/0001-81.\n_____\nAna Lima Souza"

    def engine(metricas, page_texts):
        result = FakeResult(loaded.answers, metricas)
        result.page_texts = page_texts
        loaded.engine_cls.process = lambda self, path: result

    for metricas, page_texts in [(metrics(), [page]), (metrics(), [" \n", ""]), (metrics(), (page,)),
                                 (metrics(), [None, page]), (metrics(BrokenMetrics), [page])]:
        engine(metricas, page_texts)
        assert_no_leak(lambda: c.verificar(documento), calls=300)
    engine(metrics(), [page])
    c._comparar_nomes = lambda a, b: 1 / 0
    assert_no_leak(lambda: c.verificar(documento), calls=300)
