import unicodedata as unicodedata
from pathlib import Path as Path
from typing import Any as Any, Dict as Dict, List as List, Optional as Optional, Iterable, Tuple, Union

from sorvane.contract.auth import AuthenticatedClient as AuthenticatedClient, SorvaneAuth as SorvaneAuth
from sorvane.contract.base import CountryAdapter as CountryAdapter
from sorvane.contract.countries.br.cnpj import (
    comparar_enderecos as comparar_enderecos,
    comparar_partes_endereco as comparar_partes_endereco,
    formatar_cnpj as formatar_cnpj,
    limpar_cnpj as limpar_cnpj,
)
from sorvane.contract.models import (
    AssinaturaExtraida as AssinaturaExtraida,
    AssinaturaVerificada as AssinaturaVerificada,
    CampoVerificado as CampoVerificado,
    ClassificacaoLegitimidade as ClassificacaoLegitimidade,
    EmpresaExtraida as EmpresaExtraida,
    EmpresaVerificada as EmpresaVerificada,
    ExtracaoAssinaturas as ExtracaoAssinaturas,
    ExtracaoDadosContrato as ExtracaoDadosContrato,
    ExtracaoEmpresas as ExtracaoEmpresas,
)
from sorvane.contract.countries.br.razao_social import nucleo as nucleo
from sorvane.contract.registry import get_adapter as get_adapter

class ContractChecker:
    adapter: CountryAdapter
    verbose: bool
    model: str
    usar_ai_search: bool
    _auth: SorvaneAuth
    _client: Any
    _sorvane_available: Optional[bool]

    def __init__(
        self,
        country: str,
        api_token: Optional[str] = None,
        openai_api_key: Optional[str] = None,
        provider: Optional[str] = None,
        azure_api_key: Optional[str] = None,
        azure_endpoint: Optional[str] = None,
        azure_deployment: Optional[str] = None,
        azure_api_version: str = "2024-02-15-preview",
        model: str = "gpt-4o",
        verbose: bool = True,
        usar_ai_search: bool = True,
    ) -> None: ...
    @property
    def auth(self) -> SorvaneAuth: ...
    @property
    def token(self) -> Optional[str]: ...
    @property
    def provider(self) -> Optional[str]: ...
    def _log(self, msg: str, emoji: str = "📋") -> None: ...
    def _init_sorvane(self) -> bool: ...
    def _setup_questions(self) -> None: ...
    def _normalizar_texto(self, texto: str) -> str: ...
    def _comparar_nomes(self, nome1: str, nome2: str) -> bool: ...
    def _verificar_poder_assinatura(
        self, nome_signatario: str, dados_receita: Dict[str, Any]
    ) -> Tuple[bool, Optional[str]]: ...
    def _validar_empresas(
        self, empresas: List[EmpresaExtraida]
    ) -> Tuple[List[EmpresaVerificada], Dict[str, Dict[str, Any]]]: ...
    def _validar_assinaturas(
        self, assinaturas: List[AssinaturaExtraida], dados_receita_cache: Dict[str, Dict[str, Any]]
    ) -> List[AssinaturaVerificada]: ...
    def verificar(self, documento: Union[str, Path]) -> Dict[str, Any]: ...
    def _imprimir_relatorio(
        self,
        resultado_final: str,
        justificativa: str,
        campos_aprovados: List[str],
        campos_reprovados: List[str],
        campos_pendentes: List[str],
        empresas: List[EmpresaVerificada],
        assinaturas: List[AssinaturaVerificada],
        dados_contrato: Dict[str, Any],
        metricas: Any,
    ) -> None: ...

def verificar_contrato(
    documento: Union[str, Path],
    country: str,
    openai_api_key: Optional[str] = None,
    verbose: bool = True,
) -> Dict[str, Any]: ...

def resultado_pendente(justificativa: str, campos_pendentes: Iterable[str] = ()) -> Dict[str, Any]:
    """O resultado PENDENTE de um documento que não pôde ser verificado."""
