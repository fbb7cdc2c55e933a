"""Provider clients (OpenAI, Azure OpenAI) and the structured-output request format."""

from __future__ import annotations

import re
from typing import Any, Dict, Optional, Type

from pydantic import BaseModel

__all__ = ["DEFAULT_MODEL", "DEFAULT_AZURE_API_VERSION", "create_client", "supports_json_schema", "response_format", "schema_name"]

#: The model asked for when none is given (the engine, the checker and the command line).
DEFAULT_MODEL = "gpt-4o"
#: The Azure OpenAI API version used when neither the caller nor the environment names one.
DEFAULT_AZURE_API_VERSION = "2024-02-15-preview"

# Azure OpenAI accepts the "json_schema" response format from this API version on;
# older versions only know "json_object".
AZURE_JSON_SCHEMA_SINCE = "2024-08-01"


def create_client(
    provider: str,
    *,
    api_key: Optional[str],
    azure_endpoint: Optional[str] = None,
    azure_api_version: Optional[str] = None,
    base_url: Optional[str] = None,
    timeout: Optional[float] = None,
    max_retries: int = 0,
) -> Any:
    """Cria o cliente ``openai`` do provider.

    ``max_retries`` é o do próprio cliente (0 por padrão: quem chama aplica a sua
    política de novas tentativas). ``base_url`` só vale para ``openai``; sem ele o
    cliente usa o endereço padrão (ou OPENAI_BASE_URL).
    """
    import openai

    options: Dict[str, Any] = {"api_key": api_key, "max_retries": max_retries}
    if timeout is not None:
        options["timeout"] = timeout
    if provider == "azure":
        if not azure_endpoint:
            raise ValueError("azure_endpoint é obrigatório para o provider azure")
        return openai.AzureOpenAI(azure_endpoint=azure_endpoint, api_version=azure_api_version, **options)
    if provider == "openai":
        if base_url:
            options["base_url"] = base_url
        return openai.OpenAI(**options)
    raise ValueError(f"Provider desconhecido: {provider!r}")


def supports_json_schema(provider: str, azure_api_version: Optional[str]) -> bool:
    """Se o provider aceita ``response_format`` do tipo ``json_schema``."""
    if provider == "azure":
        return bool(azure_api_version) and azure_api_version[:10] >= AZURE_JSON_SCHEMA_SINCE
    return True


def schema_name(text: str) -> str:
    """Nome aceito pelo provider para um schema: letras, dígitos, ``_`` e ``-``, até 64."""
    name = re.sub(r"[^A-Za-z0-9_-]+", "_", text).strip("_")[:64]
    return name or "resposta"


def response_format(name: str, model: Type[BaseModel], json_schema: bool = True) -> Dict[str, Any]:
    """``response_format`` da chamada: o JSON schema do modelo, ou ``json_object``."""
    if not json_schema:
        return {"type": "json_object"}
    return {
        "type": "json_schema",
        "json_schema": {"name": schema_name(name), "schema": model.model_json_schema(), "strict": False},
    }
