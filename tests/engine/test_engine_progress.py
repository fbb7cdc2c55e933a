"""The engine's progress callback: pages read, then each question answered, in order."""
import pytest

from sorvane.engine import Question, QuestionConfig, Sorvane
from support.pdfs import text_pdf

PAGES = ["CONTRATO\nCONTRATANTE: ACME LTDA", "CLAUSULA PRIMEIRA - DO OBJETO", "Assinatura: Ana Souza"]


def questions(n):
    return [Question(config=QuestionConfig(id=f"q{i}", name=f"Pergunta {i}", tag=f"q{i}"),
                     system_prompt="Você extrai dados.", user_prompt="Responda:\n\n{texto}", keywords=[f"k{i}"],
                     response_model=None) for i in range(n)]


def test_progress_reports_pages_then_each_answer(openai_server, tmp_path):
    for i in range(3):
        openai_server.answer(f"q{i}", {"resposta": f"r{i}"})
    sv = Sorvane(provider="openai", api_key="sk-test", base_url=openai_server.base_url, retry_min_wait=0,
                 questions_per_call=1)
    for q in questions(3):
        sv.add_question(q)
    events = []
    sv.progress = lambda *event: events.append(event)
    result = sv.process(text_pdf(tmp_path / "c.pdf", PAGES))
    assert len(result.results) == 3
    assert events == [("paginas", 3, 3), ("perguntas", 0, 3), ("perguntas", 1, 3), ("perguntas", 2, 3),
                      ("perguntas", 3, 3)]


def test_no_callback_by_default_and_a_failing_one_stops_the_run(tmp_path):
    sv = Sorvane(provider="local", local_extractor=lambda tag, texto: {})
    assert sv.progress is None
    sv.add_question(questions(1)[0])

    def fail(stage, done, total):
        raise RuntimeError(f"parou em {stage}")

    sv.progress = fail
    with pytest.raises(RuntimeError, match="parou em paginas"):
        sv.process(text_pdf(tmp_path / "c.pdf", PAGES))
