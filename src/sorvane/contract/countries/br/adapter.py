"""Brazilian country adapter: CNPJ validation, registry lookup and search by company name."""

from __future__ import annotations

import os
from urllib.parse import urlsplit
from urllib.request import url2pathname
from typing import Any, Dict, Optional

from sorvane import settings
from sorvane.contract.base import CountryAdapter
from sorvane.contract.countries.br import cnpj, registry_cache
from sorvane.contract.countries.br.registry_db import ENV_DB

__all__ = ["BrazilAdapter", "ENV_REGISTRY", "registry_path"]

#: Environment variable naming the local registry snapshot (SQLite) to use instead of the
#: web services (``BrazilAdapter(registry=...)`` takes precedence over it).
ENV_REGISTRY = ENV_DB


def registry_path() -> Optional[str]:
    """Caminho do snapshot local do cadastro (``$SORVANE_REGISTRY``), ou ``None`` quando não configurado."""
    return settings.value("registry")


def _store(setting: str):
    """The registry module for a setting: PostgreSQL for a ``postgresql://`` URL, else the SQLite snapshot."""
    from sorvane.contract.countries.br import registry_db, registry_pg

    return registry_pg if registry_pg.e_url(setting) else registry_db


class BrazilAdapter(CountryAdapter):
    """Empresas brasileiras pela Receita Federal (BrasilAPI, ReceitaWS, Casa dos Dados).

    Com um snapshot local do cadastro (criado por ``sorvane-registro importar``), dado
    em ``registry`` (caminho, URL ``file:`` ou URL ``postgresql://`` de um banco com a
    publicação importada) ou, sem ele, em SORVANE_REGISTRY (lida a cada chamada), consultas e
    buscas vão ao snapshot em vez dos serviços web. Um snapshot configurado que não existe
    ou não é uma base do cadastro é um erro (``FileNotFoundError`` ou ``ValueError``),
    nunca uma volta silenciosa aos serviços web; um snapshot incompleto, danificado ou que
    não responde levanta ``SnapshotIncompleteError`` (uma ``RegistryUnavailableError``):
    ali uma ausência não quer dizer "não encontrado". Os registros do snapshot trazem
    "data_referencia", a data da publicação.

    Nos serviços web, "não encontrada" (``None``) só quando um serviço respondeu que
    não tem a empresa; quando nenhum pôde ser consultado (tempo esgotado, conexão
    recusada, DNS, HTTP 5xx ou 429) ``lookup_company`` e ``search_companies`` levantam
    ``sorvane.exceptions.RegistryUnavailableError`` com o motivo.

    As respostas dos serviços web ficam num cache persistente por CNPJ limpo
    (``registry_cache``): ``cache`` é o arquivo SQLite ou a URL ``postgresql://``
    (``None``: SORVANE_CACHE, senão ``~/.cache/sorvane/consultas.db``; ``False``: sem
    cache) e ``cache_ttl`` a validade em segundos (``None``: SORVANE_CACHE_TTL, senão
    24 h). Só registros completos ficam no cache; "não encontrada" e falhas não.
    Consultas simultâneas da mesma empresa fazem uma só requisição.

    As funções do módulo ``cnpj`` são lidas a cada chamada, então substituí-las no
    módulo muda o que o adaptador usa.
    """

    country_code = "BR"

    def __init__(self, registry: "str | os.PathLike[str] | None" = None,
                 cache: "str | os.PathLike[str] | bool | None" = None,
                 cache_ttl: "float | None" = None) -> None:
        if registry is not None and not isinstance(registry, (str, os.PathLike)):
            raise TypeError(
                "Argument 'registry' has incorrect type (expected str, os.PathLike or None, got %.200s)"
                % type(registry).__name__
            )
        if cache is not None and cache is not False and not isinstance(cache, (str, os.PathLike)):
            raise TypeError(
                "Argument 'cache' has incorrect type (expected str, os.PathLike, False or None, got %.200s)"
                % type(cache).__name__
            )
        if registry is not None:
            registry = os.fspath(registry)
            if registry.startswith("file:"):  # file:///caminho/registro.db
                parsed = urlsplit(registry)
                if parsed.netloc not in ("", "localhost") or parsed.query or parsed.fragment:
                    raise ValueError("registry: only local file: URLs are accepted")
                registry = url2pathname(parsed.path)
        # A snapshot given here wins over SORVANE_REGISTRY, which is then never read:
        # a caller running threads passes its settings here, not through the environment.
        self.registry: Optional[str] = registry
        # The lookup cache: as given, or (None) SORVANE_CACHE / SORVANE_CACHE_TTL read at
        # each lookup; settings given here are checked now.
        self.cache = cache
        self.cache_ttl = None if cache_ttl is None else registry_cache.check_ttl(cache_ttl)
        if cache is not None:
            registry_cache.resolve(cache, self.cache_ttl)

    def _snapshot(self) -> Optional[str]:
        if self.registry is not None:
            return self.registry
        return registry_path()

    def _cache(self) -> Any:
        """The lookup cache in use (``None`` when off)."""
        where = registry_cache.resolve(self.cache, self.cache_ttl)
        return None if where is None else registry_cache.open_cache(*where)

    def validate_company_id(self, company_id: str) -> bool:
        """Se o CNPJ (numérico ou alfanumérico) tem dígitos verificadores corretos, pela regra de ``validar_cnpj``."""
        return bool(cnpj.validar_cnpj(company_id))

    def lookup_company(self, company_id: str) -> Optional[Dict[str, Any]]:
        """Registro da empresa na Receita Federal (ou no snapshot local), ou ``None``."""
        db = self._snapshot()
        if db is None:
            # "Not found" only when a service said so; none reachable raises.
            if not isinstance(company_id, str) or not cnpj.validar_cnpj(company_id):  # no request to keep
                return cnpj._consultar_cnpj_estrito(company_id) or None
            return registry_cache.consultar(
                cnpj.limpar_cnpj(company_id),
                lambda: cnpj._consultar_cnpj_estrito(company_id) or None,
                self._cache(),
            )
        # The same rule as the online lookup: an invalid CNPJ is not looked up.
        if not cnpj.validar_cnpj(company_id):
            return None
        return _store(db).lookup(company_id, db) or None

    def search_companies(self, name: str, uf: Optional[str] = None) -> Optional[Dict[str, Any]]:
        """Registro da primeira empresa ativa com esse nome (opcionalmente na UF), ou ``None``.

        No snapshot local a UF não restringe a busca (a empresa ativa e a matriz são
        preferidas); o registro leva "busca_por_nome" e "termo_busca", como na busca online.
        """
        if not name:
            return None
        db = self._snapshot()
        if db is None:
            return registry_cache.search(
                name, uf,
                lambda: cnpj._buscar_cnpj_por_nome_estrito(name, uf) or None,
                cnpj.limpar_cnpj,
                self._cache(),
            )
        record = _store(db).search(name, db)
        if not record:
            return None
        record["busca_por_nome"] = True
        record["termo_busca"] = name
        return record
