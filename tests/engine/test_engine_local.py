"""The engine with the local provider: rule-based answers, no model, no tokens; PDFs read
safely from several threads."""
import sys
from concurrent.futures import ThreadPoolExecutor

import pytest

from sorvane.contract.countries.br.campos import CAMPOS_LIDOS
from sorvane.contract.countries.br.local_extractor import extract
from sorvane.contract.models import ExtracaoAssinaturas, ExtracaoDadosContrato, ExtracaoEmpresas
from sorvane.engine import PageRange, Question, QuestionConfig, Sorvane
from sorvane.engine.pdf import PdfError, read_pdf
from support.pdfs import image_only_pdf, text_pdf

# The parties on the first page, the signatures on the last: a signatory's company is
# known only from the qualification clause.
PAGES = [
    "CONTRATO DE PRESTAÇÃO DE SERVIÇOS\n\n"
    "CONTRATANTE: ACME SERVIÇOS LTDA, pessoa jurídica de direito privado, inscrita no CNPJ sob o "
    "nº 11.222.333/0001-81, com sede na Rua das Flores, 100, Centro, São Paulo, SP, neste ato "
    "representada por sua sócia administradora Ana Souza.",
    "CLÁUSULA PRIMEIRA - DO OBJETO\nPrestação de serviços de limpeza.\n"
    "CLÁUSULA SEGUNDA - DO FORO\nFica eleito o foro de São Paulo.",
    "São Paulo, 10 de janeiro de 2024.\n\nAssinatura: ____________________\n"
    "Ana Souza - CPF 123.456.789-00\nTestemunha: Carlos Lima",
]


def question(tag, model, keywords=(), page_range=None):
    return Question(config=QuestionConfig(id=tag, name=tag.title(), tag=tag), user_prompt="{texto}",
                    keywords=list(keywords), response_model=model, page_range=page_range)


@pytest.fixture
def contract_pdf(tmp_path):
    return text_pdf(tmp_path / "contrato.pdf", PAGES)


def test_answers_in_the_response_model_shape_without_a_model(contract_pdf, monkeypatch):
    monkeypatch.setitem(sys.modules, "openai", None)  # the provider client is not needed
    engine = Sorvane(provider="local", model="qualquer", local_extractor=extract, record_fields=CAMPOS_LIDOS)
    engine.add_question(question("empresas", ExtracaoEmpresas, ["cnpj"]))
    # keywords that pick only the last page: the extractor still reads the whole text
    engine.add_question(question("assinaturas", ExtracaoAssinaturas, ["assinatura", "cpf"]))
    engine.add_question(question("dados_contrato", ExtracaoDadosContrato, page_range=PageRange(2, 2)))
    result = engine.process(str(contract_pdf))

    (empresa,) = result.get_result("empresas").raw_result["empresas"]
    assert (empresa["cnpj"], empresa["razao_social"]) == ("11.222.333/0001-81", "ACME SERVIÇOS LTDA")
    (assinatura,) = result.get_result("assinaturas").raw_result["assinaturas"]
    # each record says where it was read: its page in the document and that text line
    origens = [empresa.pop("origem"), assinatura.pop("origem")]
    assert [(o["pagina"], o["ocr"], o["confianca"]) for o in origens] == [(1, False, None)] * 2
    assert "ACME SERVIÇOS LTDA" in origens[0]["texto"] and "Ana Souza" in origens[1]["texto"]
    assert assinatura == {"nome_signatario": "Ana Souza", "tipo_assinatura": "manuscrita",
                          "cargo": "Sócia administradora", "cpf": "123.456.789-00",
                          "empresa_representada": "ACME SERVIÇOS LTDA", "cnpj_empresa": "11.222.333/0001-81",
                          "incerto": None}
    dados = result.get_result("dados_contrato").raw_result
    assert list(dados) == list(ExtracaoDadosContrato.model_fields)
    assert dados["foro"] == "Fica eleito o foro de São Paulo"
    assert dados["data"] is None  # the date is on page 3, outside the question's page range
    metrics = result.total_metrics
    assert (metrics.tokens, metrics.cost_usd, metrics.calls) == (0, 0.0, 0)
    assert metrics.time_seconds > 0


def test_what_the_local_provider_cannot_do(tmp_path, contract_pdf):
    with pytest.raises(ValueError, match="provider local lê o texto do PDF"):
        Sorvane(provider="local", mode="direct", local_extractor=extract)
    with pytest.raises(ValueError, match="provider local precisa de local_extractor"):
        Sorvane(provider="local")
    engine = Sorvane(provider="local", local_extractor=extract)
    engine.add_question(question("empresas", ExtracaoEmpresas))
    with pytest.raises(PdfError, match="PDF sem camada de texto: scan.pdf"):
        engine.process(image_only_pdf(tmp_path / "scan.pdf"))
    engine.add_question(question("outra", None))
    with pytest.raises(ValueError, match="Pergunta desconhecida: 'outra'"):
        engine.process(contract_pdf)


def test_the_extractor_given_answers_any_question(contract_pdf):
    seen = []
    engine = Sorvane(provider="local", local_extractor=lambda tag, texto: seen.append((tag, texto)) or {"tag": tag})
    engine.add_question(question("outra", None, page_range=PageRange(2, 2)))
    assert engine.process(contract_pdf).get_result("outra").raw_result == {"tag": "outra"}
    ((tag, texto),) = seen
    assert tag == "outra" and texto.startswith("CLÁUSULA PRIMEIRA") and "ACME" not in texto


def test_pdfs_read_from_several_threads(contract_pdf):
    expected = [p.text for p in read_pdf(contract_pdf).pages]
    with ThreadPoolExecutor(max_workers=4) as pool:
        texts = list(pool.map(lambda _: [p.text for p in read_pdf(contract_pdf).pages], range(40)))
    assert texts == [expected] * 40
