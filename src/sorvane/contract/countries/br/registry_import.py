"""Importador dos dados abertos do CNPJ (Receita Federal) para o snapshot SQLite.

Lê, de uma pasta, os arquivos Empresas, Estabelecimentos, Socios, Municipios,
Qualificacoes e Naturezas (CSV com ";", aspas duplas, Latin-1, sem cabeçalho), soltos
ou dentro de arquivos .zip, sempre em fluxo: nenhum arquivo é carregado inteiro, a
memória não cresce com o tamanho da entrada.

- Em lotes (``executemany``), cada lote numa transação que também grava o progresso do
  arquivo (registros e linha já gravados): uma importação interrompida é retomada de
  onde parou, e os arquivos concluídos são pulados.
- Uma linha malformada aborta só aquele arquivo: o lote corrente é desfeito, as linhas
  já gravadas dele são apagadas e o arquivo volta a "não importado"; o erro diz arquivo e
  linha. Tabelas de domínio (municípios, qualificações, naturezas) entram numa transação só.
- Os índices são criados no fim (ordenar uma vez é bem mais rápido que manter o índice a
  cada inserção); os códigos são resolvidos na consulta (``registry_db``).
"""
from __future__ import annotations

import csv
import fnmatch
import hashlib
import io
import re
import sqlite3
import sys
import time
import zipfile
import zlib
from operator import itemgetter
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Iterator, List, Optional, TextIO, Tuple

from .registry_db import SEP_CAMPOS, _normalizar_latin1, criar_esquema, criar_indices

__all__ = ["LinhaMalformada", "Fonte", "ResultadoImportacao", "TIPOS", "encontrar_arquivos", "importar"]

# Tipos de arquivo, na ordem de importação, com os padrões de nome (sem distinção de caixa).
TIPOS: Tuple[Tuple[str, Tuple[str, ...]], ...] = (
    ("municipios", ("*MUNICCSV*", "Municipios*")),
    ("qualificacoes", ("*QUALSCSV*", "Qualificacoes*")),
    ("naturezas", ("*NATJUCSV*", "Naturezas*")),
    ("empresas", ("*EMPRECSV*", "Empresas*")),
    ("estabelecimentos", ("*ESTABELE*", "Estabelecimentos*")),
    ("socios", ("*SOCIOCSV*", "Socios*")),
)
_ORDEM = {tipo: i for i, (tipo, _) in enumerate(TIPOS)}
_DOMINIOS = {"municipios", "qualificacoes", "naturezas"}
_CAMPOS = {"empresas": 7, "estabelecimentos": 30, "socios": 11,
           "municipios": 2, "qualificacoes": 2, "naturezas": 2}

LOTE_PADRAO = 20_000


class LinhaMalformada(Exception):
    """Uma linha que não segue o layout do arquivo: diz o arquivo, a linha e o motivo."""

    def __init__(self, arquivo: str, linha: int, motivo: str) -> None:
        super().__init__(f"{arquivo}, linha {linha}: {motivo}")
        self.arquivo = arquivo
        self.linha = linha
        self.motivo = motivo


@dataclass(frozen=True)
class Fonte:
    """Um arquivo a importar: solto (``membro`` None) ou um membro de um .zip."""

    tipo: str
    caminho: Path
    membro: Optional[str]
    nome: str    # caminho relativo à pasta [+ "!" + membro], para as mensagens
    origem: str  # chave do progresso: o nome mais tamanho e uma impressão do conteúdo

    def abrir(self) -> TextIO:
        if self.membro is None:
            return open(self.caminho, "r", encoding="latin-1", newline="")
        zf = zipfile.ZipFile(self.caminho)
        try:
            bruto = zf.open(self.membro)
        except BaseException:
            zf.close()
            raise
        texto = io.TextIOWrapper(bruto, encoding="latin-1", newline="")
        _fechar = texto.close

        def fechar() -> None:  # fecha o membro e o zip juntos
            try:
                _fechar()
            finally:
                zf.close()

        texto.close = fechar  # type: ignore[method-assign]
        return texto


@dataclass
class ResultadoImportacao:
    """Resumo de uma importação."""

    importados: List[str] = field(default_factory=list)   # arquivos concluídos agora
    pulados: List[str] = field(default_factory=list)      # concluídos antes
    erros: List[LinhaMalformada] = field(default_factory=list)
    registros: int = 0                                    # registros gravados agora

    @property
    def ok(self) -> bool:
        return not self.erros


def _tipo_do_nome(nome: str) -> Optional[str]:
    base = nome.replace("\\", "/").rsplit("/", 1)[-1]
    for tipo, padroes in TIPOS:
        if any(fnmatch.fnmatchcase(base.upper(), p.upper()) for p in padroes):
            return tipo
    return None


def _impressao(caminho: Path) -> str:
    """Resumo do primeiro MiB: outro arquivo com o mesmo nome e tamanho não passa por já importado."""
    with open(caminho, "rb") as fh:
        return hashlib.sha1(fh.read(1 << 20)).hexdigest()[:16]


def encontrar_arquivos(pasta: "str | Path") -> List[Fonte]:
    """Arquivos do cadastro na pasta (e em subpastas), soltos ou dentro de .zip, na ordem de importação.

    Um membro de .zip vale pelo próprio nome ou, se este não diz o tipo, pelo nome do .zip
    (``Estabelecimentos0.zip`` com um membro ``K3241.K03200Y0.D40113.ESTABELE``, por exemplo).
    """
    pasta = Path(pasta)
    fontes: List[Fonte] = []
    for caminho in sorted(p for p in pasta.rglob("*") if p.is_file()):
        rel = caminho.relative_to(pasta).as_posix()
        if zipfile.is_zipfile(caminho):
            tipo_zip = _tipo_do_nome(caminho.stem)
            with zipfile.ZipFile(caminho) as zf:
                for info in zf.infolist():
                    if info.is_dir():
                        continue
                    tipo = _tipo_do_nome(info.filename) or tipo_zip
                    if tipo:
                        nome = f"{rel}!{info.filename}"
                        chave = f"{nome}|{info.file_size}|{info.CRC:08x}"
                        fontes.append(Fonte(tipo, caminho, info.filename, nome, chave))
        else:
            tipo = _tipo_do_nome(caminho.name)
            if tipo:
                fontes.append(Fonte(tipo, caminho, None, rel, f"{rel}|{caminho.stat().st_size}|{_impressao(caminho)}"))
    fontes.sort(key=lambda f: (_ORDEM[f.tipo], f.nome))
    return fontes


# --- Leitura ------------------------------------------------------------------------


class _Continuacao:
    """Linhas para o csv.reader: a linha corrente e, se o registro continuar, as seguintes."""

    def __init__(self, primeira: str, fluxo: Iterator[str]) -> None:
        self.primeira: Optional[str] = primeira
        self.fluxo = fluxo
        self.extras = 0

    def __iter__(self) -> "_Continuacao":
        return self

    def __next__(self) -> str:
        if self.primeira is not None:
            texto, self.primeira = self.primeira, None
            return texto
        texto = next(self.fluxo)
        self.extras += 1
        return texto


def _registros(fh: TextIO, esperados: int) -> Iterator[Tuple[int, List[str]]]:
    """Gera (linha física do fim do registro, campos) de um arquivo da Receita.

    Caminho rápido para a forma usual, todos os campos entre aspas sem aspas dentro
    (``"a";"b";"c"``): um ``split`` em C. O resto (aspas escapadas, quebra de linha dentro
    de um campo, campos sem aspas, linhas vazias) passa pelo ``csv.reader`` estrito.
    Um erro de CSV sai como ``LinhaMalformada`` sem o nome do arquivo (o chamador completa).
    """
    aspas = 2 * esperados
    linha = 0
    fluxo = iter(fh)
    for texto in fluxo:
        linha += 1
        if texto[-2:] == '"\n':
            campos = texto[1:-2].split('";"')
        elif texto[-3:] == '"\r\n':
            campos = texto[1:-3].split('";"')
        elif texto[-1:] == '"':
            campos = texto[1:-1].split('";"')
        else:
            campos = None
        if campos is not None and len(campos) == esperados and texto[:1] == '"' \
                and texto.count('"') == aspas and SEP_CAMPOS not in texto:
            yield linha, campos
            continue
        linhas = _Continuacao(texto, fluxo)
        leitor = csv.reader(linhas, delimiter=";", quotechar='"', strict=True)
        try:
            campos = next(leitor, [])
        except csv.Error as exc:
            raise LinhaMalformada("", linha + linhas.extras, f"CSV inválido: {exc}") from None
        linha += linhas.extras
        yield linha, [c.replace(SEP_CAMPOS, " ") for c in campos]


# --- Conversão de uma linha em uma tupla de inserção ---------------------------------

_CAPITAL = re.compile(r"[0-9.]*[0-9](?:,[0-9]*)?|,[0-9]+")


def _data_ok(s: str) -> bool:
    return not s or (len(s) == 8 and s.isdecimal()) or s == "0"


def _codigo_ok(s: str) -> bool:
    return not s or s.isdecimal()


def _linha_empresa(r: List[str], origem: int) -> tuple:
    basico, razao, natureza, _qual, capital, porte, _ente = r
    if len(basico) != 8 or not basico.isdecimal():
        raise ValueError(f"cnpj_basico inválido: {basico!r}")
    if capital:
        if not _CAPITAL.fullmatch(capital):
            raise ValueError(f"capital_social inválido: {capital!r}")
        valor = float(capital.replace(".", "").replace(",", "."))
    else:
        valor = 0.0
    if not (_codigo_ok(natureza) and _codigo_ok(porte)):
        raise ValueError(f"código inválido: natureza_juridica {natureza!r}, porte {porte!r}")
    return (basico, razao, _normalizar_latin1(razao), natureza or None, valor, porte or None, origem)


# Campos do estabelecimento guardados no texto "dados", na ordem de CAMPOS_ESTABELECIMENTO.
_CAMPOS_DADOS = itemgetter(4, 6, 10, 13, 14, 15, 16, 17, 18, 19, 20, 27)


def _linha_estabelecimento(r: List[str], origem: int) -> tuple:
    basico, ordem, situacao, data_sit, data_ini = r[0], r[1], r[5], r[6], r[10]
    cnpj = basico + ordem + r[2]
    # Caso comum numa verificação só: CNPJ 8+4+2, situação, as duas datas com 8 dígitos e o
    # código do município (pode ser vazio), tudo decimal.
    if (len(cnpj) == 14 and len(basico) == 8 and len(ordem) == 4 and len(data_sit) == 8
            and len(data_ini) == 8 and situacao and (cnpj + situacao + data_sit + data_ini + r[20]).isdecimal()):
        return (cnpj, situacao, r[3], SEP_CAMPOS.join(_CAMPOS_DADOS(r)), origem)
    if len(basico) != 8 or len(ordem) != 4 or len(r[2]) != 2 or not cnpj.isdecimal():
        raise ValueError(f"CNPJ inválido: {basico!r} {ordem!r} {r[2]!r}")
    if not situacao.isdecimal():
        raise ValueError(f"situacao_cadastral inválida: {situacao!r}")
    if not (_data_ok(data_sit) and _data_ok(data_ini)):
        raise ValueError(f"data inválida: data_situacao {data_sit!r}, data_inicio_atividade {data_ini!r}")
    if not _codigo_ok(r[20]):
        raise ValueError(f"código de município inválido: {r[20]!r}")
    return (cnpj, situacao, r[3], SEP_CAMPOS.join(_CAMPOS_DADOS(r)), origem)


def _linha_socio(r: List[str], origem: int) -> tuple:
    basico = r[0]
    if len(basico) != 8 or not basico.isdecimal():
        raise ValueError(f"cnpj_basico inválido: {basico!r}")
    if not _data_ok(r[5]):
        raise ValueError(f"data_entrada inválida: {r[5]!r}")
    if not (_codigo_ok(r[4]) and _codigo_ok(r[9])):
        raise ValueError(f"código de qualificação inválido: {r[4]!r}, {r[9]!r}")
    return (basico, r[2], r[4] or None, r[5], r[7], r[8], r[9] or None, origem)


def _linha_dominio(r: List[str], origem: int) -> tuple:
    codigo, descricao = r
    if not codigo.isdecimal():
        raise ValueError(f"código inválido: {codigo!r}")
    return (int(codigo), descricao)


_CONVERSORES: dict = {
    "empresas": _linha_empresa,
    "estabelecimentos": _linha_estabelecimento,
    "socios": _linha_socio,
    "municipios": _linha_dominio,
    "qualificacoes": _linha_dominio,
    "naturezas": _linha_dominio,
}
_INSERTS = {
    "empresas": "INSERT INTO empresas VALUES (?, ?, ?, ?, ?, ?, ?)",
    "estabelecimentos": "INSERT INTO estabelecimentos VALUES (?, ?, ?, ?, ?)",
    "socios": "INSERT INTO socios VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
    "municipios": "INSERT OR REPLACE INTO municipios VALUES (?, ?)",
    "qualificacoes": "INSERT OR REPLACE INTO qualificacoes VALUES (?, ?)",
    "naturezas": "INSERT OR REPLACE INTO naturezas VALUES (?, ?)",
}
# Tabelas fixas (nunca vêm da entrada): os DELETE de limpeza usam só estes nomes.
_TABELAS = {"empresas": "empresas", "estabelecimentos": "estabelecimentos", "socios": "socios"}


def _milhar(n: int) -> str:
    return f"{n:,}".replace(",", ".")


class _Progresso:
    """Linhas de progresso no stderr: a cada ``intervalo`` segundos e no fim de cada arquivo."""

    def __init__(self, saida: Optional[TextIO], intervalo: float = 2.0) -> None:
        self.saida, self.intervalo = saida, intervalo
        self._ultimo = 0.0

    def __call__(self, msg: str, forcar: bool = True) -> None:
        if self.saida is None:
            return
        agora = time.monotonic()
        if forcar or agora - self._ultimo >= self.intervalo:
            self._ultimo = agora
            print(msg, file=self.saida, flush=True)


def _abrir_base(db_path: Path) -> sqlite3.Connection:
    db_path.parent.mkdir(parents=True, exist_ok=True)
    conn = sqlite3.connect(str(db_path), isolation_level=None)
    conn.execute("PRAGMA journal_mode=WAL")
    conn.execute("PRAGMA synchronous=NORMAL")
    conn.execute("PRAGMA cache_size=-16384")  # 16 MiB, fixo: a memória não cresce com a entrada
    conn.execute("PRAGMA busy_timeout=10000")
    criar_esquema(conn)
    return conn


def _estado(conn: sqlite3.Connection, fonte: Fonte) -> Tuple[int, int, int, bool]:
    """(id, registros, linha, concluída) da origem, criando-a se for nova."""
    conn.execute("INSERT OR IGNORE INTO importacao (origem, nome, tipo) VALUES (?, ?, ?)",
                 (fonte.origem, fonte.nome, fonte.tipo))
    ident, registros, linha, concluida = conn.execute(
        "SELECT id, registros, linha, concluida FROM importacao WHERE origem = ?", (fonte.origem,)
    ).fetchone()
    return ident, registros, linha, bool(concluida)


def _desfazer(conn: sqlite3.Connection, fonte: Fonte, ident: int) -> None:
    """Apaga tudo o que a origem gravou e o seu progresso: o arquivo volta a "não importado"."""
    if conn.in_transaction:
        conn.execute("ROLLBACK")
    conn.execute("BEGIN")
    tabela = _TABELAS.get(fonte.tipo)
    if tabela is not None:
        conn.execute(f"DELETE FROM {tabela} WHERE origem = ?", (ident,))
    conn.execute("DELETE FROM importacao WHERE id = ?", (ident,))
    conn.execute("COMMIT")


def _importar_fonte(conn: sqlite3.Connection, fonte: Fonte, lote: int, progresso: _Progresso) -> int:
    """Importa uma origem (retomando, se já começada); devolve quantos registros gravou."""
    ident, feitos, linha_feita, _ = _estado(conn, fonte)
    converter: Callable[[List[str], int], tuple] = _CONVERSORES[fonte.tipo]
    insert = _INSERTS[fonte.tipo]
    esperados = _CAMPOS[fonte.tipo]
    dominio = fonte.tipo in _DOMINIOS
    nome = fonte.nome
    gravados = 0
    inicio = time.monotonic()
    if feitos:
        progresso(f"{nome}: retomando após {_milhar(feitos)} registros (linha {_milhar(linha_feita)})")
    with fonte.abrir() as fh:
        registros = _registros(fh, esperados)
        n = 0  # registros lidos (inclui linhas vazias, para a retomada contar igual)
        linha = 0
        try:
            if feitos:
                for linha, _ in registros:  # pula o que já foi gravado
                    n += 1
                    if n >= feitos:
                        break
            pendentes: List[tuple] = []
            if dominio:
                conn.execute("BEGIN")
            for linha, r in registros:
                n += 1
                if not r:
                    continue
                if len(r) != esperados:
                    raise LinhaMalformada(nome, linha, f"esperados {esperados} campos, encontrados {len(r)}")
                try:
                    pendentes.append(converter(r, ident))
                except ValueError as exc:
                    raise LinhaMalformada(nome, linha, str(exc)) from None
                if len(pendentes) >= lote:
                    _gravar(conn, insert, pendentes, ident, n, linha, dominio)
                    gravados += len(pendentes)
                    pendentes = []
                    taxa = gravados / max(time.monotonic() - inicio, 1e-9)
                    progresso(f"{nome}: {_milhar(feitos + gravados)} registros ({_milhar(int(taxa))}/s)", False)
            if not dominio:
                conn.execute("BEGIN")
            if pendentes:
                conn.executemany(insert, pendentes)
                gravados += len(pendentes)
            conn.execute(
                "UPDATE importacao SET registros = ?, linha = ?, concluida = 1 WHERE id = ?", (n, linha, ident)
            )
            conn.execute("COMMIT")
        except LinhaMalformada as exc:
            _desfazer(conn, fonte, ident)
            if not exc.arquivo:
                raise LinhaMalformada(nome, exc.linha, exc.motivo) from None
            raise
        except (zipfile.BadZipFile, zlib.error, EOFError) as exc:  # .zip corrompido ou truncado
            _desfazer(conn, fonte, ident)
            raise LinhaMalformada(nome, linha + 1, f"arquivo corrompido: {exc}") from None
        except BaseException:
            # Interrupção ou erro de E/S: o lote corrente é desfeito, os anteriores ficam
            # (com o progresso gravado), e a próxima execução retoma daqui.
            if conn.in_transaction:
                conn.execute("ROLLBACK")
            raise
    dt = max(time.monotonic() - inicio, 1e-9)
    progresso(f"{nome}: concluído, {_milhar(feitos + gravados)} registros ({_milhar(int(gravados / dt))}/s)")
    return gravados


def _gravar(conn: sqlite3.Connection, insert: str, linhas: List[tuple], ident: int,
            n: int, linha: int, dominio: bool) -> None:
    if dominio:  # tabelas de domínio: uma transação só, aberta pelo chamador
        conn.executemany(insert, linhas)
        return
    conn.execute("BEGIN")
    conn.executemany(insert, linhas)
    conn.execute("UPDATE importacao SET registros = ?, linha = ? WHERE id = ?", (n, linha, ident))
    conn.execute("COMMIT")


def importar(pasta: "str | Path", db_path: "str | Path", *, lote: int = LOTE_PADRAO,
             progresso: Optional[TextIO] = None, silencioso: bool = False) -> ResultadoImportacao:
    """Importa os arquivos do cadastro encontrados em ``pasta`` para a base ``db_path``.

    Args:
        pasta: pasta com os arquivos (soltos ou em .zip).
        db_path: arquivo SQLite de destino (criado se não existir; uma base já existente
            recebe só o que falta).
        lote: registros por transação.
        progresso: onde escrever o progresso (padrão: ``sys.stderr`` no momento da chamada).
        silencioso: não escreve progresso nenhum.

    Returns:
        O resumo: arquivos importados, pulados (já concluídos) e os erros de linha
        malformada (cada arquivo com erro fica sem nenhum registro gravado).

    Raises:
        FileNotFoundError: a pasta não existe.
    """
    pasta = Path(pasta)
    if not pasta.is_dir():
        raise FileNotFoundError(f"Pasta não encontrada: {pasta}")
    if lote < 1:
        raise ValueError("lote deve ser >= 1")
    avisar = _Progresso(None if silencioso else (progresso or sys.stderr))
    resultado = ResultadoImportacao()
    fontes = encontrar_arquivos(pasta)
    conn = _abrir_base(Path(db_path))
    try:
        inicio = time.monotonic()
        for fonte in fontes:
            _, _, _, concluida = _estado(conn, fonte)
            if concluida:
                resultado.pulados.append(fonte.nome)
                avisar(f"{fonte.nome}: já importado, pulando")
                continue
            try:
                resultado.registros += _importar_fonte(conn, fonte, lote, avisar)
            except LinhaMalformada as exc:
                resultado.erros.append(exc)
                avisar(f"ERRO: {exc}; importação deste arquivo desfeita")
                continue
            resultado.importados.append(fonte.nome)
        if fontes:
            if resultado.importados:
                avisar("Criando índices...")
            conn.execute("PRAGMA cache_size=-32768")  # a ordenação dos índices usa até 32 MiB (mais o cache)
            criar_indices(conn)  # nada a fazer quando já existem
        dt = time.monotonic() - inicio
        avisar(f"Concluído: {_milhar(resultado.registros)} registros em {dt:.1f} s")
    finally:
        try:
            # Base final num arquivo só (sem -wal/-shm), pronta para abrir somente leitura.
            conn.execute("PRAGMA journal_mode=DELETE")
        except sqlite3.OperationalError:
            pass  # outra conexão com a base aberta: fica em WAL, o que também se lê
        finally:
            conn.close()
    return resultado

