"""Usage accounting of one document run: tokens, cost from a price table, time, pages read by OCR."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any, Dict, Iterable, List, Optional, Tuple

__all__ = ["PRICES", "price_for", "Metrics"]

# USD per million tokens (input, output). A model name matches the longest key it
# starts with, so dated snapshots ("gpt-4o-2024-08-06") take their family's price.
PRICES: Dict[str, Tuple[float, float]] = {
    "gpt-4o": (2.50, 10.00),
    "gpt-4o-mini": (0.15, 0.60),
    "gpt-4.1": (2.00, 8.00),
    "gpt-4.1-mini": (0.40, 1.60),
    "gpt-4.1-nano": (0.10, 0.40),
    "gpt-4-turbo": (10.00, 30.00),
    "gpt-4": (30.00, 60.00),
    "gpt-3.5-turbo": (0.50, 1.50),
    "gpt-5": (1.25, 10.00),
    "gpt-5-mini": (0.25, 2.00),
    "gpt-5-nano": (0.05, 0.40),
    "o1": (15.00, 60.00),
    "o3": (2.00, 8.00),
    "o3-mini": (1.10, 4.40),
    "o4-mini": (1.10, 4.40),
}


def price_for(model: str, prices: Optional[Dict[str, Tuple[float, float]]] = None) -> Optional[Tuple[float, float]]:
    """Preço (entrada, saída) por milhão de tokens do modelo, ou ``None`` se desconhecido."""
    table = PRICES if prices is None else prices
    name = model.strip().lower()
    best = None
    for key in table:
        if name.startswith(key) and (best is None or len(key) > len(best)):
            best = key
    return table[best] if best is not None else None


@dataclass
class Metrics:
    """Uso acumulado: tokens, custo estimado em dólares, tempo e número de chamadas."""

    tokens: int = 0
    prompt_tokens: int = 0
    completion_tokens: int = 0
    cost_usd: float = 0.0
    time_seconds: float = 0.0
    calls: int = 0
    # Every request sent to the provider, answered or not (failed attempts included).
    requests: int = 0
    ocr_pages: List[Dict[str, Any]] = field(default_factory=list)
    ocr_min_confidence: Optional[float] = None
    pages_without_text: List[Dict[str, Any]] = field(default_factory=list)

    def add_page_without_text(self, page: int, motivo: str) -> None:
        """Registra uma página que não deu texto nenhum (em branco, ilegível) e o motivo."""
        self.pages_without_text.append({"pagina": int(page), "motivo": str(motivo)})

    @property
    def paginas_sem_texto(self) -> Optional[List[Dict[str, Any]]]:
        """As páginas sem texto, ``[{"pagina", "motivo"}, ...]`` em ordem, ou ``None`` quando
        todas deram texto."""
        if not self.pages_without_text:
            return None
        return sorted((dict(p) for p in self.pages_without_text), key=lambda p: p["pagina"])

    def add_ocr(self, pages: Iterable[Any], min_confidence: float) -> None:
        """Registra as páginas lidas por OCR (``ocr.OcrPage``) e o limiar de confiança em uso."""
        for page in pages:
            self.ocr_pages.append({
                "pagina": page.page,
                "confianca": round(page.confidence, 1),
                "baixa_confianca": page.confidence < min_confidence,
            })
        self.ocr_min_confidence = min_confidence

    @property
    def ocr(self) -> Optional[Dict[str, Any]]:
        """Resumo do OCR para o resultado, ou ``None`` quando nenhuma página foi lida por OCR:
        ``{"paginas": [{"pagina", "confianca", "baixa_confianca"}, ...], "confianca_media",
        "limiar_confianca"}``."""
        if not self.ocr_pages:
            return None
        mean = sum(p["confianca"] for p in self.ocr_pages) / len(self.ocr_pages)
        return {
            "paginas": [dict(p) for p in self.ocr_pages],
            "confianca_media": round(mean, 1),
            "limiar_confianca": self.ocr_min_confidence,
        }

    def resultado(self) -> Dict[str, Any]:
        """As métricas no formato do resultado: ``tokens``, ``custo_usd``, ``tempo_segundos``,
        ``requisicoes`` e, quando houve páginas lidas por OCR, ``ocr``."""
        out: Dict[str, Any] = {
            "tokens": self.tokens,
            "custo_usd": self.cost_usd,
            "tempo_segundos": self.time_seconds,
            "requisicoes": self.requests,
        }
        if self.ocr is not None:
            out["ocr"] = self.ocr
        return out

    def add_usage(self, model: str, prompt_tokens: int, completion_tokens: int, total_tokens: Optional[int] = None) -> None:
        """Soma o uso de uma chamada ao provider, com o custo pelo preço do modelo."""
        prompt_tokens = int(prompt_tokens or 0)
        completion_tokens = int(completion_tokens or 0)
        self.prompt_tokens += prompt_tokens
        self.completion_tokens += completion_tokens
        self.tokens += int(total_tokens) if total_tokens is not None else prompt_tokens + completion_tokens
        self.calls += 1
        price = price_for(model)
        if price is not None:
            self.cost_usd += (prompt_tokens * price[0] + completion_tokens * price[1]) / 1_000_000
