"""Country adapter interface: company identifier validation, registry lookup and search."""

from __future__ import annotations

from abc import ABC, abstractmethod
from typing import Any, Dict, Optional

__all__ = ["CountryAdapter"]


class CountryAdapter(ABC):
    """Acesso ao registro de empresas de um país.

    Os registros devolvidos são dicts no formato do registro de empresas do país
    (para o Brasil, o da Receita Federal, com "razao_social", "situacao",
    "endereco" e "socios").
    """

    #: Código do país (ISO 3166-1 alfa-2), por exemplo "BR".
    country_code: str = ""

    @abstractmethod
    def validate_company_id(self, company_id: str) -> bool:
        """Se o identificador da empresa é válido e pode ser consultado."""

    @abstractmethod
    def lookup_company(self, company_id: str) -> Optional[Dict[str, Any]]:
        """Registro da empresa com esse identificador, ou ``None`` se não encontrada."""

    @abstractmethod
    def search_companies(self, name: str) -> Optional[Dict[str, Any]]:
        """UM registro (não uma lista) da empresa com esse nome, ou ``None``."""

    def __repr__(self) -> str:
        return f"{type(self).__name__}(country_code={self.country_code!r})"
