"""The CNPJ rule the engine's OCR cleanup repairs misread numbers with (Brazil's rule,
handed to the engine by the contract layer)."""
from __future__ import annotations

from typing import Optional

from sorvane.contract.countries.br.cnpj import formatar_cnpj, limpar_cnpj, validar_cnpj

__all__ = ["cnpj_escrito"]


def cnpj_escrito(texto: str) -> Optional[str]:
    """O CNPJ de ``texto`` com a máscara (``00.000.000/0000-00``) quando é válido; senão None."""
    if not validar_cnpj(texto):
        return None
    return formatar_cnpj(limpar_cnpj(texto))
