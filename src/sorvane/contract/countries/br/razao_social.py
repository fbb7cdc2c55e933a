"""O núcleo de uma razão social: o nome sem a forma jurídica no fim ("ltda", "s/a", ...).

Uma regra só para quem compara empresas pelo nome: o extrator local (a mesma parte
citada duas vezes no contrato) e a busca no cadastro (o prefixo do nome no índice).
"""
from __future__ import annotations

__all__ = ["FORMAS_JURIDICAS", "PONTUACAO", "nucleo"]

#: Palavras finais que dizem a forma jurídica, não o nome, já dobradas (sem acentos,
#: minúsculas) e sem pontos: "S.A." e "Ltda." valem como "sa" e "ltda". Os traços são
#: os que separam o nome da forma ("Acme - ME").
FORMAS_JURIDICAS = frozenset(
    {"ltda", "limitada", "sa", "s/a", "ss", "s/s", "sc", "s/c", "eireli", "me", "epp", "mei", "cia",
     "-", "–"}
)
#: Pontuação tirada das pontas de cada palavra antes de compará-la.
PONTUACAO = ".,;:()[]\"'“”‘’"


def nucleo(nome_dobrado: str) -> str:
    """O nome sem pontuação nas pontas das palavras e sem as formas jurídicas finais.

    ``nome_dobrado`` já vem sem acentos e em minúsculas. "S. A." em duas palavras conta
    como uma forma. Exemplo: ``nucleo("acme comercio ltda.")`` dá ``"acme comercio"``.
    """
    palavras = [p for p in (p.strip(PONTUACAO) for p in nome_dobrado.split()) if p]
    while palavras:
        if palavras[-1] in FORMAS_JURIDICAS or palavras[-1].replace(".", "") in FORMAS_JURIDICAS:
            palavras.pop()
        elif palavras[-2:] == ["s", "a"]:
            del palavras[-2:]
        else:
            break
    return " ".join(palavras)
