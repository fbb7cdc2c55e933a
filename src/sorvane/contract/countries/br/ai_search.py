"""Busca do CNPJ de uma empresa na web com IA (OpenAI, ferramenta de busca web).

Último recurso de ``buscar_empresa_completo``: quando a busca por nome não encontra a
empresa, um modelo da OpenAI com busca web procura o CNPJ; o valor encontrado é depois
consultado nos serviços da Receita como qualquer outro CNPJ.
"""
from __future__ import annotations

import logging
import re
from typing import Optional

from sorvane import _http

logger = logging.getLogger(__name__)

AI_SEARCH_MODEL = "gpt-4.1-mini"
AI_SEARCH_TIMEOUT = 60.0
AI_SEARCH_MAX_RETRIES = 2

_PROMPT = (
    "Qual é o CNPJ da empresa brasileira \"{nome}\"? Pesquise na web em fontes "
    "confiáveis (Receita Federal, sites de consulta de CNPJ, site da própria empresa) "
    "e responda apenas com o CNPJ da matriz no formato XX.XXX.XXX/XXXX-XX, ou "
    "NAO_ENCONTRADO se não tiver certeza."
)

# A CNPJ written masked or as 14 digits, not part of a longer number.
_CNPJ_RE = re.compile(r"(?<![0-9])[0-9]{2}\.?[0-9]{3}\.?[0-9]{3}/?[0-9]{4}-?[0-9]{2}(?![0-9])")
# An alphanumeric CNPJ (letters among its first 12 characters), masked or bare, not
# part of a longer word or number.
_CNPJ_ALFANUMERICO_RE = re.compile(
    r"(?<![0-9A-Za-z])(?=[0-9./-]*[A-Za-z])"
    r"[0-9A-Za-z]{2}\.?[0-9A-Za-z]{3}\.?[0-9A-Za-z]{3}/?[0-9A-Za-z]{4}-?[0-9]{2}(?![0-9A-Za-z])"
)


def _primeiro_cnpj_valido(texto: str) -> Optional[str]:
    """The first candidate in the text that the CNPJ rules validate, masked."""
    from sorvane.contract.countries.br.cnpj import formatar_cnpj, validar_cnpj

    texto = texto or ""
    candidatos = sorted(
        (m.start(), m.group()) for padrao in (_CNPJ_RE, _CNPJ_ALFANUMERICO_RE) for m in padrao.finditer(texto)
    )
    for _, candidato in candidatos:
        if validar_cnpj(candidato):
            return formatar_cnpj(candidato)
    return None


def buscar_cnpj_via_ai(
    nome_empresa: str,
    openai_api_key: Optional[str] = None,
    *,
    model: Optional[str] = None,
    base_url: Optional[str] = None,
) -> Optional[str]:
    """Procura na web, com um modelo da OpenAI, o CNPJ de uma empresa pelo nome.

    Args:
        nome_empresa: Nome (razão social ou fantasia) da empresa.
        openai_api_key: Chave da OpenAI; sem chave nada é consultado.
        model: Modelo a usar (padrão ``AI_SEARCH_MODEL``).
        base_url: Endereço alternativo da API (proxy ou gateway compatível).

    Returns:
        O CNPJ encontrado no formato XX.XXX.XXX/XXXX-XX (só um CNPJ com dígitos
        verificadores corretos é aceito), ou None. Falhas do serviço não levantam
        exceção: são registradas no log (sem a chave) e dão None. Sem o pacote
        ``openai`` instalado, levanta ImportError.
    """
    if not nome_empresa or not openai_api_key:
        return None
    import openai

    try:
        # One client per search, closed with its connections when done. Its transport
        # gives each request a total deadline of AI_SEARCH_TIMEOUT and caps the body
        # (decompression included), so a hostile or broken server cannot hold the call.
        with openai.OpenAI(
            api_key=openai_api_key,
            base_url=base_url,
            timeout=AI_SEARCH_TIMEOUT,
            max_retries=AI_SEARCH_MAX_RETRIES,
            http_client=openai.DefaultHttpxClient(transport=_http.bounded_transport(AI_SEARCH_TIMEOUT)),
        ) as client:
            resposta = client.responses.create(
                model=model or AI_SEARCH_MODEL,
                tools=[{"type": "web_search_preview"}],
                input=_PROMPT.format(nome=nome_empresa),
            )
            texto = resposta.output_text
    except openai.OpenAIError as exc:
        # Only the error's class and status: the service's texts may echo the key.
        logger.warning("AI web search failed for %r: %s (status %s)", nome_empresa,
                       type(exc).__name__, getattr(exc, "status_code", None))
        return None
    return _primeiro_cnpj_valido(texto)
