"""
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
import base64 as base64
import unicodedata as unicodedata
from typing import Any, List as List, Optional as Optional

MODES: tuple[str, str, str]
DIRECT_CAPABLE: tuple[str, str, str]

def normalize_mode(mode: Optional[str]) -> str:
    """Normaliza o modo; valor desconhecido vira ``text``."""

def build_direct_content(
    document_bytes: bytes, prompt: str, provider: str, filename: str = "document.pdf"
) -> List[dict[str, Any]]:
    """Monta o conteúdo multimodal com o documento embutido."""

def cosine_similarity(a: List[float], b: List[float]) -> float:
    """Similaridade de cosseno entre dois vetores."""

def top_k_por_similaridade(
    pergunta_embedding: List[float], chunk_embeddings: List[List[float]], k: int
) -> List[int]:
    """Índices dos ``k`` chunks mais próximos da pergunta, do mais para o menos."""

def chunk_pages(pages: list, max_chars: int = 2000, overlap: int = 200) -> List[dict[str, Any]]:
    """Divide as páginas em trechos indexáveis, sem cruzar a fronteira de página."""

def context_signature(question: Any) -> tuple[tuple[Any, ...], Optional[tuple[Any, Any, Any]]]:
    """Identidade do contexto de uma pergunta: keywords + page_range."""

def group_questions(questions: list, per_call: int) -> List[list]:
    """Agrupa perguntas que compartilham contexto, em lotes de ``per_call``."""

def build_batch_prompt(questions: list, texto: str) -> str:
    """Prompt único com várias perguntas numeradas sobre o mesmo texto."""

def build_batch_schema(questions: list) -> type:
    """Schema com um campo por pergunta, nomeado pelo ``id``."""

def fold(text: str) -> str:
    """Texto sem acentos (marcas Mn após NFD) e em minúsculas, para achar palavras."""
