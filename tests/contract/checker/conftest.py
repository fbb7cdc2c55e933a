"""Fixtures of the checker tests: the fakes put in place through the checker's module
globals and the top-level package, as a caller would replace them."""
from types import SimpleNamespace

import pytest

import sorvane
from sorvane.contract import checker as ck
from support.checker_fakes import FakeAuth, FakeAdapter, FakeQuestion, FakeQuestionConfig, FakeResult


@pytest.fixture
def fakes(monkeypatch):
    """Puts the fakes in place and returns a namespace to drive them."""
    f = SimpleNamespace()
    auth_cls = type("FakeAuth", (FakeAuth,), {"created": []})
    f.auth_cls = auth_cls
    f.adapter = FakeAdapter()
    f.adapter_countries = []

    def get_adapter(country):
        f.adapter_countries.append(country)
        return f.adapter

    f.engines = []
    f.answers = {}
    f.metrics = SimpleNamespace(tokens=12345, cost_usd=0.5, time_seconds=3.14159)
    f.processed = []

    class FakeEngine:
        def __init__(self, *args, **kwargs):
            assert not args
            self.kwargs = kwargs
            self.questions = []
            f.engines.append(self)

        def add_question(self, question):
            self.questions.append(question)
            return self

        def process(self, path):
            f.processed.append(path)
            return FakeResult(f.answers, f.metrics)

    f.engine_cls = FakeEngine
    monkeypatch.setattr(ck, "SorvaneAuth", auth_cls)
    monkeypatch.setattr(ck, "get_adapter", get_adapter)
    monkeypatch.setattr(sorvane, "Sorvane", FakeEngine, raising=False)
    monkeypatch.setattr(sorvane, "Question", FakeQuestion, raising=False)
    monkeypatch.setattr(sorvane, "QuestionConfig", FakeQuestionConfig, raising=False)
    return f


@pytest.fixture
def checker(fakes):
    """A quiet checker built on the fakes."""
    return ck.ContractChecker("BR", openai_api_key="k", verbose=False)


@pytest.fixture
def documento(tmp_path):
    path = tmp_path / "contrato.pdf"
    path.write_bytes(b"%PDF-1.4\n%%EOF\n")
    return path
