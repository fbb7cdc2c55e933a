"""What the verification does with records read from OCR pages of low confidence."""
from __future__ import annotations

from typing import Any, Sequence

__all__ = ["downgrade_low_confidence"]


def downgrade_low_confidence(extracao: Any, empresas: Sequence[Any], assinaturas: Sequence[Any]) -> int:
    """Torna "pendente" todo campo "aprovado" de empresa ou signatário lido de página de OCR
    com confiança abaixo do limiar; devolve quantos campos mudaram.

    ``extracao`` é o ``ExtractionResult`` do engine; ``empresas`` e ``assinaturas`` são os
    registros verificados, um por registro extraído e na mesma ordem.
    """
    changed = 0
    for tag, verified in (("empresas", empresas), ("assinaturas", assinaturas)):
        answer = extracao.get_result(tag)
        for i in getattr(answer, "low_confidence", ()) or ():
            if i >= len(verified):
                continue
            for campo in verified[i].campos:
                if campo.status == "aprovado":
                    campo.status = "pendente"
                    campo.mensagem = f"{campo.mensagem} (lido por OCR com baixa confiança)".strip()
                    changed += 1
    return changed
