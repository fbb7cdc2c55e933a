"""sorvane.extraction: module surface, extraction modes and the direct document content."""
import base64
import inspect
import os
import subprocess
import sys
import unicodedata

import pytest

from sorvane import extraction as ex
from support.leak import assert_no_leak

MODULE_DOC = """
Como o conteúdo do documento chega ao modelo.

Três estratégias, com custos e garantias diferentes:

``text`` (default)
    Extrai o texto (nativo ou por OCR), filtra as páginas por keyword e envia
    **texto** ao modelo. O documento é lido uma vez; cada pergunta custa só as
    páginas que casaram. É o mais barato quando há várias perguntas sobre o
    mesmo documento, e o único que funciona igual em todos os providers.

``direct``
    Envia o **documento** ao modelo multimodal, sem extrair nada. Não paga OCR
    e não perde o layout (tabela, coluna, carimbo, assinatura), mas o documento
    inteiro é reenviado a cada pergunta e só funciona onde o provider aceita
    PDF/imagem nativamente.

``rag``
    Indexa os trechos por embedding e envia ao modelo apenas os mais próximos
    da pergunta. Custa uma passada de embedding no documento; ganha quando o
    documento não cabe no contexto ou quando a pergunta precisa achar trecho
    por significado, não por palavra.

Qual usar depende do documento e de quantas perguntas serão feitas — ver
ARCHITECTURE.md para os números.
"""

DOCS = {
    "normalize_mode": "Normaliza o modo; valor desconhecido vira ``text``.",
    "build_direct_content": """
    Monta o conteúdo multimodal com o documento embutido.

    Args:
        document_bytes: PDF (imagem já foi convertida a PDF na entrada).
        prompt: Pergunta a fazer sobre o documento.
        provider: ``openai``, ``azure`` ou ``google``.
        filename: Nome exibido ao modelo.

    Returns:
        Lista de content parts no formato do provider.
    """,
    "cosine_similarity": """
    Similaridade de cosseno entre dois vetores.

    Implementação direta em vez de numpy: a lib acabou de sair de 55
    dependências transitivas, e um produto escalar sobre algumas centenas de
    chunks não justifica trazer outra.
    """,
    "top_k_por_similaridade": "Índices dos ``k`` chunks mais próximos da pergunta, do mais para o menos.",
    "chunk_pages": """
    Divide as páginas em trechos indexáveis, sem cruzar a fronteira de página.

    A página é preservada como limite porque é o que dá rastreabilidade: cada
    chunk sabe de qual página veio, e a resposta pode ser conferida contra o
    documento. Página curta vira um chunk só.

    Args:
        pages: Objetos com ``.text`` e ``.metadata``.
        max_chars: Tamanho alvo do trecho.
        overlap: Sobreposição entre trechos da mesma página, para não cortar
            uma frase no meio e perder o contexto dos dois lados.

    Returns:
        Lista de ``{"text", "page", "chunk"}``.
    """,
    "context_signature": """
    Identidade do contexto de uma pergunta: keywords + page_range.

    Só perguntas com a mesma assinatura podem ir na mesma chamada — elas veem
    exatamente o mesmo texto. Agrupar perguntas com filtros diferentes obrigaria
    a enviar a união das páginas, o que aumenta o custo em vez de reduzir.
    """,
    "group_questions": """
    Agrupa perguntas que compartilham contexto, em lotes de ``per_call``.

    ``per_call <= 1`` devolve um lote por pergunta (comportamento original).
    """,
    "build_batch_prompt": """
    Prompt único com várias perguntas numeradas sobre o mesmo texto.

    O texto aparece uma vez só: é daí que vem a economia — N perguntas deixam
    de reenviar o documento N vezes.
    """,
    "build_batch_schema": """
    Schema com um campo por pergunta, nomeado pelo ``id``.

    Cada campo herda o ``response_model`` da pergunta quando existe, para o
    lote não perder a tipagem que a pergunta individual teria.
    """,
    "fold": """
    Texto sem acentos (marcas Mn após NFD) e em minúsculas, para achar palavras.

    ``fold("Cláusula ÚNICA")`` dá ``"clausula unica"``.
    """,
}

SIGNATURES = {
    "normalize_mode": "(mode)",
    "build_direct_content": "(document_bytes, prompt, provider, filename='document.pdf')",
    "cosine_similarity": "(a, b)",
    "top_k_por_similaridade": "(pergunta_embedding, chunk_embeddings, k)",
    "chunk_pages": "(pages, max_chars=2000, overlap=200)",
    "context_signature": "(question)",
    "group_questions": "(questions, per_call)",
    "build_batch_prompt": "(questions, texto)",
    "build_batch_schema": "(questions)",
    "fold": "(text)",
}


def test_module_surface():
    import typing
    names = [n for n in vars(ex) if not n.startswith("__")]
    assert names == ["base64", "unicodedata", "List", "Optional", "MODES", "DIRECT_CAPABLE", *SIGNATURES]
    assert not hasattr(ex, "__all__")
    assert ex.base64 is base64 and ex.unicodedata is unicodedata and ex.List is typing.List and ex.Optional is typing.Optional
    assert ex.MODES == ("text", "direct", "rag")
    assert ex.DIRECT_CAPABLE == ("openai", "azure", "google")
    assert ex.__doc__ == MODULE_DOC


@pytest.mark.parametrize("name", list(SIGNATURES))
def test_function_docs_and_signatures(name):
    fn = getattr(ex, name)
    assert fn.__doc__ == DOCS[name]
    assert str(inspect.signature(fn)) == SIGNATURES[name]
    assert fn.__module__ == "sorvane.extraction"


def test_loading_does_not_import_pydantic():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    code = "import sys, sorvane.extraction; print('pydantic' in sys.modules)"
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "False"


def test_fresh_import_rebuilds_module():
    import importlib
    old = sys.modules.pop("sorvane.extraction")
    try:
        new = importlib.import_module("sorvane.extraction")
        assert new is not old and new.MODES == old.MODES
        assert new.normalize_mode(" RAG ") == "rag"
    finally:
        sys.modules["sorvane.extraction"] = old


# ---------------------------------------------------------------------------
# normalize_mode
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("mode, expected", [
    (None, "text"),
    ("", "text"),
    ("   ", "text"),
    ("  RAG\t\n", "rag"),
    ("Direct", "direct"),
    ("text", "text"),
    ("\u3000rag\u2028", "rag"),     # str.strip() white space beyond ASCII
    ("ocr", "text"),
    ("DİRECT", "text"),             # full lower-casing: İ becomes i + combining dot
    ("r\x00ag", "text"),
])
def test_normalize_mode(mode, expected):
    assert ex.normalize_mode(mode) == expected
    assert type(ex.normalize_mode(mode=mode)) is str


def test_normalize_mode_reads_modes_at_each_call(monkeypatch):
    monkeypatch.setattr(ex, "MODES", ("text", "ocr"))
    assert ex.normalize_mode(" OCR ") == "ocr"
    assert ex.normalize_mode("rag") == "text"
    monkeypatch.delattr(ex, "MODES")
    with pytest.raises(NameError):
        ex.normalize_mode("rag")


# ---------------------------------------------------------------------------
# build_direct_content
# ---------------------------------------------------------------------------

def url(data: bytes) -> str:
    return "data:application/pdf;base64," + base64.b64encode(data).decode("ascii")


def test_direct_content_file_part():
    doc = b"%PDF-1.7\n\x00\xff\xfe binary"
    assert ex.build_direct_content(doc, "Quem assina?", "openai", "contrato.png") == [
        {"type": "text", "text": "Quem assina?"},
        {"type": "file", "file": {"file_data": url(doc), "filename": "contrato.png"}},
    ]
    parts = ex.build_direct_content(document_bytes=doc, prompt="p", provider="azure")
    assert parts[1]["file"]["filename"] == "document.pdf"
    assert list(parts[1]) == ["type", "file"] and list(parts[1]["file"]) == ["file_data", "filename"]


@pytest.mark.parametrize("provider", ["Google", "GOOGLE", "google ", "anthropic", ""])
def test_direct_content_only_exact_google_gets_image_part(provider):
    assert ex.build_direct_content(b"x", "p", provider)[1]["type"] == "file"


def test_direct_content_google_image_part():
    assert ex.build_direct_content(b"abc", "p", "google", "ignored.pdf") == [
        {"type": "text", "text": "p"},
        {"type": "image_url", "image_url": {"url": url(b"abc")}},
    ]


def test_base64_matches_standard_encoding():
    data = bytes(range(256)) * 3
    for n in list(range(0, 20)) + [255, 256, 257, len(data)]:
        got = ex.build_direct_content(data[:n], "", "google")[1]["image_url"]["url"]
        assert got == url(data[:n])
    assert ex.build_direct_content(b"", "", "google")[1]["image_url"]["url"] == "data:application/pdf;base64,"


@pytest.mark.parametrize("call, msg", [
    (lambda: ex.normalize_mode(5), "Argument 'mode' has incorrect type (expected str, got int)"),
    (lambda: ex.normalize_mode(), "normalize_mode() takes exactly 1 positional argument (0 given)"),
    (lambda: ex.normalize_mode(type("S", (str,), {})("rag")),
     "Argument 'mode' has incorrect type (expected str, got S)"),
    (lambda: ex.build_direct_content(bytearray(b"x"), "p", "openai"),
     "Argument 'document_bytes' has incorrect type (expected bytes, got bytearray)"),
    (lambda: ex.build_direct_content(None, "p", "openai"),
     "Argument 'document_bytes' has incorrect type (expected bytes, got NoneType)"),
    (lambda: ex.build_direct_content(b"x", None, "openai"),
     "Argument 'prompt' has incorrect type (expected str, got NoneType)"),
    (lambda: ex.build_direct_content(b"x", "p", "openai", filename=None),
     "Argument 'filename' has incorrect type (expected str, got NoneType)"),
    (lambda: ex.build_direct_content(b"x", "p"),
     "build_direct_content() takes at least 3 positional arguments (2 given)"),
    (lambda: ex.build_direct_content(b"x", "p", "a", "f", "extra"),
     "build_direct_content() takes at most 4 positional arguments (5 given)"),
    (lambda: ex.fold(b"x"), "Argument 'text' has incorrect type (expected str, got bytes)"),
])
def test_argument_errors(call, msg):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == msg


@pytest.mark.parametrize("text", [
    "", "CLÁUSULA Única", "Ação Çedilha ñ ÿ µ ß", "Ǆ ǅ ᾼ İstanbul Ω Å", "ﬁm ㎒ Ⅻ",
    "e\u0301 a\u0300\u0323 ΆΣ", "𝐀𝐁 𐐀 😀 é", "\x00\t\n", "\ud800 lone",
])
def test_fold_is_the_keyword_fold(text):
    from sorvane.contract.countries.br.keywords import normalizar_texto

    decomposed = unicodedata.normalize("NFD", text)
    expected = "".join(c for c in decomposed if unicodedata.category(c) != "Mn").lower()
    assert ex.fold(text) == expected == normalizar_texto(text)


def test_no_leaks():
    doc = bytes(range(256)) * 40
    assert_no_leak(lambda: ex.fold("Ação 𝐀 ǅ e\u0301"))
    assert_no_leak(lambda: ex.normalize_mode("  Direct "))
    assert_no_leak(lambda: ex.normalize_mode("ĐIRECT"))
    assert_no_leak(lambda: ex.normalize_mode(3))
    assert_no_leak(lambda: ex.build_direct_content(doc, "prompt", "openai"))
    assert_no_leak(lambda: ex.build_direct_content(doc, "prompt", "google"))
    assert_no_leak(lambda: ex.build_direct_content(doc, 1, "google"))
