import pytest

import sorvane
from sorvane.contract import checker as ck
from sorvane.contract import models

QUESTIONS = [
    ("empresas", "Empresas do Contrato",
     "Você é um especialista em análise de contratos brasileiros.\n"
     "Extraia TODAS as empresas mencionadas com CNPJ, razão social e papel no contrato.\n\n"
     "REGRAS:\n1. CNPJ deve ter 14 dígitos (com ou sem formatação)\n"
     "2. Identifique claramente: contratante (quem paga) vs contratada (quem presta serviço)\n"
     "3. Extraia TODAS as empresas, incluindo intervenientes e fiadoras",
     "Analise o contrato e extraia todas as empresas:\n\n{texto}\n\n"
     "Para cada empresa extraia: CNPJ, razão social, nome fantasia, endereço e papel no contrato.",
     ["cnpj", "contratante", "contratada", "inscrita", "razão social", "ltda", "s/a"],
     models.ExtracaoEmpresas),
    ("assinaturas", "Assinaturas do Contrato",
     "Você é um especialista em análise de contratos.\n"
     "Extraia TODAS as pessoas físicas que assinaram ou são representantes.\n\n"
     "ONDE PROCURAR:\n1. Bloco de assinaturas no final\n2. Cláusula de representação legal\n"
     "3. Qualificação das partes\n4. Cláusula de NOTIFICAÇÕES\n5. Assinaturas digitais\n6. Testemunhas",
     "Extraia todas as pessoas físicas mencionadas como representantes:\n\n{texto}\n\n"
     "Para cada pessoa extraia: nome completo, cargo, CPF (se houver), empresa que representa.",
     ["assinatura", "assinado", "certificado", "representante", "testemunha", "cpf"],
     models.ExtracaoAssinaturas),
    ("dados_contrato", "Dados do Contrato",
     "Você é um especialista em análise de contratos.\nExtraia os dados gerais do contrato.",
     "Extraia os dados gerais do contrato:\n\n{texto}\n\n"
     "Extraia: tipo de contrato, objeto, data, vigência, valor, foro.",
     ["contrato", "objeto", "vigência", "valor", "cláusula", "foro"],
     models.ExtracaoDadosContrato),
]


def test_first_initialisation_builds_engine_and_questions(fakes, capsys):
    shared = {"provider": "openai", "model": "gpt-4o-mini", "verbose": False, "api_key": "k"}
    fakes.auth_cls.sorvane_kwargs = shared
    c = ck.ContractChecker("BR", model="modelo-x", verbose=1)
    assert c._init_sorvane() is True
    assert capsys.readouterr().out == ""
    (engine,) = fakes.engines
    assert c._client is engine and c._sorvane_available is True
    # model and verbose replaced in the manager's own mapping, which is passed whole
    assert shared == {"provider": "openai", "model": "modelo-x", "verbose": True, "api_key": "k"}
    assert engine.kwargs == shared and engine.kwargs is not shared
    got = [(q.config.id, q.config.name, q.system_prompt, q.user_prompt, q.keywords, q.response_model)
           for q in engine.questions]
    assert got == [q[:1] + q[1:] for q in QUESTIONS]
    assert [q.config.tag for q in engine.questions] == ["empresas", "assinaturas", "dados_contrato"]
    for q in engine.questions:
        assert q.user_prompt.count("{texto}") == 1 and "\n\n{texto}\n\n" in q.user_prompt
    assert engine.questions[0].keywords is not engine.questions[1].keywords
    # later calls: cached, no new engine
    assert c._init_sorvane() is True and len(fakes.engines) == 1


def test_model_class_looked_up_when_questions_are_built(fakes, monkeypatch):
    marker = type("Outro", (), {})
    monkeypatch.setattr(ck, "ExtracaoAssinaturas", marker)
    c = ck.ContractChecker("BR", verbose=False)
    assert c._init_sorvane() is True
    assert fakes.engines[0].questions[1].response_model is marker


def fail(exc):
    def raiser(*args, **kwargs):
        raise exc
    return raiser


@pytest.mark.parametrize("breakage, line, client_kept", [
    ("unavailable", "⚠️ Sorvane não disponível. Instale com: pip install sorvane\n", False),
    ("construct", "❌ Erro ao inicializar Sorvane: sem rede\n", False),
    ("kwargs_none", "❌ Erro ao inicializar Sorvane: argument after ** must be a mapping, not NoneType\n", False),
    ("no_engine", "❌ Erro ao inicializar Sorvane: engine ausente\n", False),
    ("question", "❌ Erro ao inicializar Sorvane: 'pergunta'\n", True),
])
def test_failed_initialisation_is_final(fakes, monkeypatch, capsys, breakage, line, client_kept):
    if breakage == "unavailable":
        fakes.auth_cls.is_sorvane_available = False
    elif breakage == "construct":
        monkeypatch.setattr(sorvane, "Sorvane", fail(ConnectionError("sem rede")))
    elif breakage == "kwargs_none":
        monkeypatch.setattr(fakes.auth_cls, "get_sorvane_kwargs", lambda self: None)
    elif breakage == "no_engine":
        monkeypatch.delattr(sorvane, "Sorvane")
        monkeypatch.setattr(sorvane, "__getattr__", fail(ImportError("engine ausente")))
    else:
        monkeypatch.setattr(fakes.engine_cls, "add_question", fail(KeyError("pergunta")))
    c = ck.ContractChecker("BR")
    assert c._init_sorvane() is False
    assert capsys.readouterr().out == line
    assert c._sorvane_available is False
    assert (c._client is not None) is client_kept
    assert c._init_sorvane() is False  # never retried, nothing printed again
    assert capsys.readouterr().out == ""
    c2 = ck.ContractChecker("BR", verbose=False)
    assert c2._init_sorvane() is False and capsys.readouterr().out == ""


def test_exceptions_outside_exception_propagate(fakes, monkeypatch):
    monkeypatch.setattr(sorvane, "Sorvane", fail(KeyboardInterrupt()))
    c = ck.ContractChecker("BR", verbose=False)
    with pytest.raises(KeyboardInterrupt):
        c._init_sorvane()
    assert c._sorvane_available is None


def test_calls_on_self_go_through_attribute_lookup(fakes, capsys):
    c = ck.ContractChecker("BR")
    seen = []
    c._log = lambda msg, emoji="": seen.append((msg, emoji))
    c._setup_questions = lambda: (_ for _ in ()).throw(RuntimeError("parou"))
    assert c._init_sorvane() is False
    assert seen == [("Erro ao inicializar Sorvane: parou", "❌")]
    assert capsys.readouterr().out == ""


def test_setup_questions_needs_the_engine(fakes):
    c = ck.ContractChecker("BR", verbose=False)
    with pytest.raises(AttributeError):
        c._setup_questions()
    with pytest.raises(TypeError, match=r"^_setup_questions\(\) takes exactly 0 positional arguments \(1 given\)$"):
        c._setup_questions(1)
