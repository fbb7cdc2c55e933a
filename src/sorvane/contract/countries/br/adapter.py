"""Brazilian country adapter: CNPJ validation, registry lookup and search by company name."""

from __future__ import annotations

from typing import Any, Dict, Optional

from sorvane.contract.base import CountryAdapter
from sorvane.contract.countries.br import cnpj

__all__ = ["BrazilAdapter"]


class BrazilAdapter(CountryAdapter):
    """Empresas brasileiras pela Receita Federal (BrasilAPI, ReceitaWS, Casa dos Dados).

    As funções do módulo ``cnpj`` são lidas a cada chamada, então substituí-las no
    módulo muda o que o adaptador usa.
    """

    country_code = "BR"

    def validate_company_id(self, company_id: str) -> bool:
        """Se o CNPJ tem 14 dígitos e dígitos verificadores corretos."""
        return bool(cnpj.validar_cnpj(company_id))

    def lookup_company(self, company_id: str) -> Optional[Dict[str, Any]]:
        """Registro da empresa na Receita Federal, ou ``None``."""
        return cnpj.consultar_cnpj(company_id) or None

    def search_companies(self, name: str, uf: Optional[str] = None) -> Optional[Dict[str, Any]]:
        """Registro da primeira empresa ativa com esse nome (opcionalmente na UF), ou ``None``."""
        if not name:
            return None
        return cnpj.buscar_cnpj_por_nome(name, uf) or None
