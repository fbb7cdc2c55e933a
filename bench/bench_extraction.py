"""Extraction support: native functions against straightforward pure-Python versions."""
from __future__ import annotations

import random
from types import SimpleNamespace

from harness import Case

from sorvane import extraction as ex

# ---------------------------------------------------------------------------
# Pure-Python baselines: the same rules, written as a Python user would.
# ---------------------------------------------------------------------------


def py_cosine_similarity(a: list, b: list) -> float:
    if not a or not b or len(a) != len(b):
        return 0.0
    produto = sum(x * y for x, y in zip(a, b))
    norma_a = sum(x * x for x in a) ** 0.5
    norma_b = sum(y * y for y in b) ** 0.5
    if norma_a == 0 or norma_b == 0:
        return 0.0
    return produto / (norma_a * norma_b)


def py_top_k(pergunta_embedding: list, chunk_embeddings: list, k: int) -> list:
    if not chunk_embeddings:
        return []
    scores = [(i, py_cosine_similarity(pergunta_embedding, c)) for i, c in enumerate(chunk_embeddings)]
    scores.sort(key=lambda p: p[1], reverse=True)
    return [i for i, _ in scores[:max(k, 1)]]


def py_chunk_pages(pages: list, max_chars: int = 2000, overlap: int = 200) -> list:
    if max_chars < 1:
        raise ValueError("max_chars deve ser >= 1")
    overlap = max(0, min(overlap, max_chars - 1))
    chunks = []
    for page in pages:
        texto = (getattr(page, "text", "") or "").strip()
        if not texto:
            continue
        numero = getattr(page, "metadata", {}).get("page", len(chunks) + 1)
        if len(texto) <= max_chars:
            chunks.append({"text": texto, "page": numero, "chunk": 0})
            continue
        step = max(1, max_chars - overlap)
        for i, start in enumerate(range(0, len(texto), step)):
            chunks.append({"text": texto[start:start + max_chars], "page": numero, "chunk": i})
    return chunks


def py_build_batch_prompt(questions: list, texto: str) -> str:
    linhas = ["Responda cada pergunta abaixo com base no documento.", ""]
    for i, q in enumerate(questions, 1):
        pedido = q.user_prompt.replace("{texto}", "").strip()
        anotacao = getattr(q.config, "description", None) or ""
        linhas.append(f"{i}. [{q.config.id}] {q.config.name}: {pedido} {anotacao}".rstrip())
    linhas += ["", "DOCUMENTO:", texto]
    return "\n".join(linhas)


# ---------------------------------------------------------------------------
# Inputs
# ---------------------------------------------------------------------------

rnd = random.Random(20240501)
DIM = 1536
QUERY = [rnd.gauss(0, 0.05) for _ in range(DIM)]
VECTORS = [[rnd.gauss(0, 0.05) for _ in range(DIM)] for _ in range(500)]

WORDS = ("contrato cláusula vigência pagamento rescisão CONTRATANTE CONTRATADA objeto valor foro "
         "prestação serviços mensal R$ 12.500,00 São Paulo/SP CNPJ 12.345.678/0001-90 nº §").split()
# Typographic punctuation (outside Latin-1) that extracted PDF text often carries.
TYPOGRAPHIC = ["“Contratada”", "—", "–", "•"]


def page_text(n: int, typographic: bool = False) -> str:
    out, size = [], 0
    while size < n:
        w = rnd.choice(TYPOGRAPHIC) if typographic and rnd.random() < 0.01 else rnd.choice(WORDS)
        out.append(w)
        size += len(w) + 1
    return " ".join(out)


# 200 pages: mostly full pages (2,500-4,500 characters), some short, a few blank; a
# third of them with typographic punctuation.
PAGES = []
for number in range(1, 201):
    kind = rnd.random()
    size = rnd.randint(200, 1500) if kind < 0.25 else rnd.randint(2500, 4500)
    text = "   " if kind < 0.03 else page_text(size, typographic=number % 3 == 0)
    PAGES.append(SimpleNamespace(text=text, metadata={"page": number}))


def question(i: int) -> SimpleNamespace:
    return SimpleNamespace(
        config=SimpleNamespace(id=f"campo_{i}", name=f"Campo {i} do contrato",
                               description="Responda em JSON." if i % 2 else None),
        user_prompt=f"  Extraia o campo {i} do texto abaixo:\n{{texto}}\nSeja preciso.  ")


QUESTIONS = [question(i) for i in range(8)]
DOCUMENT = page_text(6000, typographic=True)

assert ex.cosine_similarity(QUERY, VECTORS[0]) == py_cosine_similarity(QUERY, VECTORS[0])
assert ex.top_k_por_similaridade(QUERY, VECTORS, 5) == py_top_k(QUERY, VECTORS, 5)
assert ex.chunk_pages(PAGES) == py_chunk_pages(PAGES)
assert ex.build_batch_prompt(QUESTIONS, DOCUMENT) == py_build_batch_prompt(QUESTIONS, DOCUMENT)

CASES = [
    Case("cosine_similarity (1536 dims)",
         lambda: ex.cosine_similarity(QUERY, VECTORS[0]),
         lambda: py_cosine_similarity(QUERY, VECTORS[0]), 10),
    Case("top_k_por_similaridade (500 x 1536, k=5)",
         lambda: ex.top_k_por_similaridade(QUERY, VECTORS, 5),
         lambda: py_top_k(QUERY, VECTORS, 5), 10),
    Case("chunk_pages (200 pages)",
         lambda: ex.chunk_pages(PAGES),
         lambda: py_chunk_pages(PAGES), 2),
    Case("build_batch_prompt (8 questions, 6,000-char text)",
         lambda: ex.build_batch_prompt(QUESTIONS, DOCUMENT),
         lambda: py_build_batch_prompt(QUESTIONS, DOCUMENT), 2),
]
