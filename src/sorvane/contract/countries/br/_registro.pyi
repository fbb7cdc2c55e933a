from typing import List, Optional

def linhas(
    linhas: List[str],
    inicio: int,
    limite: int,
    tipo: str,
    origem: object,
    tabela: Optional[bytes],
    saida: List[tuple],
) -> int: ...
def utf8_em_latin1(texto: str) -> bool: ...
