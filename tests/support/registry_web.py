"""BrasilAPI and ReceitaWS played by the scripted local server, with companies made up
on valid CNPJs."""
from __future__ import annotations

import pytest

from sorvane.contract.countries.br import cnpj

BRASIL = "/api/cnpj/v1/"
RECEITA = "/v1/cnpj/"


def valid_cnpj(i: int) -> str:
    """A CNPJ with correct check digits (found by the module's own rule)."""
    base = f"{31000000 + 7919 * i:08d}0001"
    return next(base + f"{d:02d}" for d in range(100) if cnpj.validar_cnpj(base + f"{d:02d}"))


def company(i: int) -> dict:
    """BrasilAPI's answer for company ``i``."""
    return {"razao_social": f"EMPRESA {i} COMERCIO LTDA", "descricao_situacao_cadastral": "ATIVA",
            "municipio": "SAO PAULO", "uf": "SP",
            "qsa": [{"nome_socio": f"SOCIO {i}", "qualificacao_socio": "Sócio-Administrador"}]}


def serve(srv, *numbers: int) -> None:
    """BrasilAPI knows these companies."""
    for i in numbers:
        srv.route("GET", BRASIL + valid_cnpj(i), body=company(i))


@pytest.fixture
def services(http_server, monkeypatch):
    """The lookup services' URLs on the local server (anything unrouted answers 404)."""
    monkeypatch.setattr(cnpj, "BRASIL_API_URL", http_server.url + BRASIL + "{cnpj}")
    monkeypatch.setattr(cnpj, "RECEITA_WS_URL", http_server.url + RECEITA + "{cnpj}")
    return http_server
