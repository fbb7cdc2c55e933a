"""The fields of the extracted companies and signers that come from the contract's text."""
from __future__ import annotations

from sorvane.engine.locate import RecordFields

__all__ = ["CAMPOS_LIDOS"]

CAMPOS_LIDOS = RecordFields(
    # A company is placed by its name, else its CNPJ or trade name; a person by the name,
    # else the CPF.
    origem=("razao_social", "nome_signatario", "cnpj", "nome_fantasia", "cpf"),
    lidos={
        "empresas": ("cnpj", "razao_social", "nome_fantasia", "endereco"),
        "assinaturas": ("nome_signatario", "cpf", "cargo", "empresa_representada", "cnpj_empresa"),
    },
)
