"""Credenciais do provider de extração (OpenAI, Azure OpenAI ou o extrator local) e o cliente autenticado."""

from __future__ import annotations

import importlib
import os
from typing import Any, Dict, Mapping, Optional, Tuple

from sorvane import settings
from sorvane.providers import DEFAULT_AZURE_API_VERSION, DEFAULT_MODEL
from sorvane._secrets import ENV_AZURE_API_KEY, ENV_OPENAI_API_KEY, known_keys, mask_exception, mask_text

__all__ = [
    "PROVIDERS",
    "DEFAULT_MODEL",
    "DEFAULT_AZURE_API_VERSION",
    "ENV_PROVIDER",
    "ENV_AZURE_ENDPOINT",
    "ENV_AZURE_DEPLOYMENT",
    "ENV_AZURE_API_VERSION",
    "ENV_AZURE_MODEL",
    "choose_provider",
    "SorvaneAuth",
    "AuthenticatedClient",
]

# Providers of the extraction answers. The first two are language-model services, in
# the order they are preferred when the credentials alone have to decide; "local" is
# the rule-based extractor that runs offline with no key, chosen only by name (the
# argument or SORVANE_PROVIDER).
PROVIDERS = ("openai", "azure", "local")
LOCAL = "local"


# The environment variables read for the settings (the keys' are in sorvane._secrets).
ENV_PROVIDER = settings.env_var("provider")
ENV_AZURE_ENDPOINT = "AZURE_API_ENDPOINT"
ENV_AZURE_DEPLOYMENT = "AZURE_DEPLOYMENT_NAME"
ENV_AZURE_API_VERSION = "AZURE_API_VERSION"
# The model an Azure deployment runs, for pricing its usage (the deployment name is the
# customer's own and says nothing of it).
ENV_AZURE_MODEL = "AZURE_MODEL_NAME"

# Modules the document-reading engine needs at run time; the local provider needs no
# provider client, but its rule-based extractor instead.
_ENGINE_MODULES = ("openai", "pypdfium2", "sorvane.extraction", "sorvane.resilience", "sorvane.engine")
_LOCAL_ENGINE_MODULES = ("pypdfium2", "sorvane.extraction", "sorvane.engine", "sorvane.contract.countries.br.local_extractor")


def _text(value: Optional[str]) -> Optional[str]:
    """Empty or blank text counts as missing."""
    if value is None:
        return None
    if not isinstance(value, str):
        raise TypeError(f"expected str or None, got {type(value).__name__}")
    value = value.strip()
    return value or None


def choose_provider(
    explicit: Optional[str],
    env: Mapping[str, str],
    *,
    openai_key_given: bool = False,
    azure_given: bool = False,
) -> str:
    """Escolhe o provider: argumento, depois SORVANE_PROVIDER, depois as credenciais.

    Sem escolha explícita, credenciais passadas como argumento decidem antes das do
    ambiente: OpenAI quando há chave OpenAI, Azure quando há chave ou endpoint Azure;
    sem nenhuma credencial, ``openai``. O extrator local (``local``) só é usado quando
    escolhido pelo nome.
    """
    choice = _text(explicit) or _text(env.get(ENV_PROVIDER))
    if choice is not None:
        choice = choice.lower()
        if choice not in PROVIDERS:
            raise ValueError(
                f"Provider desconhecido: {choice!r}. Use um de: {', '.join(PROVIDERS)}."
            )
        return choice
    if openai_key_given:
        return "openai"
    if azure_given:
        return "azure"
    if _text(env.get(ENV_OPENAI_API_KEY)):
        return "openai"
    if _text(env.get(ENV_AZURE_API_KEY)) or _text(env.get(ENV_AZURE_ENDPOINT)):
        return "azure"
    return "openai"


class SorvaneAuth:
    """Gerenciador de autenticação do engine de leitura de documentos.

    Cada credencial vem do argumento e, na falta dele, da variável de ambiente:
    OPENAI_API_KEY, AZURE_API_KEY, AZURE_API_ENDPOINT, AZURE_DEPLOYMENT_NAME e
    AZURE_API_VERSION. O provider vem de ``provider``, de SORVANE_PROVIDER ou das
    credenciais disponíveis. Com o provider ``local`` (extrator por regras, sem modelo
    de linguagem) nenhuma chave é necessária. As chaves nunca aparecem em ``repr`` nem
    em mensagens.
    """

    def __init__(
        self,
        api_token: Optional[str] = None,
        openai_api_key: Optional[str] = None,
        provider: Optional[str] = None,
        azure_api_key: Optional[str] = None,
        azure_endpoint: Optional[str] = None,
        azure_deployment: Optional[str] = None,
        azure_api_version: Optional[str] = None,
    ) -> None:
        env = os.environ
        openai_arg = _text(openai_api_key)
        azure_key_arg = _text(azure_api_key)
        azure_endpoint_arg = _text(azure_endpoint)

        self._api_token = _text(api_token)
        self._openai_api_key = openai_arg or _text(env.get(ENV_OPENAI_API_KEY))
        self._azure_api_key = azure_key_arg or _text(env.get(ENV_AZURE_API_KEY))
        self._azure_endpoint = azure_endpoint_arg or _text(env.get(ENV_AZURE_ENDPOINT))
        self._azure_deployment = _text(azure_deployment) or _text(env.get(ENV_AZURE_DEPLOYMENT))
        self._azure_api_version = (
            _text(azure_api_version) or _text(env.get(ENV_AZURE_API_VERSION)) or DEFAULT_AZURE_API_VERSION
        )
        self._azure_model = _text(env.get(ENV_AZURE_MODEL))
        self._provider = choose_provider(
            provider,
            env,
            openai_key_given=openai_arg is not None,
            azure_given=azure_key_arg is not None or azure_endpoint_arg is not None,
        )

    # --- state -----------------------------------------------------------------

    @property
    def provider(self) -> str:
        """Provider escolhido: ``openai``, ``azure`` ou ``local``."""
        return self._provider

    @property
    def is_azure(self) -> bool:
        """Verdadeiro quando o provider é o Azure OpenAI."""
        return self._provider == "azure"

    @property
    def is_local(self) -> bool:
        """Verdadeiro quando o provider é o extrator local (sem chave, sem custo)."""
        return self._provider == LOCAL

    @property
    def has_api_key(self) -> bool:
        """Verdadeiro quando as credenciais do provider escolhido estão completas.

        O provider local não precisa de chave: para ele é sempre verdadeiro.
        """
        if self._provider == LOCAL:
            return True
        if self._provider == "azure":
            return bool(self._azure_api_key and self._azure_endpoint and self._azure_deployment)
        return bool(self._openai_api_key)

    @property
    def azure_endpoint(self) -> Optional[str]:
        return self._azure_endpoint

    @property
    def azure_deployment(self) -> Optional[str]:
        return self._azure_deployment

    @property
    def azure_api_version(self) -> str:
        return self._azure_api_version

    def get_token(self) -> Optional[str]:
        """Token de autenticação atual: o ``api_token`` dado, senão a chave do provider."""
        if self._api_token:
            return self._api_token
        if self.is_local:
            return None
        return self._azure_api_key if self.is_azure else self._openai_api_key

    @property
    def is_sorvane_available(self) -> bool:
        """Verdadeiro quando o engine e suas dependências podem ser importados.

        O provider local não precisa do pacote ``openai``.
        """
        for name in _LOCAL_ENGINE_MODULES if self.is_local else _ENGINE_MODULES:
            try:
                importlib.import_module(name)
            except Exception:
                return False
        return True

    def get_sorvane_kwargs(self) -> Dict[str, Any]:
        """Argumentos de construção do engine (um dict novo a cada chamada)."""
        from sorvane.contract.countries.br.campos import CAMPOS_LIDOS
        from sorvane.contract.countries.br.ocr_texto import limpar_texto_ocr

        kwargs: Dict[str, Any] = {"provider": self._provider, "model": DEFAULT_MODEL, "verbose": False,
                                  "ocr_text_cleanup": limpar_texto_ocr, "record_fields": CAMPOS_LIDOS}
        if self.is_local:
            from sorvane.contract.countries.br.local_extractor import extract

            kwargs["local_extractor"] = extract
            return kwargs
        # A language model's answer counts only where the contract's text shows it.
        from sorvane.contract.countries.br.evidencia import conferir

        kwargs["answer_check"] = conferir
        if self.is_azure:
            kwargs.update(
                api_key=self._azure_api_key,
                azure_endpoint=self._azure_endpoint,
                azure_deployment=self._azure_deployment,
                azure_api_version=self._azure_api_version,
            )
            if self._azure_model:
                kwargs["price_model"] = self._azure_model
        else:
            kwargs["api_key"] = self._openai_api_key
        return kwargs

    def known_keys(self) -> Tuple[str, ...]:
        """Valores das chaves conhecidas (argumentos e ambiente), para mascarar em textos de erro."""
        return known_keys(self._api_token, self._openai_api_key, self._azure_api_key)

    def mask(self, text: str) -> str:
        """``text`` com toda chave conhecida trocada por ``***``."""
        return mask_text(text, self.known_keys())

    def __repr__(self) -> str:
        return f"SorvaneAuth(provider={self._provider!r}, has_api_key={self.has_api_key})"


class AuthenticatedClient:
    """Cliente ``openai`` já autenticado com as credenciais de um ``SorvaneAuth``.

    O cliente é criado no primeiro acesso a ``client``; ``model`` é o nome a passar
    nas chamadas (no Azure, o deployment).
    """

    def __init__(self, auth: Optional[SorvaneAuth] = None, model: str = DEFAULT_MODEL, **auth_kwargs: Any) -> None:
        if auth is not None and auth_kwargs:
            raise TypeError("pass either an existing SorvaneAuth or its keyword arguments, not both")
        self._auth = auth if auth is not None else SorvaneAuth(**auth_kwargs)
        self._model = model
        self._client: Any = None

    @property
    def auth(self) -> SorvaneAuth:
        return self._auth

    @property
    def provider(self) -> str:
        return self._auth.provider

    @property
    def model(self) -> str:
        """Nome do modelo nas chamadas; no Azure, o deployment configurado."""
        if self._auth.is_azure and self._auth.azure_deployment:
            return self._auth.azure_deployment
        return self._model

    @property
    def client(self) -> Any:
        """O cliente ``openai.OpenAI`` ou ``openai.AzureOpenAI`` autenticado."""
        if self._client is None:
            if self._auth.is_local:
                raise ValueError("O provider local não usa cliente de API: ele extrai os dados sem modelo de linguagem.")
            if not self._auth.has_api_key:
                if self._auth.is_azure:
                    raise ValueError(
                        "Credenciais Azure não configuradas. "
                        "Defina AZURE_API_KEY, AZURE_API_ENDPOINT e AZURE_DEPLOYMENT_NAME."
                    )
                raise ValueError("OpenAI API key não configurada. Defina OPENAI_API_KEY ou passe openai_api_key.")
            from sorvane.providers import create_client

            kwargs = self._auth.get_sorvane_kwargs()
            try:
                self._client = create_client(
                    kwargs["provider"],
                    api_key=kwargs["api_key"],
                    azure_endpoint=kwargs.get("azure_endpoint"),
                    azure_api_version=kwargs.get("azure_api_version"),
                )
            except Exception as exc:
                raise mask_exception(exc, self._auth.known_keys())
        return self._client

    def __repr__(self) -> str:
        return f"AuthenticatedClient(provider={self.provider!r}, model={self.model!r})"
