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

import contextlib
import os
import sqlite3
import threading
import time
import unicodedata
from pathlib import Path
from typing import Any, Dict, Iterator, List, Optional, Tuple

from sorvane import settings
from sorvane.contract.countries.br import cnpj as _cnpj
from sorvane.contract.countries.br import keywords as _keywords
from sorvane.contract.countries.br.razao_social import PONTUACAO as _PONTUACAO
from sorvane.contract.countries.br.razao_social import nucleo as _nucleo
from sorvane.exceptions import RegistryUnavailableError, SnapshotIncompleteError

__all__ = [
    "FONTE",
    "ENV_DB",
    "SITUACOES",
    "PORTES",
    "TEMPO_LIMITE",
    "CANDIDATOS",
    "CONFERIR_TROCA",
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

#: Variável de ambiente com o caminho da base, quando nenhum é dado (a mesma do adaptador BR).
ENV_DB = settings.env_var("registry")

#: Segundos que uma consulta (``lookup`` ou ``search``) pode levar no snapshot.
TEMPO_LIMITE = 10.0

SITUACOES: Dict[int, str] = {1: "NULA", 2: "ATIVA", 3: "SUSPENSA", 4: "INAPTA", 8: "BAIXADA"}
PORTES: Dict[int, str] = {
    0: "NÃO INFORMADO",
    1: "MICRO EMPRESA",
    3: "EMPRESA DE PEQUENO PORTE",
    5: "DEMAIS",
}

ESQUEMA_VERSAO = "2"

SEP_CAMPOS = "\x1f"
CAMPOS_ESTABELECIMENTO = (
    "nome_fantasia", "data_situacao", "data_inicio", "tipo_logradouro", "logradouro", "numero",
    "complemento", "bairro", "cep", "uf", "municipio", "email",
)
#: Tabelas que um snapshot completo tem, todas com linhas.
TABELAS = ("empresas", "estabelecimentos", "socios", "municipios", "qualificacoes", "naturezas")

# Estabelecimentos (a tabela de dezenas de milhões de linhas) guardam os campos que não
# entram em filtros num texto só, separados por SEP_CAMPOS, na ordem de CAMPOS_ESTABELECIMENTO:
# inserir 5 colunas custa metade de inserir 16. Um campo desconhecido (vazio na origem ou
# fora do formato) é texto vazio ali, NULL nas outras colunas.
# CNPJs são texto (o básico e a ordem podem ter letras A-Z); colunas de código têm
# afinidade INTEGER: "05" e "5" viram o mesmo número, e as tabelas de domínio casam com os
# dados qualquer que seja o preenchimento com zeros.
_ESQUEMA = """
CREATE TABLE IF NOT EXISTS meta (chave TEXT PRIMARY KEY, valor TEXT);
CREATE TABLE IF NOT EXISTS importacao (
    id INTEGER PRIMARY KEY,
    origem TEXT NOT NULL UNIQUE,
    nome TEXT NOT NULL,
    tipo TEXT NOT NULL,
    registros INTEGER NOT NULL DEFAULT 0,
    linha INTEGER NOT NULL DEFAULT 0,
    rejeitadas INTEGER NOT NULL DEFAULT 0,
    codificacao TEXT,
    concluida INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS rejeitadas (origem INTEGER, linha INTEGER, motivo TEXT, texto TEXT);
CREATE TABLE IF NOT EXISTS campos_invalidos (
    origem INTEGER, campo TEXT, quantidade INTEGER, amostras TEXT, PRIMARY KEY (origem, campo)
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
    env = settings.value("registry")
    if env:
        return Path(env)
    dados = os.environ.get("XDG_DATA_HOME") or os.path.join(os.path.expanduser("~"), ".local", "share")
    return Path(dados) / "sorvane" / "registro.db"


# --- Normalização de nomes -----------------------------------------------------------


def normalizar_nome(texto: str) -> str:
    """Forma de comparação de uma razão social: sem acentos, minúsculas, espaços colapsados.

    A dobra (NFD, sem marcas Mn, minúsculas) é a de ``keywords.normalizar_texto``; aqui só
    se colapsam os espaços. Exemplo: ``normalizar_nome("  Ação  Comércio LTDA ")`` dá
    ``"acao comercio ltda"``.
    """
    return " ".join(_keywords.normalizar_texto(texto).split())


def _tabela_latin1() -> Optional[bytes]:
    """A dobra de cada um dos 256 caracteres Latin-1, tirada de ``normalizar_texto``.

    Para esses caracteres a dobra é caractere a caractere (não há marcas combinantes a
    reordenar nem sigma final), e cada um vira exatamente um caractere também Latin-1
    ("Ç" -> "c"): o importador pode aplicá-la em bytes, com ``bytes.translate``, bem mais
    rápido que uma chamada por nome. ``None`` se a dobra deixar de ter essa forma.
    """
    tabela = bytearray(256)
    for i in range(256):
        dobrado = _keywords.normalizar_texto(chr(i))
        if type(dobrado) is not str or len(dobrado) != 1 or ord(dobrado) > 0xFF:
            return None
        tabela[i] = ord(dobrado)
    return bytes(tabela)


_TABELA_BYTES = _tabela_latin1()


def _normalizar_latin1(texto: str) -> str:
    """``normalizar_nome`` rápida para o texto dos arquivos da Receita (quase sempre Latin-1)."""
    if texto.isascii():
        return " ".join(texto.lower().split())
    if _TABELA_BYTES is None:
        return normalizar_nome(texto)
    try:
        return " ".join(texto.encode("latin-1").translate(_TABELA_BYTES).decode("latin-1").split())
    except UnicodeEncodeError:  # um arquivo em UTF-8 com caracteres fora do Latin-1
        return normalizar_nome(texto)


def _palavras(nome_norm: str) -> set:
    return {p.strip(_PONTUACAO) for p in nome_norm.split()} - {""}


# --- Conversões feitas na consulta ---------------------------------------------------


def _data(texto: Optional[str]) -> str:
    """AAAAMMDD -> AAAA-MM-DD; vazio, "0", zeros ou fora do formato -> ""."""
    if not texto or len(texto) != 8 or not texto.isdecimal() or not texto.isascii() or not texto.strip("0"):
        return ""
    return f"{texto[:4]}-{texto[4:6]}-{texto[6:]}"


def _situacao(codigo: Any) -> str:
    if codigo is None or codigo == "":
        return ""
    return (SITUACOES.get(codigo) or str(codigo)) if isinstance(codigo, int) else str(codigo)


def _porte(codigo: Any) -> str:
    if codigo is None or codigo == "":
        return ""
    return (PORTES.get(codigo) or str(codigo)) if isinstance(codigo, int) else str(codigo)


def _descricao(descricao: Optional[str], codigo: Any) -> str:
    if descricao:
        return str(descricao)
    return "" if codigo is None else str(codigo)


def _texto(valor: Any) -> str:
    """Um campo de texto lido da base: NULL (ou outro tipo, numa base alterada à mão) vira texto."""
    if valor is None:
        return ""
    return valor if type(valor) is str else str(valor)


# Um CNPJ: o estabelecimento e a empresa (a última linha de cada, se repetidos) numa consulta só.
_SQL_POR_CNPJ = (
    "SELECT s.cnpj, s.situacao, s.dados, e.razao_social, e.natureza, n.descricao, e.capital_social, e.porte"
    " FROM estabelecimentos s"
    " LEFT JOIN empresas e ON e.rowid = (SELECT max(rowid) FROM empresas WHERE cnpj_basico = ?)"
    " LEFT JOIN naturezas n ON n.codigo = e.natureza"
    " WHERE s.cnpj = ? ORDER BY s.rowid DESC LIMIT 1"
)
# Estabelecimentos de um CNPJ básico: faixa [básico, básico + "["); os caracteres seguintes
# são 0-9 ou A-Z, e "[" vem logo após "Z".
_SQL_POR_BASICO = (
    "SELECT cnpj, situacao, dados FROM estabelecimentos WHERE cnpj >= ? AND cnpj < ?"
    " ORDER BY (situacao = 2) DESC, (matriz_filial = 1) DESC, cnpj LIMIT 1"
)
# Um CNPJ com os sócios numa instrução só: a linha de _SQL_POR_CNPJ repetida para cada
# sócio (as colunas de _SQL_SOCIOS, mais o rowid: NULL quando não há sócio). Parâmetros:
# o CNPJ básico, o CNPJ, o CNPJ básico de novo.
_SQL_CONSULTA = (
    "SELECT x.*, p.rowid, p.nome, p.qualificacao, q.descricao, p.data_entrada, p.cpf_representante,"
    " p.nome_representante, p.qualificacao_representante, r.descricao"
    " FROM (" + _SQL_POR_CNPJ + ") x"
    " LEFT JOIN socios p ON p.cnpj_basico = ?"
    " LEFT JOIN qualificacoes q ON q.codigo = p.qualificacao"
    " LEFT JOIN qualificacoes r ON r.codigo = p.qualificacao_representante"
    " ORDER BY p.rowid"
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
# Busca por nome: cada leitura do índice de nomes traz no máximo CANDIDATOS linhas, na
# ordem do índice (nome, CNPJ básico).
_SQL_NOME_EXATO = ("SELECT DISTINCT cnpj_basico FROM empresas WHERE nome_norm = ?"
                   " ORDER BY cnpj_basico LIMIT ?")
_SQL_NOME_FAIXA = ("SELECT cnpj_basico, nome_norm FROM empresas WHERE nome_norm >= ? AND nome_norm < ?"
                   " ORDER BY nome_norm, cnpj_basico LIMIT ?")
_SQL_NOME_INICIO = ("SELECT cnpj_basico, nome_norm FROM empresas WHERE nome_norm >= ?"
                    " ORDER BY nome_norm, cnpj_basico LIMIT ?")

#: Nomes lidos do índice, no máximo, em cada etapa da busca por razão social (o nome exato;
#: cada faixa de prefixo): um nome de milhares de empresas custa o mesmo que um nome raro.
CANDIDATOS = 256

_LER = object()  # o nome do município ainda não foi lido

# Limites de uma base que pode ter sido alterada por outro programa: um valor maior que
# isto não é lido (nenhum campo do cadastro chega perto).
_MAX_VALOR = 1 << 20
_MAX_MUNICIPIOS = 20_000  # nomes de município guardados (o cadastro tem uns 5.600)
_VERIFICAR_A_CADA = 1000  # instruções da máquina virtual do SQLite entre verificações do prazo


def _tipo_errado(nome: str, esperado: str, valor: Any) -> TypeError:
    return TypeError(
        "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)" % (nome, esperado, type(valor).__name__)
    )


def _truncado(caminho: Path) -> Optional[str]:
    """Motivo, se o cabeçalho SQLite diz mais páginas do que o arquivo tem; None se não."""
    try:
        with open(caminho, "rb") as fh:
            cab = fh.read(100)
            tamanho = os.fstat(fh.fileno()).st_size
    except OSError as exc:
        return f"não foi possível ler {caminho}: {exc.strerror or exc}"
    if len(cab) < 100 or not cab.startswith(b"SQLite format 3\x00"):
        return None  # não é SQLite: quem abre diz "não é uma base do cadastro"
    pagina = int.from_bytes(cab[16:18], "big")
    pagina = 65536 if pagina == 1 else pagina
    paginas = int.from_bytes(cab[28:32], "big")
    valido = cab[24:28] == cab[92:96]  # o contador do cabeçalho vale só se igual ao da versão
    if valido and paginas and tamanho < pagina * paginas:
        return f"arquivo truncado ({tamanho} de {pagina * paginas} bytes)"
    return None


class BaseNaoEncontradaError(RegistryUnavailableError, FileNotFoundError):
    """A base do cadastro configurada não existe: o cadastro não pode ser consultado (um
    documento verificado fica PENDENTE, nunca "não encontrada"); também um
    ``FileNotFoundError``, como o de qualquer arquivo que falta."""


class BaseInvalidaError(RegistryUnavailableError, ValueError):
    """O arquivo configurado como base do cadastro não é uma: o cadastro não pode ser
    consultado (PENDENTE); também um ``ValueError`` de argumento."""


class RegistroLocal:
    """Snapshot do cadastro CNPJ aberto só para leitura.

    Args:
        caminho: arquivo SQLite criado por ``sorvane-registro importar``; ``None`` usa
            ``default_db_path()``.
        tempo_limite: segundos que a abertura e cada consulta podem levar.

    Raises:
        FileNotFoundError: a base não existe.
        ValueError: o arquivo não é uma base criada pelo importador.
        SnapshotIncompleteError: a base não tem uma publicação completa (importação não
            concluída, tabela vazia, formato antigo) ou está danificada. As consultas levantam
            o mesmo erro quando a base não pode ser lida (página danificada, tabela que falta,
            prazo esgotado): uma falha nunca vira "não encontrado".

    Pode ser usado de várias threads (as consultas são serializadas; ``close`` espera a
    consulta em andamento) e como gerenciador de contexto (``with RegistroLocal(p) as reg:``),
    que fecha a conexão ao sair. ``data_referencia`` é a data da publicação (AAAA-MM-DD).
    """

    def __init__(self, caminho: "str | os.PathLike[str] | None" = None, *,
                 tempo_limite: float = TEMPO_LIMITE) -> None:
        caminho = Path(caminho) if caminho is not None else default_db_path()
        if not caminho.is_file():
            raise BaseNaoEncontradaError(
                f"Base do cadastro CNPJ não encontrada: {caminho} (crie-a com: sorvane-registro importar PASTA)"
            )
        self.caminho = caminho
        self.tempo_limite = float(tempo_limite)
        self._lock = threading.Lock()
        self._prazo = 0.0
        self._conn: Optional[sqlite3.Connection] = None
        self._municipios: Dict[int, Optional[str]] = {}
        motivo = _truncado(caminho)
        if motivo:
            raise SnapshotIncompleteError(f"snapshot danificado: {caminho}: {motivo}")
        # URI com o caminho codificado: "?" ou "#" no nome do arquivo não viram parâmetros.
        uri = Path(os.path.abspath(caminho)).as_uri() + "?mode=ro"
        try:
            conn = sqlite3.connect(uri, uri=True, check_same_thread=False)
        except sqlite3.Error as exc:
            raise SnapshotIncompleteError(f"snapshot ilegível: {caminho}: {exc}") from None
        try:
            self._preparar(conn)
            self._conn = conn
            with self._lock:
                meta = self._executar(self._verificar, caminho)
        except BaseException:
            self._conn = None
            conn.close()
            raise
        self.data_referencia: str = meta.get("data_referencia", "")
        self.meta = meta

    def _preparar(self, conn: sqlite3.Connection) -> None:
        conn.execute("PRAGMA query_only = ON")
        conn.execute("PRAGMA trusted_schema = OFF")
        if hasattr(conn, "setlimit"):
            conn.setlimit(sqlite3.SQLITE_LIMIT_LENGTH, _MAX_VALOR)
        conn.set_progress_handler(self._esgotado, _VERIFICAR_A_CADA)

    def _esgotado(self) -> int:
        return 1 if time.monotonic() > self._prazo else 0

    def _verificar(self, caminho: Path) -> Dict[str, str]:
        """Lê e confere a tabela meta e as tabelas; devolve a meta."""
        assert self._conn is not None
        try:
            linhas = self._conn.execute("SELECT chave, valor FROM meta").fetchall()
        except sqlite3.DatabaseError as exc:
            if "malformed" in str(exc) or "interrupted" in str(exc):
                raise
            raise BaseInvalidaError(f"Não é uma base do cadastro CNPJ: {caminho}") from None
        meta = {str(k): _texto(v) for k, v in linhas}
        versao = meta.get("esquema")
        if versao is None:
            raise BaseInvalidaError(f"Não é uma base do cadastro CNPJ: {caminho}")
        if versao != ESQUEMA_VERSAO:
            raise SnapshotIncompleteError(
                f"snapshot em formato antigo (versão {versao}): {caminho}; importe a publicação de novo"
            )
        if meta.get("completa") != "1":
            motivo = meta.get("incompleta") or "importação não concluída"
            raise SnapshotIncompleteError(f"snapshot incompleto: {caminho}: {motivo}")
        tipos = dict(self._conn.execute(
            "SELECT name, type FROM sqlite_master WHERE name IN (%s)" % ",".join("?" * len(TABELAS)), TABELAS
        ).fetchall())
        for tabela in TABELAS:  # nomes fixos, nunca vindos da base
            if tipos.get(tabela) != "table":
                raise SnapshotIncompleteError(f"snapshot danificado: {caminho}: falta a tabela {tabela}")
            if self._conn.execute(f"SELECT 1 FROM {tabela} LIMIT 1").fetchone() is None:
                raise SnapshotIncompleteError(f"snapshot incompleto: {caminho}: a tabela {tabela} está vazia")
        return meta

    def _executar(self, fn, *args):
        """Chama ``fn`` com o prazo armado; erros do SQLite viram SnapshotIncompleteError (chamar com o lock)."""
        if self._conn is None:
            raise ValueError(f"Snapshot do cadastro fechado: {self.caminho}")
        self._prazo = time.monotonic() + self.tempo_limite
        try:
            return fn(*args)
        except sqlite3.Error as exc:
            if isinstance(exc, sqlite3.OperationalError) and "interrupted" in str(exc):
                raise SnapshotIncompleteError(
                    f"snapshot não respondeu em {self.tempo_limite:g} s: {self.caminho}") from None
            texto = " ".join(str(exc).split())
            raise SnapshotIncompleteError(f"snapshot ilegível: {self.caminho}: {texto}") from None
        finally:
            self._prazo = 0.0

    # -- ciclo de vida

    def close(self) -> None:
        """Fecha a conexão (depois da consulta em andamento, se houver)."""
        with self._lock:
            conn, self._conn = self._conn, None
            if conn is not None:
                conn.close()

    def __enter__(self) -> "RegistroLocal":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    # -- consultas

    def lookup(self, cnpj: str) -> Optional[Dict[str, Any]]:
        """Consulta um CNPJ no snapshot.

        Args:
            cnpj: CNPJ com ou sem formatação, limpo por ``cnpj.limpar_cnpj``.

        Returns:
            O registro de empresa (as 13 chaves, "fonte" = FONTE, mais "data_referencia"), ou
            ``None`` se o CNPJ não tem 14 caracteres ou não está no snapshot.

        Raises:
            SnapshotIncompleteError: a base não pôde ser lida (ver a classe).
        """
        if type(cnpj) is not str:
            raise _tipo_errado("cnpj", "str", cnpj)
        limpo = _cnpj.limpar_cnpj(cnpj)
        if type(limpo) is not str or len(limpo) != 14:
            return None
        if not limpo.isascii():  # dígitos de outra escrita (limpar_cnpj os mantém): a base é ASCII
            limpo = "".join(str(unicodedata.decimal(c, c)) for c in limpo)
        with self._lock:
            return self._executar(self._lookup, limpo.upper())

    def _lookup(self, limpo: str) -> Optional[Dict[str, Any]]:
        assert self._conn is not None
        basico = limpo[:8]
        linhas = self._conn.execute(_SQL_CONSULTA, (basico, limpo, basico)).fetchall()
        if not linhas:
            return None
        linha = linhas[0]
        socios = [l[9:] for l in linhas] if linha[8] is not None else []
        return self._registro(linha[:3], linha[3:8], (_LER, socios))

    def search(self, razao_social: str) -> Optional[Dict[str, Any]]:
        """Busca UMA empresa pela razão social.

        A razão social é normalizada (sem acentos, minúsculas, espaços colapsados).
        Primeiro o nome idêntico; senão os nomes que começam pelo nome buscado; senão os
        que começam pelo núcleo do nome (sem pontuação e sem a forma jurídica final, como
        "Ltda" ou "S/A"). Entre os candidatos vence o que continua numa fronteira de
        palavra, depois (na busca pelo núcleo) o que repete mais das palavras deixadas de
        lado, depois o nome mais curto; no empate, a empresa com estabelecimento ATIVO
        (entre elas, a de menor CNPJ).

        O custo não cresce com o cadastro: cada etapa lê do índice de nomes no máximo
        ``CANDIDATOS`` linhas, na ordem do índice (o nome exato, por CNPJ básico; os nomes
        que continuam numa fronteira de palavra; os que continuam no meio de uma palavra).
        Com menos candidatos que isso numa etapa, todos são ranqueados; com mais, só os
        primeiros do índice.

        Args:
            razao_social: nome como escrito no contrato.

        Returns:
            O registro de empresa do estabelecimento escolhido (ativo e matriz de
            preferência), ou ``None``.

        Raises:
            SnapshotIncompleteError: a base não pôde ser lida (ver a classe).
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
        if "\x00" in alvo:  # nem NUL (que o PostgreSQL nem aceita num texto): a mesma resposta nas duas bases
            return None
        with self._lock:
            return self._executar(self._search, alvo)

    def _search(self, alvo: str) -> Optional[Dict[str, Any]]:
        for basicos in self._candidatos(alvo):
            linha = self._melhor_estabelecimento(basicos)
            if linha:
                return self._registro(linha)
        return None

    # -- internos

    def _candidatos(self, alvo: str) -> Iterator[List[str]]:
        """Gera grupos de CNPJs básicos empatados, do melhor para o pior."""
        assert self._conn is not None
        exatos = [_texto(b) for (b,) in self._conn.execute(_SQL_NOME_EXATO, (alvo, CANDIDATOS))]
        if exatos:
            yield exatos
        # Prefixos: o nome inteiro; depois o núcleo, com as palavras que sobraram (a forma
        # jurídica, como "ltda") servindo de desempate.
        prefixos: List[Tuple[str, Tuple[str, ...]]] = [(alvo, ())]
        nucleo = _nucleo(alvo)
        if nucleo and nucleo != alvo:
            prefixos.append((nucleo, tuple(_palavras(alvo) - set(nucleo.split()))))
        vistos = set(exatos)
        for prefixo, extras in prefixos:
            if len(prefixo) < 3:
                continue
            # Quem continua numa fronteira de palavra vence quem continua no meio de uma:
            # a segunda leitura só é feita se a primeira não deu estabelecimento.
            for fronteira in (0, 1):
                ranqueados: Dict[Tuple[int, int], List[str]] = {}
                for basico, nome in self._faixa(prefixo, fronteira == 0):
                    basico, nome = _texto(basico), _texto(nome)
                    if basico in vistos or not nome.startswith(prefixo):
                        continue
                    resto = nome[len(prefixo):]
                    if (1 if (resto and resto[0].isalnum()) else 0) != fronteira:
                        continue
                    comuns = len(_palavras(resto) & set(extras)) if extras else 0
                    ranqueados.setdefault((-comuns, len(resto)), []).append(basico)
                for chave in sorted(ranqueados):
                    grupo = ranqueados[chave]
                    vistos.update(grupo)
                    yield grupo

    def _faixa(self, prefixo: str, fronteira: bool) -> List[tuple]:
        """Até CANDIDATOS nomes por faixa do índice que começam por ``prefixo`` seguido de um
        caractere que não é letra nem dígito (``fronteira``; o fim do nome também conta) ou
        que é (senão). Quem chama confere o caractere: depois do ASCII a faixa traz dos dois."""
        assert self._conn is not None
        ultimo = ord(prefixo[-1])
        if ultimo >= 0x10FFFF:
            return list(self._conn.execute(_SQL_NOME_INICIO, (prefixo, CANDIDATOS)))
        fim = prefixo[:-1] + chr(ultimo + 1)
        if 0xD800 <= ultimo + 1 <= 0xDFFF:
            fim = prefixo[:-1] + chr(0xE000)
        p = prefixo
        if fronteira:
            faixas = ((p, p + "0"), (p + ":", p + "A"), (p + "[", p + "a"), (p + "{", fim))
        else:
            faixas = ((p + "0", p + ":"), (p + "A", p + "["), (p + "a", p + "{"), (p + "\x80", fim))
        linhas: List[tuple] = []
        for inicio, final in faixas:
            linhas.extend(self._conn.execute(_SQL_NOME_FAIXA, (inicio, final, CANDIDATOS)))
        return linhas

    def _melhor_estabelecimento(self, basicos: List[str]):
        """Entre empresas empatadas pelo nome: a que tem estabelecimento ativo, a matriz, o menor CNPJ."""
        assert self._conn is not None
        melhor = None
        for basico in sorted(set(basicos)):
            linha = self._conn.execute(_SQL_POR_BASICO, (basico, basico + "[")).fetchone()
            if linha is None:
                continue
            if linha[1] == 2:
                return linha
            if melhor is None:
                melhor = linha
        return melhor

    def _municipio(self, codigo: int) -> Optional[str]:
        """Nome do município (as poucas mil linhas da tabela ficam guardadas depois da primeira leitura)."""
        assert self._conn is not None
        try:
            return self._municipios[codigo]
        except KeyError:
            pass
        linha = self._conn.execute(_SQL_MUNICIPIO, (codigo,)).fetchone()
        nome = _texto(linha[0]) if linha else None
        if len(self._municipios) >= _MAX_MUNICIPIOS:  # uma base alterada com códigos sem fim
            self._municipios.clear()
        self._municipios[codigo] = nome
        return nome

    def _registro(self, est: tuple, emp: Optional[tuple] = None,
                  lidos: Optional[Tuple[Optional[str], Any]] = None) -> Dict[str, Any]:
        """O registro de empresa de um estabelecimento; ``emp``, a linha da empresa se já lida;
        ``lidos``, o nome do município (``_LER``: a ler aqui) e as linhas dos sócios, se lidos
        na mesma consulta."""
        assert self._conn is not None
        cnpj, situacao, dados = est
        cnpj = _texto(cnpj)
        campos = _texto(dados).split(SEP_CAMPOS)
        if len(campos) != len(CAMPOS_ESTABELECIMENTO):
            campos = (campos + [""] * len(CAMPOS_ESTABELECIMENTO))[: len(CAMPOS_ESTABELECIMENTO)]
        (nome_fantasia, data_situacao, data_inicio, tipo_logradouro, logradouro, numero,
         complemento, bairro, cep, uf, municipio, email) = campos
        municipio_nome: Any = _LER
        linhas_socios: Any = None
        if lidos is not None:
            municipio_nome, linhas_socios = lidos
        if municipio_nome is _LER:
            municipio_nome = None
            if municipio.isdecimal() and municipio.isascii():
                codigo = int(municipio)
                # Beyond SQLite's integers no row of the table can hold it (and binding it raises).
                if codigo < (1 << 63):
                    municipio_nome = self._municipio(codigo)
        basico = cnpj[:8]
        if emp is None:
            emp = self._conn.execute(_SQL_EMPRESA, (basico,)).fetchone()
        if emp:  # sem linha da empresa: só NULLs vindos da junção, lidos como os padrões abaixo
            razao_social, natureza, natureza_desc, capital, porte = emp
        else:
            razao_social, natureza, natureza_desc, capital, porte = "", None, None, 0.0, None
        socios: List[Dict[str, str]] = []
        vistos = set()
        if linhas_socios is None:
            linhas_socios = self._conn.execute(_SQL_SOCIOS, (basico,))
        for s in linhas_socios:
            if s in vistos:  # a mesma linha repetida no arquivo
                continue
            vistos.add(s)
            nome, qual, qual_desc, data_entrada, cpf_rep, nome_rep, qual_rep, qual_rep_desc = s
            socios.append({
                "nome": nome if type(nome) is str else _texto(nome),
                "qualificacao": qual_desc if type(qual_desc) is str and qual_desc else _descricao(qual_desc, qual),
                "data_entrada": _data(data_entrada),
                "cpf_representante": _texto(cpf_rep) if nome_rep else "",
                "nome_representante": _texto(nome_rep),
                "qualificacao_representante": _descricao(qual_rep_desc, qual_rep) if nome_rep else "",
            })
        rua = f"{tipo_logradouro} {logradouro}" if tipo_logradouro and logradouro else tipo_logradouro or logradouro
        mascara = _cnpj.formatar_cnpj(cnpj)
        return {
            "fonte": FONTE,
            "cnpj": mascara if type(mascara) is str else cnpj,
            "razao_social": _texto(razao_social),
            "nome_fantasia": nome_fantasia,
            "situacao": _situacao(situacao),
            "data_situacao": _data(data_situacao),
            "data_abertura": _data(data_inicio),
            "natureza_juridica": _descricao(natureza_desc, natureza),
            "porte": _porte(porte),
            "capital_social": float(capital) if isinstance(capital, (int, float)) else 0.0,
            "endereco": {
                "logradouro": rua,
                "numero": numero,
                "complemento": complemento,
                "bairro": bairro,
                "cidade": municipio_nome or municipio,
                "uf": uf,
                "cep": cep,
            },
            "email": email,
            "socios": socios,
            "data_referencia": self.data_referencia,
        }


# --- Funções do módulo: bases abertas reaproveitadas entre chamadas -------------------

_ABERTOS: Dict[Tuple[str, int, int], RegistroLocal] = {}
_EM_USO: Dict[int, int] = {}          # id(base) -> chamadas em andamento
_DESPEJADOS: Dict[int, RegistroLocal] = {}  # tiradas do cache com chamada em andamento
_ABERTOS_LOCK = threading.Lock()
_MAX_ABERTOS = 4
# O caminho como dado -> (base, até quando vale sem conferir o arquivo, chave em _ABERTOS).
# A identidade do arquivo (a troca de publicação põe outro inode no lugar) é conferida ao
# abrir e depois no máximo uma vez a cada CONFERIR_TROCA segundos, não a cada consulta.
_RECENTES: Dict[str, Tuple[RegistroLocal, float, Tuple[str, int, int]]] = {}
_MAX_RECENTES = 64

#: Segundos em que uma publicação nova (arquivo trocado no mesmo caminho) pode ainda não
#: ser vista pelas funções ``lookup`` e ``search`` do módulo.
CONFERIR_TROCA = 1.0


def _soltar(reg: RegistroLocal) -> None:
    """Fim de uma chamada: uma base despejada do cache é fechada pelo último usuário."""
    with _ABERTOS_LOCK:
        n = _EM_USO[id(reg)] - 1
        if n:
            _EM_USO[id(reg)] = n
            return
        del _EM_USO[id(reg)]
        fechar = _DESPEJADOS.pop(id(reg), None)
    if fechar is not None:
        fechar.close()


def _pegar(db_path: "str | os.PathLike[str] | None") -> RegistroLocal:
    """A base aberta para uma chamada das funções do módulo (devolver com ``_soltar``),
    reaproveitada entre chamadas (abrir custa mais que consultar). Um arquivo substituído
    (outro inode, como na troca de publicação) é aberto de novo. Uma base tirada do cache
    só é fechada quando nenhuma chamada a usa."""
    if db_path is None:
        db_path = default_db_path()
    dado = db_path if type(db_path) is str else os.fspath(db_path)
    agora = time.monotonic()
    if type(dado) is str:
        with _ABERTOS_LOCK:
            visto = _RECENTES.get(dado)
            if visto is not None and agora < visto[1] and _ABERTOS.get(visto[2]) is visto[0]:
                reg = visto[0]
                _EM_USO[id(reg)] = _EM_USO.get(id(reg), 0) + 1
                return reg
    caminho = Path(db_path)
    try:
        st = caminho.stat()
    except OSError:
        RegistroLocal(caminho).close()  # levanta FileNotFoundError com a mensagem de sempre
        raise
    chave = (os.path.abspath(caminho), st.st_dev, st.st_ino)
    fechar: List[RegistroLocal] = []
    with _ABERTOS_LOCK:
        reg = _ABERTOS.get(chave)
        if reg is None:
            reg = RegistroLocal(caminho)  # pode levantar: nada entra no cache
            while len(_ABERTOS) >= _MAX_ABERTOS:
                velho = _ABERTOS.pop(next(iter(_ABERTOS)))
                if id(velho) in _EM_USO:
                    _DESPEJADOS[id(velho)] = velho
                else:
                    fechar.append(velho)
            _ABERTOS[chave] = reg
        _EM_USO[id(reg)] = _EM_USO.get(id(reg), 0) + 1
        if len(_RECENTES) >= _MAX_RECENTES:
            _RECENTES.clear()
        _RECENTES[str(dado)] = (reg, agora + CONFERIR_TROCA, chave)
    for velho in fechar:
        velho.close()
    return reg


@contextlib.contextmanager
def _registro_local(db_path: "str | os.PathLike[str] | None") -> Iterator[RegistroLocal]:
    """``_pegar`` e ``_soltar`` num bloco ``with``."""
    reg = _pegar(db_path)
    try:
        yield reg
    finally:
        _soltar(reg)


def lookup(cnpj: str, db_path: "str | os.PathLike[str] | None" = None) -> Optional[Dict[str, Any]]:
    """Consulta um CNPJ no snapshot ``db_path`` (padrão: ``default_db_path()``). Ver ``RegistroLocal.lookup``."""
    reg = _pegar(db_path)
    try:
        return reg.lookup(cnpj)
    finally:
        _soltar(reg)


def search(razao_social: str, db_path: "str | os.PathLike[str] | None" = None) -> Optional[Dict[str, Any]]:
    """Busca uma empresa pela razão social no snapshot ``db_path``. Ver ``RegistroLocal.search``."""
    reg = _pegar(db_path)
    try:
        return reg.search(razao_social)
    finally:
        _soltar(reg)
