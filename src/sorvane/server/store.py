"""The server's own data: API tokens (hashed), browser sessions, verification jobs with their
PDFs and results, and the append-only audit trail; in a SQLite file, or in a PostgreSQL
database when given its ``postgresql://`` URL.

Every unit of work has its own connection and transaction (SQLite: a new connection, WAL
journal, the write lock taken at once; PostgreSQL: one from a pool), so request handlers
and the job dispatcher never share one. The statements are written once for both: the
few differences are the schema and the row lock of the queue. Every value reaches SQL as a
bound parameter. The audit trail is append-only in the database itself: triggers refuse
any UPDATE or DELETE (and, in PostgreSQL, TRUNCATE) on it.

One server at a time works on one database (:meth:`Store.hold`): the jobs a server finds
running when it starts are the ones its predecessor left.
"""
from __future__ import annotations

import hashlib
import json
import sqlite3
import uuid
from contextlib import closing, contextmanager
from dataclasses import dataclass
from datetime import datetime, timezone
from typing import Any, Callable, Iterator, Optional, Sequence

SCHEMA_VERSION = 1
# A job's columns but its PDF, which only the dispatcher reads (``pdf``).
_JOB = ("id, equipe, sha256, nome_arquivo, tamanho, paginas, enviado_por, estado, tentativas, resultado, veredito, "
        "revisao, veredito_final, empresas, criado_em, iniciado_em, concluido_em")

ESTADOS = ("na_fila", "executando", "concluido")
REVISOES = ("aguardando", "aprovado", "reprovado", "mantido_pendente")
AUDIT_READ_ONLY = "trilha de auditoria só aceita inserções"

# The tables, written once; each database names its own types.
_TABLES = """
CREATE TABLE IF NOT EXISTS tokens (
    id {serial},
    nome TEXT NOT NULL,
    equipe TEXT NOT NULL,
    escopos TEXT NOT NULL,
    hash TEXT NOT NULL UNIQUE,
    prefixo TEXT NOT NULL,
    max_bytes {int} NOT NULL,
    limite TEXT NOT NULL,
    criado_em TEXT NOT NULL,
    revogado_em TEXT
);
CREATE TABLE IF NOT EXISTS sessoes (
    hash TEXT PRIMARY KEY,
    token_id {int} NOT NULL REFERENCES tokens(id),
    csrf TEXT NOT NULL,
    expira_em {real} NOT NULL
);
CREATE TABLE IF NOT EXISTS verificacoes (
    id TEXT PRIMARY KEY,
    equipe TEXT NOT NULL,
    sha256 TEXT NOT NULL,
    nome_arquivo TEXT NOT NULL,
    tamanho {int} NOT NULL,
    paginas INTEGER NOT NULL,
    enviado_por TEXT NOT NULL,
    estado TEXT NOT NULL CHECK (estado IN ('na_fila', 'executando', 'concluido')),
    tentativas INTEGER NOT NULL DEFAULT 0,
    pdf {blob} NOT NULL,
    resultado TEXT,
    veredito TEXT,
    revisao TEXT,
    veredito_final TEXT,
    empresas TEXT NOT NULL DEFAULT '',
    criado_em TEXT NOT NULL,
    iniciado_em TEXT,
    concluido_em TEXT,
    UNIQUE (equipe, sha256)
);
CREATE INDEX IF NOT EXISTS verificacoes_fila ON verificacoes (estado, criado_em);
CREATE INDEX IF NOT EXISTS verificacoes_equipe ON verificacoes (equipe, criado_em);
CREATE TABLE IF NOT EXISTS auditoria (
    id {serial},
    verificacao TEXT,
    equipe TEXT NOT NULL,
    quando TEXT NOT NULL,
    quem TEXT NOT NULL,
    acao TEXT NOT NULL,
    detalhe TEXT NOT NULL DEFAULT '{{}}'
);
CREATE INDEX IF NOT EXISTS auditoria_verificacao ON auditoria (verificacao, id);
"""

_SCHEMA = _TABLES.format(serial="INTEGER PRIMARY KEY AUTOINCREMENT", int="INTEGER", real="REAL", blob="BLOB") + f"""
CREATE TRIGGER IF NOT EXISTS auditoria_sem_alteracao BEFORE UPDATE ON auditoria
BEGIN SELECT RAISE(ABORT, '{AUDIT_READ_ONLY}'); END;
CREATE TRIGGER IF NOT EXISTS auditoria_sem_remocao BEFORE DELETE ON auditoria
BEGIN SELECT RAISE(ABORT, '{AUDIT_READ_ONLY}'); END;
PRAGMA user_version = {SCHEMA_VERSION};
"""

_PG_SCHEMA = _TABLES.format(serial="BIGSERIAL PRIMARY KEY", int="BIGINT", real="DOUBLE PRECISION", blob="BYTEA") + f"""
CREATE OR REPLACE FUNCTION auditoria_so_insercoes() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN RAISE EXCEPTION '{AUDIT_READ_ONLY}'; END $$;
DROP TRIGGER IF EXISTS auditoria_sem_alteracao ON auditoria;
CREATE TRIGGER auditoria_sem_alteracao BEFORE UPDATE OR DELETE ON auditoria
    FOR EACH ROW EXECUTE FUNCTION auditoria_so_insercoes();
DROP TRIGGER IF EXISTS auditoria_sem_esvaziar ON auditoria;
CREATE TRIGGER auditoria_sem_esvaziar BEFORE TRUNCATE ON auditoria
    FOR EACH STATEMENT EXECUTE FUNCTION auditoria_so_insercoes();
"""
# Serialises schema set-up and marks the one server working on a PostgreSQL database.
_PG_LOCK = 0x736F7276  # "sorv"


class _Row(tuple):
    """A PostgreSQL row read as a SQLite row is: by column name or by position."""

    def __new__(cls, names: Sequence[str], values: Sequence[Any]) -> "_Row":
        row = super().__new__(cls, values)
        row._names = names
        return row

    def __getitem__(self, key: Any) -> Any:  # type: ignore[override]
        return super().__getitem__(self._names.index(key) if isinstance(key, str) else key)

    def keys(self) -> list:
        return list(self._names)


def _pg_rows(cursor: Any) -> Any:
    names = [c.name for c in cursor.description or ()]
    return lambda values: _Row(names, values)


class _PgConnection:
    """A PostgreSQL connection that takes the SQLite placeholders (``?``)."""

    def __init__(self, conn: Any) -> None:
        self.conn = conn

    def execute(self, sql: str, args: Sequence[Any] = ()) -> Any:
        return self.conn.execute(sql.replace("?", "%s"), args)


def agora() -> str:
    """The current UTC time as ISO 8601 text (seconds; sorts as it reads)."""
    return datetime.now(timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def hash_secret(secret: str) -> str:
    """How tokens and session ids are kept: their SHA-256 (they are 256-bit random values,
    so a plain digest is enough; the secret itself is never stored)."""
    return hashlib.sha256(secret.encode("utf-8")).hexdigest()


@dataclass(frozen=True)
class Token:
    id: int
    nome: str
    equipe: str
    escopos: frozenset
    prefixo: str
    max_bytes: int
    limite: str
    criado_em: str
    revogado_em: Optional[str]

    @property
    def quem(self) -> str:
        """How the holder is named in the audit trail."""
        return f"{self.nome} (token {self.id})"


def _token(row: Any) -> Token:
    return Token(row["id"], row["nome"], row["equipe"], frozenset(row["escopos"].split(",")), row["prefixo"],
                 row["max_bytes"], row["limite"], row["criado_em"], row["revogado_em"])


class Store:
    def __init__(self, location: str) -> None:
        from sorvane.contract.countries.br.registry_pg import e_url

        self.path = location
        self.postgres = e_url(location)
        self._pool: Any = None
        if self.postgres:
            from psycopg_pool import ConnectionPool

            self._pool = ConnectionPool(location.strip(), min_size=1, max_size=8, open=True, timeout=30,
                                        kwargs={"row_factory": _pg_rows})
            with self._pool.connection() as conn, conn.transaction():
                conn.execute("SELECT pg_advisory_xact_lock(%s)", (_PG_LOCK + 1,))
                conn.execute(_PG_SCHEMA)
            return
        with closing(sqlite3.connect(self.path, timeout=30, isolation_level=None)) as db:
            db.execute("PRAGMA journal_mode = WAL")
            db.executescript(f"BEGIN IMMEDIATE; {_SCHEMA} COMMIT;")

    def close(self) -> None:
        if self._pool is not None:
            self._pool.close()

    @contextmanager
    def _db(self) -> Iterator[Any]:
        """A connection for one unit of work, committed at its end (rolled back on error)."""
        if self.postgres:
            with self._pool.connection() as conn, conn.transaction():
                yield _PgConnection(conn)
            return
        with closing(sqlite3.connect(self.path, timeout=30, isolation_level=None)) as db:
            db.row_factory = sqlite3.Row
            db.execute("PRAGMA journal_mode = WAL")
            db.execute("PRAGMA foreign_keys = ON")
            db.execute("BEGIN IMMEDIATE")
            try:
                yield db
            except BaseException:
                db.execute("ROLLBACK")
                raise
            db.execute("COMMIT")

    def hold(self) -> Callable[[], None]:
        """Marks this process as the one server of this database until the returned function
        is called; ``RuntimeError`` when another server holds it."""
        busy = RuntimeError("outro sorvane-servidor já usa estes dados")
        if self.postgres:
            import psycopg

            conn = psycopg.connect(self.path.strip(), autocommit=True)
            if not conn.execute("SELECT pg_try_advisory_lock(%s)", (_PG_LOCK,)).fetchone()[0]:
                conn.close()
                raise busy
            return conn.close
        from filelock import FileLock, Timeout

        # Released by the system when this process dies, however it dies.
        lock = FileLock(self.path + ".servidor", mode=0o600, thread_local=False)
        try:
            lock.acquire(timeout=0)
        except Timeout:
            raise busy from None
        return lock.release

    # --- audit ----------------------------------------------------------------------

    @staticmethod
    def _audit(db: sqlite3.Connection, equipe: str, quem: str, acao: str, verificacao: Optional[str] = None,
               **detalhe: Any) -> None:
        db.execute("INSERT INTO auditoria (verificacao, equipe, quando, quem, acao, detalhe) VALUES (?, ?, ?, ?, ?, ?)",
                   (verificacao, equipe, agora(), quem, acao, json.dumps(detalhe, ensure_ascii=False)))

    def audit_trail(self, verificacao: str) -> list[dict]:
        with self._db() as db:
            rows = db.execute("SELECT * FROM auditoria WHERE verificacao = ? ORDER BY id", (verificacao,)).fetchall()
        return [{**{k: r[k] for k in r.keys()}, "detalhe": json.loads(r["detalhe"])} for r in rows]

    # --- tokens -----------------------------------------------------------------------

    def create_token(self, secret: str, nome: str, equipe: str, escopos: Sequence[str], max_bytes: int,
                     limite: str, quem: str) -> Token:
        with self._db() as db:
            token_id = db.execute(
                "INSERT INTO tokens (nome, equipe, escopos, hash, prefixo, max_bytes, limite, criado_em) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, ?) RETURNING id",
                (nome, equipe, ",".join(sorted(escopos)), hash_secret(secret), secret[:10], max_bytes, limite,
                 agora())).fetchone()[0]
            self._audit(db, equipe, quem, "token_criado", token=token_id, nome=nome, escopos=sorted(escopos))
            return _token(db.execute("SELECT * FROM tokens WHERE id = ?", (token_id,)).fetchone())

    def revoke_token(self, token_id: int, quem: str) -> Optional[Token]:
        with self._db() as db:
            row = db.execute("SELECT * FROM tokens WHERE id = ?", (token_id,)).fetchone()
            if row is None:
                return None
            if row["revogado_em"] is None:
                db.execute("UPDATE tokens SET revogado_em = ? WHERE id = ?", (agora(), token_id))
                db.execute("DELETE FROM sessoes WHERE token_id = ?", (token_id,))
                self._audit(db, row["equipe"], quem, "token_revogado", token=token_id, nome=row["nome"])
            return _token(db.execute("SELECT * FROM tokens WHERE id = ?", (token_id,)).fetchone())

    def tokens(self) -> list[Token]:
        with self._db() as db:
            return [_token(r) for r in db.execute("SELECT * FROM tokens ORDER BY id")]

    def token_by_secret(self, secret: str) -> Optional[Token]:
        with self._db() as db:
            row = db.execute("SELECT * FROM tokens WHERE hash = ? AND revogado_em IS NULL",
                             (hash_secret(secret),)).fetchone()
        return None if row is None else _token(row)

    # --- sessions ---------------------------------------------------------------------

    def create_session(self, secret: str, token: Token, csrf: str, expira_em: float) -> None:
        with self._db() as db:
            db.execute("DELETE FROM sessoes WHERE expira_em < ?", (datetime.now(timezone.utc).timestamp(),))
            db.execute("INSERT INTO sessoes (hash, token_id, csrf, expira_em) VALUES (?, ?, ?, ?)",
                       (hash_secret(secret), token.id, csrf, expira_em))
            self._audit(db, token.equipe, token.quem, "sessao_aberta")

    def session(self, secret: str) -> Optional[tuple[Token, str]]:
        """The live session's token and CSRF token (None when unknown, expired or revoked)."""
        with self._db() as db:
            row = db.execute(
                "SELECT t.*, s.csrf AS csrf_sessao FROM sessoes s JOIN tokens t ON t.id = s.token_id "
                "WHERE s.hash = ? AND s.expira_em >= ? AND t.revogado_em IS NULL",
                (hash_secret(secret), datetime.now(timezone.utc).timestamp())).fetchone()
        return None if row is None else (_token(row), row["csrf_sessao"])

    def end_session(self, secret: str) -> None:
        with self._db() as db:
            db.execute("DELETE FROM sessoes WHERE hash = ?", (hash_secret(secret),))

    # --- jobs -------------------------------------------------------------------------

    def submit(self, token: Token, sha256: str, nome_arquivo: str, pdf: bytes, paginas: int) -> tuple[dict, bool]:
        """Stores a submitted PDF as a queued job, once per team and content: (job, new?).

        The job is committed before this returns, so an accepted submission survives a
        stop of the server at any later point."""
        with self._db() as db:
            job_id = uuid.uuid4().hex
            made = db.execute(
                "INSERT INTO verificacoes (id, equipe, sha256, nome_arquivo, tamanho, paginas, enviado_por, estado, "
                "pdf, criado_em) VALUES (?, ?, ?, ?, ?, ?, ?, 'na_fila', ?, ?) "
                "ON CONFLICT (equipe, sha256) DO NOTHING RETURNING id",
                (job_id, token.equipe, sha256, nome_arquivo, len(pdf), paginas, token.quem, pdf, agora())).fetchone()
            if made is None:  # this team sent the same PDF before
                row = db.execute(f"SELECT {_JOB} FROM verificacoes WHERE equipe = ? AND sha256 = ?",
                                 (token.equipe, sha256)).fetchone()
                self._audit(db, token.equipe, token.quem, "reenviado", row["id"], nome_arquivo=nome_arquivo)
                return _job(row), False
            self._audit(db, token.equipe, token.quem, "enviado", job_id, nome_arquivo=nome_arquivo, sha256=sha256)
            return _job(db.execute(f"SELECT {_JOB} FROM verificacoes WHERE id = ?", (job_id,)).fetchone()), True

    def job(self, job_id: str, equipe: Optional[str]) -> Optional[dict]:
        """A job as its team sees it (``equipe`` None: any team, for the server itself)."""
        with self._db() as db:
            if equipe is None:
                row = db.execute(f"SELECT {_JOB} FROM verificacoes WHERE id = ?", (job_id,)).fetchone()
            else:
                row = db.execute(f"SELECT {_JOB} FROM verificacoes WHERE id = ? AND equipe = ?", (job_id, equipe)).fetchone()
            if row is None:
                return None
            job = _job(row)
            if job["estado"] == "na_fila":
                job["posicao_na_fila"] = 1 + db.execute(
                    "SELECT COUNT(*) FROM verificacoes WHERE estado = 'na_fila' AND (criado_em, id) < (?, ?)",
                    (row["criado_em"], row["id"])).fetchone()[0]
            return job

    def pdf(self, job_id: str) -> Optional[bytes]:
        with self._db() as db:
            row = db.execute("SELECT pdf FROM verificacoes WHERE id = ?", (job_id,)).fetchone()
        return None if row is None else bytes(row[0])

    def jobs(self, equipe: str, *, veredito: Optional[str] = None, revisao: Optional[str] = None,
             empresa: Optional[str] = None, desde: Optional[str] = None, ate: Optional[str] = None,
             estado: Optional[str] = None, limite: int = 100) -> list[dict]:
        where, args = ["equipe = ?"], [equipe]
        if veredito:
            where.append("COALESCE(veredito_final, veredito) = ?")
            args.append(veredito)
        if revisao:
            where.append("revisao = ?")
            args.append(revisao)
        if estado:
            where.append("estado = ?")
            args.append(estado)
        if empresa:
            where.append("empresas LIKE ? ESCAPE '\\'")
            args.append("%" + _like(empresa.casefold()) + "%")
        if desde:
            where.append("criado_em >= ?")
            args.append(desde)
        if ate:
            where.append("criado_em < ?")
            args.append(ate)
        args.append(limite)
        sql = f"SELECT {_JOB} FROM verificacoes WHERE {' AND '.join(where)} ORDER BY criado_em DESC, id LIMIT ?"
        with self._db() as db:
            return [_job(r) for r in db.execute(sql, args)]

    def counts(self) -> dict[str, int]:
        with self._db() as db:
            found = {r[0]: r[1] for r in db.execute("SELECT estado, COUNT(*) FROM verificacoes GROUP BY estado")}
        return {estado: found.get(estado, 0) for estado in ESTADOS}

    def claim(self, limit: int) -> list[str]:
        """The oldest queued jobs, at most ``limit``, marked running (an attempt counted)."""
        if limit <= 0:
            return []
        with self._db() as db:
            # PostgreSQL: rows another transaction is claiming are skipped, not waited for.
            lock = " FOR UPDATE SKIP LOCKED" if self.postgres else ""
            ids = [r[0] for r in db.execute(
                f"SELECT id FROM verificacoes WHERE estado = 'na_fila' ORDER BY criado_em, id LIMIT ?{lock}", (limit,))]
            for job_id in ids:
                db.execute("UPDATE verificacoes SET estado = 'executando', tentativas = tentativas + 1, "
                           "iniciado_em = ? WHERE id = ?", (agora(), job_id))
        return ids

    def finish(self, job_id: str, result: dict, quem: str = "servidor") -> None:
        veredito = str(result.get("resultado_final") or "PENDENTE")
        empresas = " | ".join(
            " ".join(str(e.get(k) or "") for k in ("cnpj", "razao_social_contrato", "razao_social_receita"))
            for e in result.get("empresas") or [] if isinstance(e, dict)).casefold()
        with self._db() as db:
            row = db.execute("SELECT equipe FROM verificacoes WHERE id = ?", (job_id,)).fetchone()
            if row is None:
                return
            db.execute(
                "UPDATE verificacoes SET estado = 'concluido', resultado = ?, veredito = ?, veredito_final = ?, "
                "revisao = ?, empresas = ?, concluido_em = ? WHERE id = ?",
                (json.dumps(result, ensure_ascii=False, default=str), veredito, veredito,
                 "aguardando" if veredito == "PENDENTE" else None, empresas, agora(), job_id))
            self._audit(db, row["equipe"], quem, "concluido", job_id, veredito=veredito,
                        justificativa=result.get("justificativa"))

    def recover(self, max_attempts: int, reason: str) -> tuple[list[str], list[str]]:
        """Jobs left running by a server that stopped: queued again while they have
        attempts left, else concluded PENDENTE with ``reason``. Returns (resumed, given up)."""
        from sorvane.contract.runner import pending

        with self._db() as db:
            rows = db.execute("SELECT id, equipe, tentativas FROM verificacoes WHERE estado = 'executando'").fetchall()
            resumed = [r for r in rows if r["tentativas"] < max_attempts]
            for r in resumed:
                db.execute("UPDATE verificacoes SET estado = 'na_fila' WHERE id = ?", (r["id"],))
                self._audit(db, r["equipe"], "servidor", "retomado", r["id"], tentativas=r["tentativas"])
        given_up = [r["id"] for r in rows if r["tentativas"] >= max_attempts]
        for job_id in given_up:
            self.finish(job_id, pending(reason))
        return [r["id"] for r in resumed], given_up

    def requeue(self, ids: Sequence[str]) -> None:
        """Jobs a stopping server did not see through, queued again without counting the
        attempt: the stop was the server's, not the document's doing."""
        with self._db() as db:
            for job_id in ids:
                row = db.execute("SELECT equipe FROM verificacoes WHERE id = ? AND estado = 'executando'",
                                 (job_id,)).fetchone()
                if row is None:
                    continue
                db.execute("UPDATE verificacoes SET estado = 'na_fila', tentativas = CASE WHEN tentativas > 0 THEN tentativas - 1 ELSE 0 END "
                           "WHERE id = ?", (job_id,))
                self._audit(db, row["equipe"], "servidor", "devolvido_a_fila", job_id)

    def release(self, job_id: str) -> None:
        """A job claimed and then not sent (the provider is failing) back in the queue, as
        if never claimed: no attempt counted, nothing for the audit trail."""
        with self._db() as db:
            db.execute("UPDATE verificacoes SET estado = 'na_fila', "
                       "iniciado_em = CASE WHEN tentativas > 1 THEN iniciado_em ELSE NULL END, "
                       "tentativas = CASE WHEN tentativas > 0 THEN tentativas - 1 ELSE 0 END "
                       "WHERE id = ? AND estado = 'executando'", (job_id,))

    def review(self, job_id: str, token: Token, decisao: str, nota: str) -> Optional[str]:
        """Records a reviewer's decision on a PENDENTE job; the problem, if refused."""
        revisao, final = {"aprovar": ("aprovado", "APROVADO"), "reprovar": ("reprovado", "REPROVADO"),
                          "manter_pendente": ("mantido_pendente", "PENDENTE")}[decisao]
        with self._db() as db:
            done = db.execute(
                "UPDATE verificacoes SET revisao = ?, veredito_final = ? WHERE id = ? AND equipe = ? "
                "AND revisao IN ('aguardando', 'mantido_pendente') RETURNING id",
                (revisao, final, job_id, token.equipe)).fetchone()
            if done is None:
                found = db.execute("SELECT id FROM verificacoes WHERE id = ? AND equipe = ?",
                                   (job_id, token.equipe)).fetchone()
                return "só uma verificação PENDENTE ainda não decidida pode ser revisada" if found else "não encontrada"
            self._audit(db, token.equipe, token.quem, "revisado", job_id, decisao=decisao, veredito_final=final,
                        nota=nota)
        return None


def _like(text: str) -> str:
    return text.replace("\\", "\\\\").replace("%", "\\%").replace("_", "\\_")


def _job(row: Any) -> dict:
    job = {k: row[k] for k in row.keys() if k not in ("pdf", "resultado", "empresas")}
    job["resultado"] = json.loads(row["resultado"]) if row["resultado"] else None
    return job
