"""Cadastro CNPJ embutido: um snapshot dos dados abertos da Receita Federal em SQLite.

Consulta por CNPJ (``lookup``) e busca por razão social (``search``), devolvendo o
registro de empresa no mesmo formato dos serviços online: 13 chaves, endereço com 7
chaves e sócios com 6 chaves cada. O arquivo é aberto só para leitura; toda consulta
passa os valores como parâmetros, nunca no texto do SQL.

A base é criada pelo importador (``sorvane-registro importar PASTA``, módulo
``registry_import``). Os códigos (situação, porte, município, qualificação, natureza
jurídica) são resolvidos na hora da consulta, pelas tabelas de domínio importadas.

Exemplo::

    from sorvane.contract.countries.br.registry_db import RegistroLocal
    with RegistroLocal("registro.db") as reg:
        empresa = reg.lookup("11222333000181")
        outra = reg.search("Acme Comércio Ltda")
"""
from __future__ import annotations

import os
import re
import sqlite3
import threading
import unicodedata
from pathlib import Path
from typing import Any, Dict, List, Optional, Tuple

__all__ = [
    "FONTE",
    "ENV_DB",
    "SITUACOES",
    "PORTES",
    "RegistroLocal",
    "default_db_path",
    "lookup",
    "search",
    "normalizar_nome",
    "criar_esquema",
    "criar_indices",
]

#: Valor da chave "fonte" dos registros vindos do snapshot.
FONTE = "Snapshot Receita Federal"

#: Variável de ambiente com o caminho da base (a mesma que ``sorvane-verificar --registry`` define).
ENV_DB = "SORVANE_REGISTRY"

SITUACOES: Dict[int, str] = {1: "NULA", 2: "ATIVA", 3: "SUSPENSA", 4: "INAPTA", 8: "BAIXADA"}
PORTES: Dict[int, str] = {
    0: "NÃO INFORMADO",
    1: "MICRO EMPRESA",
    3: "EMPRESA DE PEQUENO PORTE",
    5: "DEMAIS",
}

ESQUEMA_VERSAO = "1"

SEP_CAMPOS = "\x1f"
CAMPOS_ESTABELECIMENTO = (
    "nome_fantasia", "data_situacao", "data_inicio", "tipo_logradouro", "logradouro", "numero",
    "complemento", "bairro", "cep", "uf", "municipio", "email",
)

# Estabelecimentos (a tabela de dezenas de milhões de linhas) guardam os campos que não
# entram em filtros num texto só, separados por SEP_CAMPOS, na ordem de CAMPOS_ESTABELECIMENTO:
# inserir 5 colunas custa metade de inserir 16.
# Colunas de código têm afinidade INTEGER: "05" e "5" viram o mesmo número, e as tabelas
# de domínio casam com os dados qualquer que seja o preenchimento com zeros.
_ESQUEMA = """
CREATE TABLE IF NOT EXISTS meta (chave TEXT PRIMARY KEY, valor TEXT);
CREATE TABLE IF NOT EXISTS importacao (
    id INTEGER PRIMARY KEY,
    origem TEXT NOT NULL UNIQUE,
    nome TEXT NOT NULL,
    tipo TEXT NOT NULL,
    registros INTEGER NOT NULL DEFAULT 0,
    linha INTEGER NOT NULL DEFAULT 0,
    concluida INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS empresas (
    cnpj_basico TEXT, razao_social TEXT, nome_norm TEXT, natureza INTEGER,
    capital_social REAL, porte INTEGER, origem INTEGER
);
CREATE TABLE IF NOT EXISTS estabelecimentos (
    cnpj TEXT, situacao INTEGER, matriz_filial INTEGER, dados TEXT, origem INTEGER
);
CREATE TABLE IF NOT EXISTS socios (
    cnpj_basico TEXT, nome TEXT, qualificacao INTEGER, data_entrada TEXT,
    cpf_representante TEXT, nome_representante TEXT, qualificacao_representante INTEGER,
    origem INTEGER
);
CREATE TABLE IF NOT EXISTS municipios (codigo INTEGER PRIMARY KEY, nome TEXT);
CREATE TABLE IF NOT EXISTS qualificacoes (codigo INTEGER PRIMARY KEY, descricao TEXT);
CREATE TABLE IF NOT EXISTS naturezas (codigo INTEGER PRIMARY KEY, descricao TEXT);
"""

_INDICES = """
CREATE INDEX IF NOT EXISTS ix_estabelecimentos_cnpj ON estabelecimentos(cnpj);
CREATE INDEX IF NOT EXISTS ix_empresas_basico ON empresas(cnpj_basico);
CREATE INDEX IF NOT EXISTS ix_empresas_nome ON empresas(nome_norm, cnpj_basico);
CREATE INDEX IF NOT EXISTS ix_socios_basico ON socios(cnpj_basico);
"""


def criar_esquema(conn: sqlite3.Connection) -> None:
    """Cria as tabelas que faltam (sem índices: o importador os cria no fim)."""
    conn.executescript(_ESQUEMA)
    conn.execute("INSERT OR IGNORE INTO meta (chave, valor) VALUES (?, ?)", ("esquema", ESQUEMA_VERSAO))


def criar_indices(conn: sqlite3.Connection) -> None:
    """Cria os índices de consulta (por CNPJ, por CNPJ básico e por nome normalizado)."""
    conn.executescript(_INDICES)


def default_db_path() -> Path:
    """Caminho padrão da base: $SORVANE_REGISTRY, senão $XDG_DATA_HOME/sorvane/registro.db."""
    env = os.environ.get(ENV_DB)
    if env:
        return Path(env)
    dados = os.environ.get("XDG_DATA_HOME") or os.path.join(os.path.expanduser("~"), ".local", "share")
    return Path(dados) / "sorvane" / "registro.db"


# --- Normalização de nomes -----------------------------------------------------------


def _dobrar(texto: str) -> str:
    """NFD, sem marcas não espaçantes (Mn), em minúsculas; espaços intactos."""
    if texto.isascii():
        return texto.lower()
    decomposto = unicodedata.normalize("NFD", texto)
    return "".join(c for c in decomposto if unicodedata.category(c) != "Mn").lower()


def normalizar_nome(texto: str) -> str:
    """Forma de comparação de uma razão social: sem acentos, minúsculas, espaços colapsados.

    Exemplo: ``normalizar_nome("  Ação  Comércio LTDA ")`` dá ``"acao comercio ltda"``.
    """
    return " ".join(_dobrar(texto).split())


# Os arquivos da Receita são Latin-1: para esses 256 caracteres a normalização caractere
# a caractere é exata (não há marcas combinantes a reordenar nem sigma final), então o
# importador usa uma tabela de tradução, bem mais rápida que NFD + categorias.
_TABELA_LATIN1 = {i: _dobrar(chr(i)) for i in range(256) if _dobrar(chr(i)) != chr(i)}
# Cada um desses 256 caracteres vira exatamente um caractere também Latin-1 ("Ç" -> "c"):
# a tradução pode ser feita em bytes, bem mais rápida que str.translate com dicionário.
assert all(len(v) == 1 and ord(v) < 256 for v in _TABELA_LATIN1.values())
_TABELA_BYTES = bytes(ord(_TABELA_LATIN1.get(i, chr(i))) for i in range(256))


def _normalizar_latin1(texto: str) -> str:
    """``normalizar_nome`` para texto só com caracteres até U+00FF (o que o Latin-1 produz)."""
    if texto.isascii():
        return " ".join(texto.lower().split())
    return " ".join(texto.encode("latin-1").translate(_TABELA_BYTES).decode("latin-1").split())


# Terminações de forma jurídica ignoradas na busca pelo núcleo do nome.
_FORMAS_JURIDICAS = frozenset(
    {"ltda", "ltda.", "s/a", "s.a.", "s.a", "sa", "s/s", "ss", "eireli", "me", "epp", "mei",
     "cia", "cia.", "limitada", "s/c", "sc", "-", "–"}
)
_PONTUACAO = ".,;:()[]\"'“”‘’"


def _nucleo(nome_norm: str) -> str:
    """Nome normalizado sem pontuação nas pontas das palavras e sem a forma jurídica final."""
    palavras = [p.strip(_PONTUACAO) for p in nome_norm.split()]
    palavras = [p for p in palavras if p]
    while palavras and (palavras[-1] in _FORMAS_JURIDICAS or palavras[-1].replace(".", "") in _FORMAS_JURIDICAS):
        palavras.pop()
    return " ".join(palavras)


def _palavras(nome_norm: str) -> set:
    return {p.strip(_PONTUACAO) for p in nome_norm.split()} - {""}


# --- Conversões feitas na consulta ---------------------------------------------------


def _data(texto: Optional[str]) -> str:
    """AAAAMMDD -> AAAA-MM-DD; vazio, "0" ou zeros -> ""."""
    if not texto or not texto.strip("0"):
        return ""
    if len(texto) == 8 and texto.isdecimal():
        return f"{texto[:4]}-{texto[4:6]}-{texto[6:]}"
    return texto


def _mascara(cnpj: str) -> str:
    return f"{cnpj[:2]}.{cnpj[2:5]}.{cnpj[5:8]}/{cnpj[8:12]}-{cnpj[12:]}"


def _situacao(codigo: Any) -> str:
    if codigo is None or codigo == "":
        return ""
    return SITUACOES.get(codigo, str(codigo)) if isinstance(codigo, int) else str(codigo)


def _porte(codigo: Any) -> str:
    if codigo is None or codigo == "":
        return ""
    return PORTES.get(codigo, str(codigo)) if isinstance(codigo, int) else str(codigo)


def _descricao(descricao: Optional[str], codigo: Any) -> str:
    if descricao:
        return descricao
    return "" if codigo is None else str(codigo)


_NAO_DIGITO = re.compile(r"\D")


def _digitos(cnpj: str) -> str:
    """Os dígitos decimais do texto, em ASCII (como ``limpar_cnpj``, dígitos de qualquer escrita)."""
    digitos = _NAO_DIGITO.sub("", cnpj)
    if digitos.isascii():
        return digitos
    return "".join(str(unicodedata.decimal(c)) for c in digitos)


_SQL_POR_CNPJ = "SELECT cnpj, situacao, dados FROM estabelecimentos WHERE cnpj = ? ORDER BY rowid DESC LIMIT 1"
# Estabelecimentos de um CNPJ básico: faixa [básico, básico + ":"), ":" vem logo após "9".
_SQL_POR_BASICO = (
    "SELECT cnpj, situacao, dados FROM estabelecimentos WHERE cnpj >= ? AND cnpj < ?"
    " ORDER BY (situacao = 2) DESC, (matriz_filial = 1) DESC, cnpj LIMIT 1"
)
_SQL_MUNICIPIO = "SELECT nome FROM municipios WHERE codigo = ?"
_SQL_EMPRESA = (
    "SELECT e.razao_social, e.natureza, n.descricao, e.capital_social, e.porte"
    " FROM empresas e LEFT JOIN naturezas n ON n.codigo = e.natureza"
    " WHERE e.cnpj_basico = ? ORDER BY e.rowid DESC LIMIT 1"
)
_SQL_SOCIOS = (
    "SELECT s.nome, s.qualificacao, q.descricao, s.data_entrada, s.cpf_representante,"
    " s.nome_representante, s.qualificacao_representante, r.descricao"
    " FROM socios s"
    " LEFT JOIN qualificacoes q ON q.codigo = s.qualificacao"
    " LEFT JOIN qualificacoes r ON r.codigo = s.qualificacao_representante"
    " WHERE s.cnpj_basico = ? ORDER BY s.rowid"
)
_SQL_NOME_EXATO = "SELECT cnpj_basico, nome_norm FROM empresas WHERE nome_norm = ? LIMIT ?"
_SQL_NOME_FAIXA = (
    "SELECT cnpj_basico, nome_norm FROM empresas WHERE nome_norm >= ? AND nome_norm < ? ORDER BY nome_norm LIMIT ?"
)
_SQL_NOME_INICIO = "SELECT cnpj_basico, nome_norm FROM empresas WHERE nome_norm >= ? ORDER BY nome_norm LIMIT ?"

_MAX_CANDIDATOS = 50
_MAX_EMPATADOS = 20


def _tipo_errado(nome: str, esperado: str, valor: Any) -> TypeError:
    return TypeError(
        "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)" % (nome, esperado, type(valor).__name__)
    )


class RegistroLocal:
    """Snapshot do cadastro CNPJ aberto só para leitura.

    Args:
        caminho: arquivo SQLite criado por ``sorvane-registro importar``; ``None`` usa
            ``default_db_path()``.

    Raises:
        FileNotFoundError: a base não existe.
        ValueError: o arquivo não é uma base criada pelo importador.

    Pode ser usado de várias threads (as consultas são serializadas) e como gerenciador
    de contexto (``with RegistroLocal(p) as reg:``), que fecha a conexão ao sair.
    """

    def __init__(self, caminho: "str | os.PathLike[str] | None" = None) -> None:
        caminho = Path(caminho) if caminho is not None else default_db_path()
        if not caminho.is_file():
            raise FileNotFoundError(
                f"Base do cadastro CNPJ não encontrada: {caminho} (crie-a com: sorvane-registro importar PASTA)"
            )
        self.caminho = caminho
        # URI com o caminho codificado: "?" ou "#" no nome do arquivo não viram parâmetros.
        uri = Path(os.path.abspath(caminho)).as_uri() + "?mode=ro"
        self._conn = sqlite3.connect(uri, uri=True, check_same_thread=False)
        self._lock = threading.Lock()
        try:
            self._conn.execute("SELECT valor FROM meta WHERE chave = ?", ("esquema",)).fetchone()
        except sqlite3.DatabaseError:
            self._conn.close()
            raise ValueError(f"Não é uma base do cadastro CNPJ: {caminho}") from None

    # -- ciclo de vida

    def close(self) -> None:
        """Fecha a conexão."""
        self._conn.close()

    def __enter__(self) -> "RegistroLocal":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    # -- consultas

    def lookup(self, cnpj: str) -> Optional[Dict[str, Any]]:
        """Consulta um CNPJ no snapshot.

        Args:
            cnpj: CNPJ com ou sem formatação (só os dígitos contam).

        Returns:
            O registro de empresa (13 chaves, "fonte" = FONTE), ou ``None`` se o CNPJ não
            tem 14 dígitos ou não está no snapshot.
        """
        if type(cnpj) is not str:
            raise _tipo_errado("cnpj", "str", cnpj)
        digitos = _digitos(cnpj)
        if len(digitos) != 14:
            return None
        with self._lock:
            linha = self._conn.execute(_SQL_POR_CNPJ, (digitos,)).fetchone()
            return self._registro(linha) if linha else None

    def search(self, razao_social: str) -> Optional[Dict[str, Any]]:
        """Busca UMA empresa pela razão social.

        A razão social é normalizada (sem acentos, minúsculas, espaços colapsados).
        Primeiro o nome idêntico; senão os nomes que começam pelo nome buscado; senão os
        que começam pelo núcleo do nome (sem pontuação e sem a forma jurídica final, como
        "Ltda" ou "S/A"). Entre os candidatos vence o que continua numa fronteira de
        palavra, depois (na busca pelo núcleo) o que repete mais das palavras deixadas de
        lado, depois o nome mais curto; no empate, a empresa com estabelecimento ATIVO.

        Args:
            razao_social: nome como escrito no contrato.

        Returns:
            O registro de empresa do estabelecimento escolhido (ativo e matriz de
            preferência), ou ``None``.
        """
        if type(razao_social) is not str:
            raise _tipo_errado("razao_social", "str", razao_social)
        alvo = normalizar_nome(razao_social)
        if not alvo:
            return None
        try:
            alvo.encode("utf-8")
        except UnicodeEncodeError:  # surrogates soltos: nenhum nome do cadastro os tem
            return None
        with self._lock:
            for basicos in self._candidatos(alvo):
                linha = self._melhor_estabelecimento(basicos)
                if linha:
                    return self._registro(linha)
        return None

    # -- internos

    def _candidatos(self, alvo: str):
        """Gera grupos de CNPJs básicos empatados, do melhor para o pior."""
        exatos = self._conn.execute(_SQL_NOME_EXATO, (alvo, _MAX_CANDIDATOS)).fetchall()
        if exatos:
            yield [b for b, _ in exatos[:_MAX_EMPATADOS]]
        # Prefixos: o nome inteiro; depois o núcleo, com as palavras que sobraram (a forma
        # jurídica, como "ltda") servindo de desempate.
        prefixos = [(alvo, ())]
        nucleo = _nucleo(alvo)
        if nucleo and nucleo != alvo:
            prefixos.append((nucleo, tuple(_palavras(alvo) - set(nucleo.split()))))
        vistos = {b for b, _ in exatos}
        for prefixo, extras in prefixos:
            if len(prefixo) < 3:
                continue
            ranqueados: Dict[Tuple[int, int, int], List[str]] = {}
            for basico, nome in self._faixa(prefixo):
                if basico in vistos:
                    continue
                resto = nome[len(prefixo):]
                fronteira = 0 if (not resto or not resto[0].isalnum()) else 1
                comuns = len(_palavras(resto) & set(extras)) if extras else 0
                ranqueados.setdefault((fronteira, -comuns, len(resto)), []).append(basico)
            for chave in sorted(ranqueados):
                grupo = ranqueados[chave][:_MAX_EMPATADOS]
                vistos.update(grupo)
                yield grupo

    def _faixa(self, prefixo: str) -> List[Tuple[str, str]]:
        ultimo = ord(prefixo[-1])
        if ultimo >= 0x10FFFF:
            linhas = self._conn.execute(_SQL_NOME_INICIO, (prefixo, _MAX_CANDIDATOS)).fetchall()
            return [(b, n) for b, n in linhas if n.startswith(prefixo)]
        fim = prefixo[:-1] + chr(ultimo + 1)
        if 0xD800 <= ultimo + 1 <= 0xDFFF:
            fim = prefixo[:-1] + chr(0xE000)
        return self._conn.execute(_SQL_NOME_FAIXA, (prefixo, fim, _MAX_CANDIDATOS)).fetchall()

    def _melhor_estabelecimento(self, basicos: List[str]):
        """Entre empresas empatadas pelo nome: a que tem estabelecimento ativo, a matriz, o menor CNPJ."""
        melhor = None
        for basico in sorted(basicos):
            linha = self._conn.execute(_SQL_POR_BASICO, (basico, basico + ":")).fetchone()
            if linha is None:
                continue
            if linha[1] == 2:
                return linha
            if melhor is None:
                melhor = linha
        return melhor

    def _registro(self, est: tuple) -> Dict[str, Any]:
        cnpj, situacao, dados = est
        campos = dados.split(SEP_CAMPOS)
        if len(campos) != len(CAMPOS_ESTABELECIMENTO):
            campos = (campos + [""] * len(CAMPOS_ESTABELECIMENTO))[: len(CAMPOS_ESTABELECIMENTO)]
        (nome_fantasia, data_situacao, data_inicio, tipo_logradouro, logradouro, numero,
         complemento, bairro, cep, uf, municipio, email) = campos
        municipio_nome = None
        if municipio.isdecimal():
            linha = self._conn.execute(_SQL_MUNICIPIO, (int(municipio),)).fetchone()
            municipio_nome = linha[0] if linha else None
        basico = cnpj[:8]
        emp = self._conn.execute(_SQL_EMPRESA, (basico,)).fetchone()
        if emp:
            razao_social, natureza, natureza_desc, capital, porte = emp
        else:
            razao_social, natureza, natureza_desc, capital, porte = "", None, None, 0.0, None
        socios: List[Dict[str, str]] = []
        vistos = set()
        for s in self._conn.execute(_SQL_SOCIOS, (basico,)):
            if s in vistos:  # o mesmo arquivo importado duas vezes sob nomes diferentes
                continue
            vistos.add(s)
            nome, qual, qual_desc, data_entrada, cpf_rep, nome_rep, qual_rep, qual_rep_desc = s
            socios.append({
                "nome": nome or "",
                "qualificacao": _descricao(qual_desc, qual),
                "data_entrada": _data(data_entrada),
                "cpf_representante": (cpf_rep or "") if nome_rep else "",
                "nome_representante": nome_rep or "",
                "qualificacao_representante": _descricao(qual_rep_desc, qual_rep) if nome_rep else "",
            })
        rua = " ".join(p for p in (tipo_logradouro, logradouro) if p)
        return {
            "fonte": FONTE,
            "cnpj": _mascara(cnpj),
            "razao_social": razao_social or "",
            "nome_fantasia": nome_fantasia or "",
            "situacao": _situacao(situacao),
            "data_situacao": _data(data_situacao),
            "data_abertura": _data(data_inicio),
            "natureza_juridica": _descricao(natureza_desc, natureza),
            "porte": _porte(porte),
            "capital_social": capital if capital is not None else 0.0,
            "endereco": {
                "logradouro": rua,
                "numero": numero or "",
                "complemento": complemento or "",
                "bairro": bairro or "",
                "cidade": municipio_nome or municipio,
                "uf": uf or "",
                "cep": cep or "",
            },
            "email": email or "",
            "socios": socios,
        }


_ABERTOS: Dict[Tuple[str, int, int], RegistroLocal] = {}
_ABERTOS_LOCK = threading.Lock()
_MAX_ABERTOS = 4


def _registro_local(db_path: "str | os.PathLike[str] | None") -> RegistroLocal:
    """A base aberta para as funções do módulo, reaproveitada entre chamadas (abrir custa mais
    que consultar). Um arquivo substituído (outro inode) é aberto de novo."""
    caminho = Path(db_path) if db_path is not None else default_db_path()
    try:
        st = caminho.stat()
    except OSError:
        return RegistroLocal(caminho)  # levanta FileNotFoundError com a mensagem de sempre
    chave = (os.path.abspath(caminho), st.st_dev, st.st_ino)
    with _ABERTOS_LOCK:
        reg = _ABERTOS.get(chave)
        if reg is None:
            if len(_ABERTOS) >= _MAX_ABERTOS:
                _ABERTOS.pop(next(iter(_ABERTOS))).close()
            reg = _ABERTOS[chave] = RegistroLocal(caminho)
        return reg


def lookup(cnpj: str, db_path: "str | os.PathLike[str] | None" = None) -> Optional[Dict[str, Any]]:
    """Consulta um CNPJ no snapshot ``db_path`` (padrão: ``default_db_path()``). Ver ``RegistroLocal.lookup``."""
    return _registro_local(db_path).lookup(cnpj)


def search(razao_social: str, db_path: "str | os.PathLike[str] | None" = None) -> Optional[Dict[str, Any]]:
    """Busca uma empresa pela razão social no snapshot ``db_path``. Ver ``RegistroLocal.search``."""
    return _registro_local(db_path).search(razao_social)
