"""Brazilian country adapter: CNPJ validation, registry lookup and search by company name."""

from __future__ import annotations

import os
from typing import Any, Dict, Optional

from sorvane.contract.base import CountryAdapter
from sorvane.contract.countries.br import cnpj

__all__ = ["BrazilAdapter", "ENV_REGISTRY", "registry_path"]

#: Environment variable naming the local registry snapshot (SQLite) to use instead of the
#: web services; ``sorvane-verificar --registry`` sets it.
ENV_REGISTRY = "SORVANE_REGISTRY"


def registry_path() -> Optional[str]:
    """Caminho do snapshot local do cadastro (``$SORVANE_REGISTRY``), ou ``None`` quando não configurado."""
    value = os.environ.get(ENV_REGISTRY, "").strip()
    return value or None


class BrazilAdapter(CountryAdapter):
    """Empresas brasileiras pela Receita Federal (BrasilAPI, ReceitaWS, Casa dos Dados).

    Com SORVANE_REGISTRY apontando para um snapshot local do cadastro (criado por
    ``sorvane-registro importar``), consultas e buscas vão ao snapshot em vez dos
    serviços web. A variável é lida a cada chamada; um snapshot configurado que não
    existe ou não é uma base do cadastro é um erro (``FileNotFoundError`` ou
    ``ValueError``), nunca uma volta silenciosa aos serviços web.

    As funções do módulo ``cnpj`` são lidas a cada chamada, então substituí-las no
    módulo muda o que o adaptador usa.
    """

    country_code = "BR"

    def validate_company_id(self, company_id: str) -> bool:
        """Se o CNPJ (numérico ou alfanumérico) tem dígitos verificadores corretos, pela regra de ``validar_cnpj``."""
        return bool(cnpj.validar_cnpj(company_id))

    def lookup_company(self, company_id: str) -> Optional[Dict[str, Any]]:
        """Registro da empresa na Receita Federal (ou no snapshot local), ou ``None``."""
        db = registry_path()
        if db is None:
            return cnpj.consultar_cnpj(company_id) or None
        # The same rule as the online lookup: an invalid CNPJ is not looked up.
        if not cnpj.validar_cnpj(company_id):
            return None
        from sorvane.contract.countries.br import registry_db

        return registry_db.lookup(company_id, db) or None

    def search_companies(self, name: str, uf: Optional[str] = None) -> Optional[Dict[str, Any]]:
        """Registro da primeira empresa ativa com esse nome (opcionalmente na UF), ou ``None``.

        No snapshot local a UF não restringe a busca (a empresa ativa e a matriz são
        preferidas); o registro leva "busca_por_nome" e "termo_busca", como na busca online.
        """
        if not name:
            return None
        db = registry_path()
        if db is None:
            return cnpj.buscar_cnpj_por_nome(name, uf) or None
        from sorvane.contract.countries.br import registry_db

        record = registry_db.search(name, db)
        if not record:
            return None
        record["busca_por_nome"] = True
        record["termo_busca"] = name
        return record
