"""Cadastro CNPJ num servidor PostgreSQL: a mesma publicação do snapshot SQLite, lida por
muitos verificadores ao mesmo tempo.

Configuração: uma URL ``postgresql://`` (ou ``postgres://``) onde se daria o arquivo
SQLite (``--registry``, ``--db``, ``SORVANE_REGISTRY``). Usuário e senha vêm só da URL ou
do ambiente da libpq (``PGPASSWORD``, ``~/.pgpass``...); nenhuma mensagem mostra a senha.

Importação (``importar``): os arquivos são lidos em fluxo (de dentro dos .zip), com as
regras do importador do snapshot SQLite (as mesmas linhas, os mesmos NULL, as mesmas
rejeitadas), e copiados com COPY direto para as tabelas de um esquema novo, criadas na
mesma transação da carga; os índices são criados depois. A troca de publicação é uma
transação só: o esquema em uso é renomeado, o novo ganha o nome em uso e o velho é
apagado. Quem consulta vê a publicação velha inteira ou a nova inteira, nunca uma
mistura. Duas importações no mesmo banco: a segunda recusa.

Consultas (``RegistroPg``): os mesmos métodos e o mesmo registro do ``RegistroLocal``
(as mesmas regras de busca por nome, o mesmo dicionário), com um pool de conexões
(psycopg_pool) usado por várias threads; um ``lookup`` é uma instrução preparada, uma
ida ao servidor, só por índices. Servidor fora do ar, senha recusada, tempo esgotado:
``RegistryUnavailableError`` com o motivo, nunca "não encontrado", em cerca de um
segundo; banco sem publicação: ``SnapshotIncompleteError``. Nenhum SQL é montado com texto de entrada: os
valores vão como parâmetros e os nomes de esquema são fixos.

``PgCache`` guarda respostas de consultas online (JSON com validade) no mesmo banco.
"""
from __future__ import annotations

import atexit
import contextlib
import datetime as _dt
import importlib.util
import json
import logging
import os
import re
import secrets
import sys
import threading
import time
import zipfile
import zlib
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable, Dict, List, Optional, TextIO, Tuple

from sorvane._secrets import mask_text
from sorvane.exceptions import RegistryUnavailableError, SnapshotIncompleteError

from . import cnpj as _cnpj
from . import registry_db as _db
from . import registry_import as _imp

__all__ = ["e_url", "mascarar_url", "RegistroPg", "importar", "lookup", "search", "PgCache"]

_PREFIXOS = ("postgresql://", "postgres://")

# Nomes fixos (nunca vindos da entrada): a publicação em uso, a que está sendo montada e a
# que acabou de sair de uso (só dentro da transação de troca).
ESQUEMA = "sorvane_registro"
_NOVO = "sorvane_registro_novo"
_ANTIGO = "sorvane_registro_antigo"
_ESQUEMA_CACHE = "sorvane_cache"
# Travas consultivas: a importação (uma por banco) e a troca contra as consultas.
_TRAVA_IMPORTACAO = 0x736F7276_0001
_TRAVA_PUBLICACAO = 0x736F7276_0002

TEMPO_CONEXAO = 1  # segundos para abrir uma conexão, quando a URL não diz outro


def e_url(valor: Any) -> bool:
    """Se a configuração do cadastro é uma URL de PostgreSQL (e não um arquivo SQLite)."""
    return isinstance(valor, str) and valor.strip().lower().startswith(_PREFIXOS)


_SENHA_NA_URL = re.compile(r"(?i)(postgres(?:ql)?://[^/@?#]*?:)[^@/?#]*@")
_SENHA_NOS_PARAMETROS = re.compile(r"(?i)((?:^|[?&\s])password=)[^&\s]*")


def _senhas(url: str) -> List[str]:
    senhas = [os.environ.get("PGPASSWORD", "")]
    try:
        from psycopg.conninfo import conninfo_to_dict

        senhas.append(str(conninfo_to_dict(url).get("password") or ""))
    except Exception:  # URL malformada: as expressões abaixo ainda mascaram
        pass
    return [s for s in senhas if s]


def mascarar_url(url: str) -> str:
    """A URL sem a senha (``postgresql://u:***@host/db``), para mensagens."""
    texto = _SENHA_NA_URL.sub(r"\1***@", url)
    texto = _SENHA_NOS_PARAMETROS.sub(r"\1***", texto)
    return mask_text(texto, _senhas(url))


def _motivo(exc: BaseException, url: str) -> str:
    """Uma linha, sem senha, que diz por que o servidor não respondeu."""
    texto = " ".join(str(exc).split()) or type(exc).__name__
    texto = _SENHA_NOS_PARAMETROS.sub(r"\1***", _SENHA_NA_URL.sub(r"\1***@", texto))
    return mask_text(texto, _senhas(url))


class UrlInvalidaError(RegistryUnavailableError, ValueError):
    """Uma URL ``postgresql://`` que a libpq não aceita: o cadastro não pode ser consultado
    (PENDENTE, como um servidor fora do ar), e o erro também é um ``ValueError`` de argumento."""


def _parametros(url: str, tempo_limite: float) -> Dict[str, Any]:
    """Parâmetros de conexão somados aos da URL (os da URL valem)."""
    from psycopg.conninfo import conninfo_to_dict

    try:
        dados = conninfo_to_dict(url)
    except Exception as exc:
        raise UrlInvalidaError(f"URL de PostgreSQL inválida: {mascarar_url(url)} ({_motivo(exc, url)})") from None
    extra: Dict[str, Any] = {}
    if "application_name" not in dados:
        extra["application_name"] = "sorvane"
    if "connect_timeout" not in dados:
        extra["connect_timeout"] = max(1, min(TEMPO_CONEXAO, int(tempo_limite + 0.999)))
    return extra


def _exigir_url(url: Any) -> str:
    """A URL, conferida, com o driver instalado."""
    if not e_url(url):
        raise ValueError("esperada uma URL postgresql://")
    if importlib.util.find_spec("psycopg") is None or importlib.util.find_spec("psycopg_pool") is None:
        raise RegistryUnavailableError("o cadastro em PostgreSQL precisa do psycopg e do psycopg_pool"
                                       " (pip install 'sorvane[postgres]')")
    return url.strip()


# --- Esquema -------------------------------------------------------------------------

# As consultas do RegistroLocal, escritas para o esquema em uso. As regras (qual linha,
# qual ordem) são as mesmas; só a forma muda: parâmetros %s, ``rid`` no lugar de
# ``rowid`` e NULL por último nas ordenações descendentes (onde o SQLite os põe). Toda
# leitura das tabelas grandes vai por um índice (a última linha repetida: o fim da faixa
# do índice (chave, rid), lido de trás para a frente).
_S = ESQUEMA
_CONSULTAS: Dict[str, str] = {
    _db._SQL_POR_BASICO:
        f"SELECT cnpj, situacao, dados FROM {_S}.estabelecimentos WHERE cnpj >= %s AND cnpj < %s"
        " ORDER BY (situacao = 2) DESC NULLS LAST, (matriz_filial = 1) DESC NULLS LAST, cnpj LIMIT 1",
    _db._SQL_NOME_EXATO:
        f"SELECT DISTINCT cnpj_basico FROM {_S}.empresas WHERE nome_norm = %s ORDER BY cnpj_basico LIMIT %s",
    _db._SQL_NOME_FAIXA:
        f"SELECT cnpj_basico, nome_norm FROM {_S}.empresas WHERE nome_norm >= %s AND nome_norm < %s"
        " ORDER BY nome_norm, cnpj_basico LIMIT %s",
    _db._SQL_NOME_INICIO:
        f"SELECT cnpj_basico, nome_norm FROM {_S}.empresas WHERE nome_norm >= %s"
        " ORDER BY nome_norm, cnpj_basico LIMIT %s",
}

# O nome do município de um código em texto (``t``), pela regra do RegistroLocal: só
# dígitos ASCII, abaixo de 2**63 (os CASE aninhados garantem a ordem dos testes).
_MUNICIPIO_DE_T = (
    "CASE WHEN m.t ~ '^[0-9]+$' THEN CASE WHEN m.t::numeric < 9223372036854775808 THEN"
    f" (SELECT nome FROM {_S}.municipios WHERE codigo = m.t::bigint) END END"
)


def _socios_json(basico: str) -> str:
    """Os sócios do CNPJ básico ``basico`` (expressão SQL), na ordem do arquivo, numa lista
    JSON de linhas com as colunas da consulta de sócios do RegistroLocal."""
    return ("(SELECT json_agg(json_build_array(p.nome, p.qualificacao, q.descricao, p.data_entrada,"
            " p.cpf_representante, p.nome_representante, p.qualificacao_representante, r.descricao)"
            f" ORDER BY p.rid) FROM {_S}.socios p"
            f" LEFT JOIN {_S}.qualificacoes q ON q.codigo = p.qualificacao"
            f" LEFT JOIN {_S}.qualificacoes r ON r.codigo = p.qualificacao_representante"
            f" WHERE p.cnpj_basico = {basico})")


def _empresa_de(basico: str) -> str:
    """A empresa (a última linha) do CNPJ básico ``basico`` e a natureza dela, como ``e`` e ``n``."""
    return (f"LEFT JOIN LATERAL (SELECT razao_social, natureza, capital_social, porte FROM {_S}.empresas"
            f" WHERE cnpj_basico = {basico} ORDER BY rid DESC LIMIT 1) e ON true"
            f" LEFT JOIN {_S}.naturezas n ON n.codigo = e.natureza")


# As colunas de um registro: o estabelecimento ``s``, a empresa, o município e os sócios.
_REGISTRO = ("s.cnpj, s.situacao, s.dados, e.razao_social, e.natureza, n.descricao, e.capital_social, e.porte,"
             f" {_MUNICIPIO_DE_T} AS municipio")
# A trava contra a troca de publicação e a data e o estado da publicação em uso, numa linha.
_PUBLICACAO = (f"SELECT pg_advisory_xact_lock_shared({_TRAVA_PUBLICACAO}) AS trava,"
               f" (SELECT valor FROM {_S}.meta WHERE chave = 'data_referencia') AS data,"
               f" (SELECT valor FROM {_S}.meta WHERE chave = 'completa') AS completa")
# Um CNPJ numa ida ao servidor, numa instrução só (uma transação, uma publicação): espera
# uma troca de publicação em andamento (e a impede até o fim), a data e o estado da
# publicação, o estabelecimento, a empresa, o nome do município e os sócios.
_SQL_CONSULTA = (
    "SELECT t.data, t.completa, x.cnpj, x.situacao, x.dados, x.razao_social, x.natureza, x.descricao,"
    " x.capital_social, x.porte, x.municipio, x.socios"
    f" FROM ({_PUBLICACAO}) t"
    f" LEFT JOIN LATERAL (SELECT {_REGISTRO}, {_socios_json('%(b)s')} AS socios"
    f" FROM (SELECT cnpj, situacao, dados FROM {_S}.estabelecimentos WHERE cnpj = %(c)s"
    " ORDER BY rid DESC LIMIT 1) s"
    " CROSS JOIN LATERAL (SELECT split_part(s.dados, chr(31), 11) AS t) m"
    f" {_empresa_de('%(b)s')}) x ON true"
)
# Entre empresas empatadas pelo nome, numa ida: o melhor estabelecimento de cada uma (ativo,
# matriz, menor CNPJ) e, entre elas, a primeira (pelo CNPJ básico) com ele ativo, senão a
# primeira com algum; com o resto do registro (empresa, município, sócios).
_SQL_MELHOR = (
    f"SELECT {_REGISTRO}, {_socios_json('left(s.cnpj, 8)')} AS socios FROM ("
    "SELECT x.cnpj, x.situacao, x.dados FROM unnest(%s::text[]) AS b(basico)"
    f" CROSS JOIN LATERAL (SELECT cnpj, situacao, dados FROM {_S}.estabelecimentos"
    " WHERE cnpj >= b.basico AND cnpj < b.basico || '['"
    " ORDER BY (situacao = 2) DESC NULLS LAST, (matriz_filial = 1) DESC NULLS LAST, cnpj LIMIT 1) x"
    ' ORDER BY (x.situacao = 2) IS TRUE DESC, b.basico COLLATE "C" LIMIT 1) s'
    " CROSS JOIN LATERAL (SELECT split_part(s.dados, chr(31), 11) AS t) m"
    f" {_empresa_de('left(s.cnpj, 8)')}"
)
_SQL_META = f"SELECT chave, valor FROM {_S}.meta"

# Erros do servidor que querem dizer "não há publicação aqui" (esquema ou tabela que falta).
_SEM_PUBLICACAO = ("42P01", "3F000", "42703")

#: Segundos de espera por uma conexão livre do pool antes de abrir uma conexão direta.
ESPERA_POOL = 1.0
_CONFIANCA = 1.0  # segundos em que uma conexão devolvida sã é emprestada sem conferência
_USO: Dict[int, float] = {}  # id(conexão do pool) -> quando foi devolvida sã

_log = logging.getLogger(__name__)


class _UmaPorCausa(logging.Filter):
    """Os avisos dos pools deste módulo (``sorvane-...``) numa linha só, e cada causa uma vez
    até o servidor voltar: um servidor fora do ar não enche o stderr com um aviso por
    tentativa. Os de outros pools do programa passam como vieram."""

    _ENDERECO = re.compile(r"0x[0-9a-fA-F]+")

    def __init__(self) -> None:
        super().__init__()
        self._vistas: set = set()
        self._trava = threading.Lock()

    def esquecer(self) -> None:
        with self._trava:
            self._vistas.clear()

    def primeira(self, causa: str) -> bool:
        """Se ``causa`` ainda não foi avisada (e a marca como avisada)."""
        chave = self._ENDERECO.sub("0x", causa)
        with self._trava:
            if chave in self._vistas:
                return False
            if len(self._vistas) >= 100:
                self._vistas.clear()
            self._vistas.add(chave)
            return True

    def filter(self, record: logging.LogRecord) -> bool:
        if record.levelno < logging.WARNING:
            return True
        try:
            texto = " ".join(record.getMessage().split())
        except Exception:  # argumentos que não formatam: o registro segue como veio
            return True
        if "sorvane-" not in texto and not str(record.threadName).startswith("sorvane-"):
            return True
        if not self.primeira(texto):
            return False
        record.msg, record.args = texto, None
        return True


_AVISOS = _UmaPorCausa()
logging.getLogger("psycopg.pool").addFilter(_AVISOS)


class _Conexao:
    """Uma conexão com a interface que os métodos do RegistroLocal usam; a primeira
    consulta abre a transação (que vê uma publicação só)."""

    __slots__ = ("_conn", "_reg", "aberta")

    def __init__(self, conn, reg: "RegistroPg") -> None:
        self._conn = conn
        self._reg = reg
        self.aberta = False

    def execute(self, sql: str, params: Any = (), *, prepare: Optional[bool] = None):
        """Executa ``sql`` (do RegistroLocal, ou já escrita para o PostgreSQL); a primeira vai
        numa ida só com a abertura da transação, a trava da publicação e a data dela."""
        texto = _CONSULTAS.get(sql, sql)
        if self.aberta:
            return self._conn.execute(texto, params, prepare=prepare)
        with self._conn.pipeline():
            self._conn.execute("BEGIN")
            self.aberta = True
            inicio = self._conn.execute(_PUBLICACAO)
            cur = self._conn.execute(texto, params, prepare=prepare)
        _, data, completa = inicio.fetchone()
        self._reg._publicacao(data, completa)
        return cur


class RegistroPg(_db.RegistroLocal):
    """A publicação em uso num banco PostgreSQL, só para leitura.

    Args:
        url: ``postgresql://usuario@host:porta/banco`` (a senha na URL ou no ambiente da libpq).
        tempo_limite: segundos que a abertura e cada consulta podem levar.
        conexoes: conexões no máximo no pool (consultas simultâneas).

    Raises:
        ValueError: ``url`` não é uma URL de PostgreSQL.
        RegistryUnavailableError: o servidor não pôde ser consultado (motivo na mensagem).
        SnapshotIncompleteError: o banco não tem uma publicação completa.

    ``lookup`` e ``search`` são os do ``RegistroLocal``: o mesmo registro, as mesmas regras.
    Um ``lookup`` é uma instrução só (uma ida ao servidor). Várias threads consultam ao
    mesmo tempo (uma conexão do pool cada). O pool confere a conexão antes de emprestá-la;
    sem conexão livre em ``ESPERA_POOL`` segundos, a consulta abre uma conexão direta
    (``connect_timeout`` de cerca de um segundo). Com o servidor fora do ar, cada consulta
    falha nesse prazo (``RegistryUnavailableError``, nunca "não encontrado"), com um aviso
    por causa, não por consulta; a primeira consulta depois que o servidor volta já o usa.
    """

    def __init__(self, url: str, *, tempo_limite: float = _db.TEMPO_LIMITE, conexoes: int = 8) -> None:
        url = _exigir_url(url)
        self.url = url
        self.caminho = mascarar_url(url)  # o que as mensagens mostram
        self.tempo_limite = float(tempo_limite)
        self._lock = contextlib.nullcontext()  # as consultas não se serializam: uma conexão cada
        self._local = threading.local()
        self._pool = None
        self._conexoes = max(1, int(conexoes))
        self._trava_pool = threading.Lock()
        self._fora = False  # a última tentativa de conexão falhou: as próximas vão direto
        self._kwargs = _parametros(url, self.tempo_limite)
        # Uma conexão direta primeiro: servidor fora do ar ou senha errada dão o motivo da
        # libpq, não o "tempo esgotado" do pool.
        meta = self._verificar_url(self._kwargs)
        self._pool = self._novo_pool()
        self.meta = meta
        self._data_aberta = meta.get("data_referencia", "")

    def _novo_pool(self):
        from psycopg_pool import ConnectionPool

        return ConnectionPool(self.url, min_size=1, max_size=self._conexoes, kwargs=self._kwargs,
                              configure=self._configurar, check=self._conferir,
                              timeout=ESPERA_POOL, reconnect_timeout=max(self.tempo_limite, 30.0),
                              name="sorvane-registro", open=True)

    @property
    def data_referencia(self) -> str:  # type: ignore[override]
        """A data da publicação vista pela última consulta desta thread (ou na abertura)."""
        return getattr(self._local, "data", None) or self._data_aberta

    @property
    def _conn(self):  # type: ignore[override]
        return getattr(self._local, "conn", None)

    def _publicacao(self, data: Any, completa: Any) -> None:
        if completa != "1":
            raise SnapshotIncompleteError(f"publicação incompleta em {self.caminho}")
        self._local.data = _db._texto(data)

    def _lookup(self, limpo: str) -> Optional[Dict[str, Any]]:
        conn = self._local.conn._conn
        linha = conn.execute(_SQL_CONSULTA, {"c": limpo, "b": limpo[:8]}, prepare=True).fetchone()
        self._publicacao(linha[0], linha[1])
        if linha[2] is None:
            return None
        socios = [tuple(s) for s in linha[11]] if linha[11] else []
        return self._registro(linha[2:5], linha[5:10], (linha[10], socios))

    def _melhor_estabelecimento(self, basicos: List[str]):
        # Em lotes crescentes, pela ordem do CNPJ básico: quase sempre uma das primeiras
        # empresas tem estabelecimento ativo, e as outras nem são lidas.
        ordenados = sorted(set(basicos))
        melhor = None
        inicio, tamanho = 0, 8
        while inicio < len(ordenados):
            lote = ordenados[inicio:inicio + tamanho]
            linha = self._conn.execute(_SQL_MELHOR, (lote,), prepare=True).fetchone()
            if linha is not None:
                if linha[1] == 2:
                    return linha
                if melhor is None:
                    melhor = linha
            inicio += tamanho
            tamanho *= 4
        return melhor

    def _registro(self, est: tuple, emp: Optional[tuple] = None,
                  lidos: Optional[Tuple[Optional[str], Any]] = None) -> Dict[str, Any]:
        if emp is None:  # a linha inteira de _SQL_MELHOR: o registro já lido
            emp = est[3:8]
            lidos = (est[8], [tuple(s) for s in est[9]] if est[9] else [])
            est = est[:3]
        return super()._registro(est, emp, lidos)

    def _configurar(self, conn) -> None:
        # Sem JIT: as consultas leem poucas linhas por índice, e a compilação (dezenas de
        # milissegundos) custaria mais que elas sempre que a estimativa de um plano genérico
        # passasse do limite do servidor.
        conn.autocommit = True
        conn.execute("SELECT set_config('statement_timeout', %s, false),"
                     " set_config('default_transaction_read_only', 'on', false),"
                     " set_config('jit', 'off', false)",
                     (str(max(1, int(self.tempo_limite * 1000))),))

    @staticmethod
    def _conferir(conn) -> None:
        """A conferência do pool antes de emprestar uma conexão: uma ida ao servidor, salvo
        para a conexão devolvida sã há menos de ``_CONFIANCA`` segundos (numa sequência de
        consultas, a conferência dobraria o custo de cada uma). Se mesmo assim ela cair, a
        consulta é refeita uma vez numa conexão nova."""
        if conn.broken or conn.closed:
            raise RuntimeError("conexão perdida")
        if time.monotonic() - _USO.get(id(conn), 0.0) < _CONFIANCA:
            return
        conn.execute("")

    def _verificar_url(self, kwargs: Dict[str, Any]) -> Dict[str, str]:
        import psycopg

        try:
            with psycopg.connect(self.url, autocommit=True, **kwargs) as conn:
                self._configurar(conn)
                meta = {str(k): _db._texto(v) for k, v in conn.execute(_SQL_META).fetchall()}
        except psycopg.Error as exc:
            raise self._erro(exc) from None
        versao = meta.get("esquema")
        if versao != _db.ESQUEMA_VERSAO:
            raise SnapshotIncompleteError(f"publicação em formato antigo (versão {versao}) em {self.caminho};"
                                          " importe a publicação de novo")
        if meta.get("completa") != "1":
            raise SnapshotIncompleteError(f"publicação incompleta em {self.caminho}")
        return meta

    def _erro(self, exc: BaseException) -> RegistryUnavailableError:
        import psycopg

        if isinstance(exc, psycopg.Error) and getattr(exc, "sqlstate", None) in _SEM_PUBLICACAO:
            return SnapshotIncompleteError(
                f"nenhuma publicação do cadastro em {self.caminho} (importe com: sorvane-registro importar PASTA"
                " --db URL)")
        if isinstance(exc, psycopg.errors.QueryCanceled):
            return RegistryUnavailableError(f"o PostgreSQL do cadastro não respondeu em {self.tempo_limite:g} s:"
                                            f" {self.caminho}")
        return RegistryUnavailableError(f"PostgreSQL do cadastro inacessível ({self.caminho}): {_motivo(exc, self.url)}")

    def _conexao_direta(self):
        """Uma conexão fora do pool, para esta consulta (o pool não tinha uma no prazo, ou o
        servidor estava fora do ar). Volta do servidor: o pool é refeito, sem esperar as
        novas tentativas dele."""
        import psycopg

        try:
            conn = psycopg.connect(self.url, **self._kwargs)
            self._configurar(conn)
        except psycopg.Error as exc:
            erro = self._erro(exc)
            self._fora = True
            if _AVISOS.primeira(str(erro)):
                _log.warning("%s", erro)
            raise erro from None
        if self._fora:
            self._fora = False
            _AVISOS.esquecer()
            _log.warning("PostgreSQL do cadastro de volta: %s", self.caminho)
            self._refazer_pool()
        return conn

    def _refazer_pool(self) -> None:
        with self._trava_pool:
            velho = self._pool
            if velho is None:
                return
            self._pool = self._novo_pool()
        # O pool velho tem só conexões mortas e tentativas em espera: fecha fora do caminho.
        threading.Thread(target=velho.close, kwargs={"timeout": 1.0}, name="sorvane-registro-fechar",
                         daemon=True).start()

    def _executar(self, fn: Callable, *args):
        """Chama ``fn`` com uma conexão (do pool, ou direta se o pool não tem uma no prazo).
        Uma conexão do pool que caiu (o servidor reiniciado desde a última consulta) não é
        a resposta: a consulta é refeita uma vez, numa conexão direta."""
        import psycopg
        from psycopg_pool import PoolTimeout

        pool = self._pool
        if pool is None:
            raise ValueError(f"Cadastro PostgreSQL fechado: {self.caminho}")
        conn = None
        if not self._fora:
            try:
                conn = pool.getconn(timeout=ESPERA_POOL)
            except PoolTimeout:
                conn = None
        if conn is None:
            return self._rodar(self._conexao_direta(), None, fn, args)
        try:
            return self._rodar(conn, pool, fn, args)
        except RegistryUnavailableError:
            if not conn.broken:
                raise
        return self._rodar(self._conexao_direta(), None, fn, args)

    def _rodar(self, conn, pool, fn: Callable, args: tuple):
        """``fn`` com ``conn``, que volta ao ``pool`` (ou é fechada, se direta) no fim."""
        import psycopg

        conexao = _Conexao(conn, self)
        try:
            self._local.conn = conexao
            try:
                resultado = fn(*args)
            finally:
                self._local.conn = None
            if conexao.aberta:
                conn.execute("COMMIT")
            return resultado
        except psycopg.Error as exc:
            with contextlib.suppress(psycopg.Error):
                conn.rollback()
            erro = self._erro(exc)
            if conn.broken and pool is None:  # a conexão direta caiu: o servidor saiu do ar
                self._fora = True
                if _AVISOS.primeira(str(erro)):
                    _log.warning("%s", erro)
            raise erro from None
        except BaseException:
            with contextlib.suppress(psycopg.Error):
                conn.rollback()
            raise
        finally:
            if pool is None:
                conn.close()
            else:
                if conn.broken:
                    _USO.pop(id(conn), None)
                else:
                    if len(_USO) > 1000:
                        _USO.clear()
                    _USO[id(conn)] = time.monotonic()
                with contextlib.suppress(Exception):
                    pool.putconn(conn)

    def close(self) -> None:
        """Fecha o pool (as consultas em andamento terminam antes)."""
        with self._trava_pool:
            pool, self._pool = self._pool, None
        if pool is not None:
            pool.close()


# --- Funções do módulo: um pool por URL, reaproveitado --------------------------------

_ABERTOS: Dict[str, RegistroPg] = {}
_ABERTOS_LOCK = threading.Lock()


def _aberto(url: str) -> RegistroPg:
    url = _exigir_url(url)
    with _ABERTOS_LOCK:
        reg = _ABERTOS.get(url)
        if reg is None:
            reg = RegistroPg(url)  # pode levantar: nada entra no cache
            _ABERTOS[url] = reg
        return reg


_HERDADOS: List[RegistroPg] = []


def _esquecer_no_filho() -> None:
    """Num processo criado por fork: os pools do pai não servem (threads que não existem,
    conexões compartilhadas com o pai) e nem podem ser fechados (fechar encerraria as
    conexões do pai); ficam guardados, sem uso, e o filho abre os seus."""
    global _ABERTOS_LOCK
    _ABERTOS_LOCK = threading.Lock()
    _HERDADOS.extend(_ABERTOS.values())
    _ABERTOS.clear()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_esquecer_no_filho)


@atexit.register
def _fechar_todos() -> None:
    with _ABERTOS_LOCK:
        abertos = list(_ABERTOS.values())
        _ABERTOS.clear()
    for reg in abertos:
        reg.close()


def lookup(cnpj: str, url: str) -> Optional[Dict[str, Any]]:
    """Consulta um CNPJ na publicação em uso do banco ``url``. Ver ``RegistroLocal.lookup``."""
    return _aberto(url).lookup(cnpj)


def search(razao_social: str, url: str) -> Optional[Dict[str, Any]]:
    """Busca uma empresa pela razão social no banco ``url``. Ver ``RegistroLocal.search``."""
    return _aberto(url).search(razao_social)


# --- Importação ----------------------------------------------------------------------

# As tabelas de uma publicação no PostgreSQL. As grandes guardam a ordem do arquivo em
# ``rid`` (as consultas escolhem, entre linhas repetidas, a última do arquivo, como o
# ``rowid`` do SQLite), numerada pelo servidor na ordem do COPY. Textos comparados por
# faixa ou ordenados (CNPJ, nome normalizado) usam a ordenação "C", a de bytes do UTF-8,
# igual à do SQLite.
_RID = "rid bigint GENERATED BY DEFAULT AS IDENTITY (CACHE 10000)"
_TABELAS_PG: Dict[str, Tuple[str, str]] = {
    # tabela: (colunas no CREATE TABLE, colunas gravadas pelo COPY)
    "meta": ("chave text PRIMARY KEY, valor text", "chave, valor"),
    "importacao": ("id bigint, origem text, nome text, tipo text, registros bigint, linha bigint,"
                   " rejeitadas bigint, codificacao text, concluida integer",
                   "id, origem, nome, tipo, registros, linha, rejeitadas, codificacao, concluida"),
    "rejeitadas": ("origem bigint, linha bigint, motivo text, texto text", "origem, linha, motivo, texto"),
    "campos_invalidos": ("origem bigint, campo text, quantidade bigint, amostras text",
                         "origem, campo, quantidade, amostras"),
    "municipios": ("codigo bigint PRIMARY KEY, nome text", "codigo, nome"),
    "qualificacoes": ("codigo bigint PRIMARY KEY, descricao text", "codigo, descricao"),
    "naturezas": ("codigo bigint PRIMARY KEY, descricao text", "codigo, descricao"),
    "empresas": (f'{_RID}, cnpj_basico text COLLATE "C", razao_social text, nome_norm text COLLATE "C",'
                 " natureza bigint, capital_social double precision, porte bigint, origem bigint",
                 "cnpj_basico, razao_social, nome_norm, natureza, capital_social, porte, origem"),
    "estabelecimentos": (f'{_RID}, cnpj text COLLATE "C", situacao bigint, matriz_filial bigint, dados text,'
                         " origem bigint", "cnpj, situacao, matriz_filial, dados, origem"),
    "socios": (f'{_RID}, cnpj_basico text COLLATE "C", nome text, qualificacao bigint, data_entrada text,'
               " cpf_representante text, nome_representante text, qualificacao_representante bigint,"
               " origem bigint",
               "cnpj_basico, nome, qualificacao, data_entrada, cpf_representante, nome_representante,"
               " qualificacao_representante, origem"),
}
# Os índices das consultas, criados depois da carga: a última linha de uma chave é o fim
# da faixa (chave, rid).
_INDICES_PG = (
    ("ix_estabelecimentos_cnpj", "estabelecimentos", "cnpj, rid"),
    ("ix_empresas_basico", "empresas", "cnpj_basico, rid"),
    ("ix_empresas_nome", "empresas", "nome_norm, cnpj_basico"),
    ("ix_socios_basico", "socios", "cnpj_basico, rid"),
    ("ix_rejeitadas_origem", "rejeitadas", "origem"),
)
# Memória das ordenações dos índices (por sessão; o padrão do servidor é 64 MiB).
_MEMORIA_INDICES = "512MB"


def _ident(nome: str):
    from psycopg import sql

    return sql.Identifier(nome)


def _mesma_publicacao(conn, fontes: List[_imp.Fonte], data: str) -> bool:
    """Se o banco já tem, em uso, a publicação ``data`` com exatamente estes arquivos."""
    existe = conn.execute("SELECT 1 FROM pg_namespace WHERE nspname = %s", (ESQUEMA,)).fetchone()
    if not existe:
        return False
    meta = dict(conn.execute(_SQL_META).fetchall())
    if meta.get("esquema") != _db.ESQUEMA_VERSAO or meta.get("completa") != "1" or meta.get("data_referencia") != data:
        return False
    origens = {o for (o,) in conn.execute(f"SELECT origem FROM {ESQUEMA}.importacao WHERE concluida = 1")}
    return origens == {f.origem for f in fontes}


class _SemNul:
    """O arquivo lido, anotando se um bloco trouxe o caractere NUL (que o PostgreSQL não
    guarda num texto): dali em diante as linhas com ele são conferidas e rejeitadas."""

    __slots__ = ("_bruto", "nul")

    def __init__(self, bruto) -> None:
        self._bruto = bruto
        self.nul = False

    def read(self, n: int = -1) -> bytes:
        bloco = self._bruto.read(n)
        if not self.nul and b"\x00" in bloco:
            self.nul = True
        return bloco


def _blocos_sem_nul(leitor: "_imp._Leitor", bruto: _SemNul):
    for partes in leitor:
        if bruto.nul:
            partes = [_imp._Ruim(p.replace("\x00", "\ufffd")[:_imp.TEXTO_MAX], "caractere NUL no texto")
                      if type(p) is str and "\x00" in p else p for p in partes]
        yield partes


class _Campos:
    """Campos gravados como NULL de um arquivo: contagem e amostras por campo."""

    __slots__ = ("nome", "campos")

    def __init__(self, nome: str) -> None:
        self.nome = nome
        self.campos: Dict[str, List] = {}

    def anotar(self, linha: int, ruins: list) -> None:
        for campo, valor in ruins:
            item = self.campos.setdefault(campo, [0, []])
            item[0] += 1
            if len(item[1]) < _imp._AMOSTRAS:
                item[1].append(f"{self.nome}:{linha}: {valor[:60]!r}")
        ruins.clear()


@dataclass
class _Carga:
    """O que a leitura de um arquivo produziu (as linhas já foram para o COPY)."""

    ident: int
    fonte: _imp.Fonte
    registros: int = 0
    linha: int = 0
    rejeitadas: int = 0
    codificacao: Optional[str] = None
    campos: Optional[_Campos] = None


class _CargaFonte(_imp._LeituraFonte):
    """A leitura de um arquivo em fluxo para o COPY: cada lote cheio vai a ``escrever`` e
    cada linha rejeitada a ``rejeitar``, com as mesmas regras do importador do snapshot
    (conversores, rejeições, recusa do arquivo que não é do formato)."""

    def __init__(self, fonte: _imp.Fonte, ident: int, escrever: Callable[[tuple], None],
                 rejeitar: Callable[[tuple], None], lote: int, avisar: Callable[..., None]) -> None:
        self.carga = _Carga(ident, fonte, campos=_Campos(fonte.nome))
        super().__init__(fonte, ident, lote, self.carga.campos)
        self.escrever, self.enviar_rejeitada, self.avisar = escrever, rejeitar, avisar
        self.primeira: Optional[tuple] = None  # a primeira rejeição, para o motivo da recusa
        self.gravados = 0
        self.rejeitadas = 0

    def carregar(self) -> _Carga:
        if self.fonte.membro == "?":
            raise _imp.ArquivoRecusado(self.nome, "arquivo .zip ilegível")
        try:
            with self.fonte.abrir() as arquivo:
                bruto = _SemNul(arquivo)
                leitor = _imp._Leitor(bruto, self.nome)
                self.ler(_imp._Fluxo(_blocos_sem_nul(leitor, bruto)))
                self.recusar(True)
                self.gravar_lote()
        except (zipfile.BadZipFile, zlib.error, EOFError) as exc:  # .zip corrompido ou truncado
            raise _imp.ArquivoRecusado(self.nome, f"arquivo corrompido perto da linha {self.linha + 1}: {exc}") from None
        dt = max(time.monotonic() - self.inicio, 1e-9)
        extra = f", {_imp._milhar(self.rejeitadas)} linhas rejeitadas" if self.rejeitadas else ""
        self.avisar(f"{self.nome}: concluído, {_imp._milhar(self.gravados)} registros "
                    f"({_imp._milhar(int(self.gravados / dt))}/s){extra}")
        carga = self.carga
        carga.registros, carga.linha, carga.rejeitadas = self.gravados, self.linha, self.rejeitadas
        carga.codificacao = leitor.codificacao
        return carga

    def nativo_agora(self) -> bool:
        return self.nativo and self.rejeitadas < _imp._AVALIAR_APOS

    def depois_do_registro(self) -> None:
        if len(self.pendentes) >= self.lote:
            self.gravar_lote()

    def rejeitar(self, linha: int, motivo: str, texto: str) -> None:
        self.rejeitadas += 1
        linha_rej = (self.ident, linha, motivo, texto)
        if self.primeira is None:
            self.primeira = linha_rej
        self.enviar_rejeitada(linha_rej)

    def recusar(self, final: bool) -> None:
        self.recusar_se_nao_for_do_formato(final, self.gravados, self.rejeitadas, self.primeira)

    def gravar_lote(self) -> None:
        self.recusar(False)
        for registro in self.pendentes:
            self.escrever(registro)
        self.gravados += len(self.pendentes)
        self.pendentes = []
        taxa = self.gravados / max(time.monotonic() - self.inicio, 1e-9)
        self.avisar(f"{self.nome}: {_imp._milhar(self.gravados)} registros ({_imp._milhar(int(taxa))}/s)", False)


def _carregar_fonte(fonte: _imp.Fonte, ident: int, escrever: Callable[[tuple], None],
                    rejeitar: Callable[[tuple], None], lote: int, avisar: Callable[..., None]) -> _Carga:
    """Lê um arquivo em fluxo e manda cada registro a ``escrever`` e cada linha rejeitada a
    ``rejeitar``."""
    return _CargaFonte(fonte, ident, escrever, rejeitar, lote, avisar).carregar()


def _montar(conn, conn_rej, fontes: List[_imp.Fonte], lote: int, avisar, r: _imp.ResultadoImportacao) -> List[_Carga]:
    """Carrega os arquivos no esquema novo: uma tabela por tipo, criada e carregada (COPY
    FREEZE) numa transação; as rejeitadas num COPY só, pela segunda conexão."""
    from psycopg import sql

    novo = _ident(_NOVO)
    cargas: List[_Carga] = []
    idents = {f.origem: i for i, f in enumerate(fontes, 1)}
    with conn_rej.cursor().copy(sql.SQL("COPY {}.rejeitadas (origem, linha, motivo, texto) FROM STDIN").format(
            novo)) as copia_rej:
        rejeitar = copia_rej.write_row
        for tipo, _ in _imp.TIPOS:
            do_tipo = [f for f in fontes if f.tipo == tipo]
            colunas_criar, colunas = _TABELAS_PG[tipo]
            with conn.transaction():
                conn.execute(sql.SQL("CREATE TABLE {}.{} (" + colunas_criar + ")").format(novo, _ident(tipo)))
                dominio: Dict[int, str] = {}
                destino = sql.SQL("COPY {}.{} (" + colunas + ") FROM STDIN WITH (FREEZE)").format(novo, _ident(tipo))
                with conn.cursor().copy(destino) as copia:
                    if tipo in _imp._DOMINIOS:
                        def escrever(registro: tuple) -> None:  # o último de cada código vale
                            dominio[registro[0]] = registro[1]
                    else:
                        escrever = copia.write_row
                    for fonte in do_tipo:
                        try:
                            carga = _carregar_fonte(fonte, idents[fonte.origem], escrever, rejeitar, lote, avisar)
                        except _imp.ArquivoRecusado as exc:
                            r.recusados.append(exc)
                            avisar(f"ERRO: {exc}; arquivo recusado")
                            continue
                        cargas.append(carga)
                        r.registros += carga.registros
                        r.rejeitadas += carga.rejeitadas
                        _imp._contar_invalidos(r, carga.campos)
                        r.importados.append(fonte.nome)
                    for codigo, descricao in dominio.items():
                        copia.write_row((codigo, descricao))
    return cargas


def _concluir(conn, cargas: List[_Carga], fontes: List[_imp.Fonte], meta: Dict[str, str], avisar) -> None:
    """Grava a meta, o registro dos arquivos e dos campos inválidos; cria os índices."""
    from psycopg import sql

    novo = _ident(_NOVO)
    with conn.transaction():
        for tabela in ("meta", "importacao", "campos_invalidos"):
            colunas_criar, colunas = _TABELAS_PG[tabela]
            conn.execute(sql.SQL("CREATE TABLE {}.{} (" + colunas_criar + ")").format(novo, _ident(tabela)))
        with conn.cursor().copy(sql.SQL("COPY {}.meta (chave, valor) FROM STDIN").format(novo)) as copia:
            for chave, valor in meta.items():
                copia.write_row((chave, valor))
        with conn.cursor().copy(sql.SQL("COPY {}.importacao (" + _TABELAS_PG["importacao"][1] + ") FROM STDIN").format(
                novo)) as copia:
            for c in cargas:
                copia.write_row((c.ident, c.fonte.origem, c.fonte.nome, c.fonte.tipo, c.registros, c.linha,
                                 c.rejeitadas, c.codificacao, 1))
        with conn.cursor().copy(sql.SQL("COPY {}.campos_invalidos (" + _TABELAS_PG["campos_invalidos"][1]
                                        + ") FROM STDIN").format(novo)) as copia:
            for c in cargas:
                for campo, (qtd, amostras) in c.campos.campos.items():
                    copia.write_row((c.ident, campo, qtd, "\n".join(amostras)))
    avisar("Criando índices...")
    conn.execute("SELECT set_config('maintenance_work_mem', %s, false)", (_MEMORIA_INDICES,))
    for indice, tabela, colunas in _INDICES_PG:
        conn.execute(sql.SQL("CREATE INDEX {} ON {}.{} (" + colunas + ")").format(
            _ident(indice), novo, _ident(tabela)))
    for tabela in _TABELAS_PG:
        conn.execute(sql.SQL("ANALYZE {}.{}").format(novo, _ident(tabela)))


def _trocar(conn) -> None:
    """Põe o esquema novo em uso, numa transação: o velho sai e é apagado."""
    from psycopg import sql

    with conn.transaction():
        # Espera as consultas em andamento; as que chegam agora esperam a troca terminar.
        conn.execute("SELECT pg_advisory_xact_lock(%s)", (_TRAVA_PUBLICACAO,))
        conn.execute(sql.SQL("DROP SCHEMA IF EXISTS {} CASCADE").format(_ident(_ANTIGO)))
        if conn.execute("SELECT 1 FROM pg_namespace WHERE nspname = %s", (ESQUEMA,)).fetchone():
            conn.execute(sql.SQL("ALTER SCHEMA {} RENAME TO {}").format(_ident(ESQUEMA), _ident(_ANTIGO)))
        conn.execute(sql.SQL("ALTER SCHEMA {} RENAME TO {}").format(_ident(_NOVO), _ident(ESQUEMA)))
        conn.execute(sql.SQL("DROP SCHEMA IF EXISTS {} CASCADE").format(_ident(_ANTIGO)))


def _troca_gravada(url: str, kwargs: Dict[str, Any], marca: str) -> bool:
    """Se a publicação em uso é a que leva ``marca`` (numa conexão nova); False quando não
    se pode saber."""
    import psycopg

    try:
        with psycopg.connect(url, autocommit=True, **kwargs) as conn:
            linha = conn.execute(f"SELECT valor FROM {ESQUEMA}.meta WHERE chave = 'importacao'").fetchone()
    except psycopg.Error:
        return False
    return linha is not None and linha[0] == marca


def _data_informada(data_referencia: Optional[str]) -> Optional[str]:
    """A data da publicação dada por quem chama (AAAA-MM-DD), conferida; None se não há."""
    if data_referencia is None:
        return None
    try:
        return _dt.date.fromisoformat(data_referencia).isoformat()
    except (TypeError, ValueError):
        raise ValueError(f"data da publicação inválida: {data_referencia!r} (use AAAA-MM-DD)") from None


def _confirmar_data(conn, de_onde: str) -> None:
    """Grava na publicação em uso de onde veio a data, agora confirmada (só a meta muda)."""
    with conn.transaction():
        conn.execute(f"DELETE FROM {ESQUEMA}.meta WHERE chave IN"
                     " ('data_referencia_origem', 'data_referencia_confirmada')")
        conn.execute(f"INSERT INTO {ESQUEMA}.meta VALUES ('data_referencia_origem', %s),"
                     " ('data_referencia_confirmada', '1')", (de_onde,))


def _criar_esquema_novo(conn) -> None:
    """O esquema da publicação nova, vazio (o de uma carga interrompida sai), com a tabela
    das rejeitadas."""
    conn.execute(f"DROP SCHEMA IF EXISTS {_NOVO} CASCADE")
    conn.execute(f"CREATE SCHEMA {_NOVO}")
    colunas_criar, _ = _TABELAS_PG["rejeitadas"]
    conn.execute(f"CREATE TABLE {_NOVO}.rejeitadas ({colunas_criar})")


def _motivos_incompleta(r: _imp.ResultadoImportacao, cargas: List[_Carga]) -> List[str]:
    """Por que a carga não pode ser publicada: arquivos recusados, ou uma tabela vazia."""
    motivos = [f"{len(r.recusados)} arquivo(s) recusado(s)"] if r.recusados else []
    if not motivos:
        feitos = {c.fonte.tipo for c in cargas if c.registros}
        motivos += [f"a tabela {t} ficou vazia" for t in _db.TABELAS if t not in feitos]
    return motivos


def _meta_nova(data: str, de_onde: str, por_tipo: Dict[str, Any], marca: str) -> Dict[str, str]:
    return {"esquema": _db.ESQUEMA_VERSAO, "data_referencia": data, "data_referencia_origem": de_onde,
            "data_referencia_confirmada": "1" if de_onde in _imp.ORIGENS_CONFIRMADAS else "0",
            "partes": json.dumps(por_tipo, ensure_ascii=False), "completa": "1", "importacao": marca}


def _trocar_conferindo(conn, url: str, kwargs: Dict[str, Any], marca: str, avisar) -> None:
    """A troca; quando a conexão cai no COMMIT, outra conexão diz se ela foi gravada."""
    import psycopg

    try:
        _trocar(conn)
    except psycopg.Error as exc:
        if not _troca_gravada(url, kwargs, marca):
            raise
        avisar(f"A conexão caiu depois da troca ({_motivo(exc, url)}); a publicação nova está em uso")


def _carregar_e_trocar(conn, url: str, kwargs: Dict[str, Any], fontes: List[_imp.Fonte], lote: int, data: str,
                       de_onde: str, por_tipo: Dict[str, Any], mascarada: str, avisar,
                       r: _imp.ResultadoImportacao) -> None:
    """Carrega a publicação no esquema novo e a põe em uso; incompleta, o esquema novo sai
    e o banco fica com a publicação que tinha."""
    import psycopg

    inicio = time.monotonic()
    avisar(f"Carregando a publicação de {data} em {mascarada}...")
    _criar_esquema_novo(conn)
    conn_rej = psycopg.connect(url, autocommit=True, **kwargs)
    try:
        with conn_rej.transaction():
            cargas = _montar(conn, conn_rej, fontes, lote, avisar, r)
    finally:
        conn_rej.close()
    motivos = _motivos_incompleta(r, cargas)
    if motivos:
        r.incompleta = "; ".join(motivos)
        conn.execute(f"DROP SCHEMA IF EXISTS {_NOVO} CASCADE")
        avisar(f"Publicação de {data} incompleta ({r.incompleta}); o banco {mascarada} não foi trocado")
        return
    # A mark of this import in the new release: when the connection dies in the
    # switch's COMMIT, another connection tells whether it was written (a success).
    marca = secrets.token_hex(16)
    _concluir(conn, cargas, fontes, _meta_nova(data, de_onde, por_tipo, marca), avisar)
    _trocar_conferindo(conn, url, kwargs, marca, avisar)
    r.completa = r.trocada = True
    avisar(f"Banco: {mascarada} (publicação de {data}; {_imp._milhar(r.registros)} registros em"
           f" {time.monotonic() - inicio:.1f} s)")


def importar(pasta: "str | Path", url: str, *, data_referencia: Optional[str] = None,
             montagem: "str | Path | None" = None, lote: int = _imp.LOTE_PADRAO,
             progresso: Optional[TextIO] = None, silencioso: bool = False) -> _imp.ResultadoImportacao:
    """Importa a publicação de ``pasta`` para o banco PostgreSQL ``url``.

    Os arquivos (soltos ou dentro dos .zip) são lidos em fluxo, com as regras do importador
    do snapshot (as mesmas linhas, os mesmos NULL, as mesmas rejeitadas), e copiados (COPY)
    direto para um esquema novo, sem cópia local; os índices são criados depois da carga e
    a publicação é trocada numa transação. Uma importação interrompida não deixa nada em
    uso e recomeça do início na próxima execução. Uma publicação com partes faltando nem é
    carregada. ``montagem`` não é mais usado (aceito por compatibilidade).

    Returns:
        O resumo (como o do importador do snapshot); ``trocada`` diz se o banco passou a
        usar esta publicação.

    Raises:
        FileNotFoundError: a pasta não existe.
        ValueError: ``lote`` ou ``data_referencia`` inválidos, arquivos de duas publicações.
        ImportacaoEmAndamento: outra importação trabalha no mesmo banco.
        RegistryUnavailableError: o servidor não pôde ser usado (motivo na mensagem, sem senha).
    """
    url = _exigir_url(url)
    import psycopg

    pasta = Path(pasta)
    if not pasta.is_dir():
        raise FileNotFoundError(f"Pasta não encontrada: {pasta}")
    if lote < 1:
        raise ValueError("lote deve ser >= 1")
    data_informada = _data_informada(data_referencia)
    mascarada = mascarar_url(url)
    avisar = _imp._Progresso(None if silencioso else (progresso or sys.stderr))
    r = _imp.ResultadoImportacao()
    fontes = _imp.encontrar_arquivos(pasta)
    if not fontes:
        r.incompleta = f"nenhum arquivo do cadastro em {pasta}"
        return r
    data, de_onde = _imp._data_e_origem(fontes, data_informada)
    if de_onde == _imp.ORIGEM_ARQUIVOS:
        avisar(_imp.aviso_data_nao_confirmada(data))
    r.data_referencia, r.data_origem = data, de_onde
    kwargs = _parametros(url, _db.TEMPO_LIMITE)
    try:
        conn = psycopg.connect(url, autocommit=True, **kwargs)
    except psycopg.Error as exc:
        raise RegistryUnavailableError(f"PostgreSQL do cadastro inacessível ({mascarada}): {_motivo(exc, url)}") from None
    try:
        try:
            livre = conn.execute("SELECT pg_try_advisory_lock(%s)", (_TRAVA_IMPORTACAO,)).fetchone()[0]
            if not livre:
                raise _imp.ImportacaoEmAndamento(f"outra importação já está em andamento no banco {mascarada}")
            if _mesma_publicacao(conn, fontes, data):
                if de_onde in _imp.ORIGENS_CONFIRMADAS:  # the same date, perhaps confirmed only now
                    _confirmar_data(conn, de_onde)
                r.pulados = [f.nome for f in fontes]
                r.completa = r.trocada = True
                avisar(f"O banco já tem a publicação de {data}: {mascarada}")
                return r
            por_tipo, falta = _imp._partes(fontes)
            if falta:
                r.incompleta = falta
                avisar(f"Publicação de {data} incompleta ({falta}); o banco {mascarada} não foi trocado")
                return r
            _carregar_e_trocar(conn, url, kwargs, fontes, lote, data, de_onde, por_tipo, mascarada, avisar, r)
            return r
        except psycopg.Error as exc:
            with contextlib.suppress(psycopg.Error):
                conn.execute(f"DROP SCHEMA IF EXISTS {_NOVO} CASCADE")
            raise RegistryUnavailableError(
                f"falha no PostgreSQL do cadastro ({mascarada}): {_motivo(exc, url)}") from None
    finally:
        conn.close()  # solta a trava da importação


# --- Cache das consultas online -------------------------------------------------------


class PgCache:
    """Respostas de consultas (o registro da empresa, em JSON) guardadas no PostgreSQL com
    validade, pela chave do CNPJ limpo; compartilhado por todos os verificadores do banco.

    ``get`` devolve o registro guardado e ainda válido, ou ``None``; ``put`` guarda (ou
    renova) o de um CNPJ. Falha do servidor: ``RegistryUnavailableError`` com o motivo
    (quem chama pode tratá-la como ausência no cache).
    """

    def __init__(self, url: str, ttl_seconds: float = 24 * 3600, *, tempo_limite: float = 5.0) -> None:
        url = _exigir_url(url)
        import psycopg
        from psycopg import sql
        from psycopg_pool import ConnectionPool

        if not (isinstance(ttl_seconds, (int, float)) and ttl_seconds > 0):
            raise ValueError("ttl_seconds deve ser > 0")
        self.url, self._mascarada = url, mascarar_url(url)
        self.ttl = float(ttl_seconds)
        self.tempo_limite = float(tempo_limite)
        kwargs = _parametros(url, self.tempo_limite)
        try:
            with psycopg.connect(url, autocommit=True, **kwargs) as conn:
                conn.execute(sql.SQL("CREATE SCHEMA IF NOT EXISTS {}").format(_ident(_ESQUEMA_CACHE)))
                conn.execute(f"CREATE TABLE IF NOT EXISTS {_ESQUEMA_CACHE}.consultas"
                             " (cnpj text PRIMARY KEY, registro text NOT NULL, expira timestamptz NOT NULL)")
                conn.execute(f"CREATE TABLE IF NOT EXISTS {_ESQUEMA_CACHE}.nomes"
                             " (chave text PRIMARY KEY, cnpj text NOT NULL, expira timestamptz NOT NULL)")
        except psycopg.Error as exc:
            raise self._erro(exc) from None
        self._pool = ConnectionPool(url, min_size=0, max_size=4, kwargs=kwargs,
                                    configure=self._configurar, timeout=self.tempo_limite,
                                    name="sorvane-cache", open=True)

    def _configurar(self, conn) -> None:
        conn.autocommit = True
        conn.execute("SELECT set_config('statement_timeout', %s, false)",
                     (str(max(1, int(self.tempo_limite * 1000))),))

    def _erro(self, exc: BaseException) -> RegistryUnavailableError:
        return RegistryUnavailableError(f"cache PostgreSQL inacessível ({self._mascarada}): {_motivo(exc, self.url)}")

    @staticmethod
    def _chave(cnpj: str) -> str:
        limpo = _cnpj.limpar_cnpj(cnpj)
        if type(limpo) is not str or not limpo:
            raise ValueError(f"CNPJ sem caracteres válidos: {cnpj!r}")
        return limpo.upper()

    def _chamar(self, sql_texto: str, params: tuple) -> Optional[tuple]:
        import psycopg
        from psycopg_pool import PoolTimeout

        if self._pool is None:
            raise ValueError("cache fechado")
        try:
            with self._pool.connection(timeout=self.tempo_limite) as conn:
                cur = conn.execute(sql_texto, params)
                return cur.fetchone() if cur.description else None
        except PoolTimeout as exc:
            raise self._erro(exc) from None
        except psycopg.Error as exc:
            raise self._erro(exc) from None

    def get(self, cnpj: str) -> Optional[dict]:
        linha = self._chamar(f"SELECT registro FROM {_ESQUEMA_CACHE}.consultas WHERE cnpj = %s AND expira > now()",
                             (self._chave(cnpj),))
        if not linha:
            return None
        try:
            valor = json.loads(linha[0])
        except ValueError:
            return None  # valor alterado por outro programa: tratado como ausente
        return valor if isinstance(valor, dict) else None

    def put(self, cnpj: str, record: dict) -> None:
        if not isinstance(record, dict):
            raise TypeError("Argument 'record' has incorrect type (expected dict, got %.200s)" % type(record).__name__)
        self._chamar(f"INSERT INTO {_ESQUEMA_CACHE}.consultas (cnpj, registro, expira)"
                     " VALUES (%s, %s, now() + make_interval(secs => %s))"
                     " ON CONFLICT (cnpj) DO UPDATE SET registro = excluded.registro, expira = excluded.expira",
                     (self._chave(cnpj), json.dumps(record, ensure_ascii=False), self.ttl))

    def get_name(self, chave: str) -> Optional[str]:
        """O CNPJ limpo que uma busca por nome (``chave``: nome e UF) achou, se ainda válido."""
        linha = self._chamar(f"SELECT cnpj FROM {_ESQUEMA_CACHE}.nomes WHERE chave = %s AND expira > now()",
                             (chave,))
        return linha[0] if linha and isinstance(linha[0], str) and linha[0] else None

    def put_name(self, chave: str, cnpj: str) -> None:
        self._chamar(f"INSERT INTO {_ESQUEMA_CACHE}.nomes (chave, cnpj, expira)"
                     " VALUES (%s, %s, now() + make_interval(secs => %s))"
                     " ON CONFLICT (chave) DO UPDATE SET cnpj = excluded.cnpj, expira = excluded.expira",
                     (chave, self._chave(cnpj), self.ttl))

    def close(self) -> None:
        pool, self._pool = self._pool, None
        if pool is not None:
            pool.close()

    def __enter__(self) -> "PgCache":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

