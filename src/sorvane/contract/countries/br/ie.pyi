import logging
import os as os
from typing import Any, Dict, Optional

import requests as requests

from sorvane.contract.countries.br.cnpj import (
    formatar_cnpj as formatar_cnpj,
    limpar_cnpj as limpar_cnpj,
    validar_cnpj as validar_cnpj,
)

logger: logging.Logger
CNPJA_API_URL: str
REQUEST_TIMEOUT: int
ENV_API_KEY: str
DEFAULT_REGISTRATIONS_SCOPE: str

def buscar_ie_por_cnpj(cnpj: str) -> Optional[Dict[str, Any]]: ...
def _normalize_registration(reg: Dict[str, Any]) -> Dict[str, Any]: ...
