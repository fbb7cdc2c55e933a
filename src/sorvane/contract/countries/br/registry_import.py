"""Importador dos dados abertos do CNPJ (Receita Federal) para o snapshot SQLite.

Lê, de uma pasta, os arquivos Empresas, Estabelecimentos, Socios, Municipios,
Qualificacoes e Naturezas (CSV com ";", aspas duplas, sem cabeçalho), soltos ou dentro
dos .zip mensais (``Empresas0.zip`` ... ``Estabelecimentos9.zip``, ``Socios*.zip``, com os
membros ``*.EMPRECSV``, ``*.ESTABELE``, ``*.SOCIOCSV`` ...), sempre em fluxo: a memória não
cresce com o tamanho da entrada, nem com o de uma linha.

Uma publicação por snapshot:

- A publicação nova é montada num arquivo ao lado da base (``<base>.importando``) e só
  substitui a base (``os.replace``, atômico) quando completa: todos os arquivos lidos,
  todas as tabelas com linhas, as partes numeradas sem falhas. Até lá a base anterior
  continua em uso. A base guarda a data da publicação e as partes que a compõem.
- Em lotes (``executemany``), cada lote numa transação que também grava o progresso do
  arquivo: uma importação interrompida (ou com o processo morto) é retomada de onde parou
  (o progresso é por conteúdo de arquivo), e os arquivos concluídos são pulados. A
  montagem não é sincronizada lote a lote, só antes da troca: depois de uma queda do
  sistema no meio dela, a próxima execução a recomeça do zero.
- Duas importações na mesma base: a segunda recusa (trava em ``<base>.lock``, apagada
  quando a importação termina). Uma base dada por um link simbólico é o arquivo para onde
  ele aponta: a publicação nova substitui esse arquivo, e a trava é a dele.
- A data da publicação vem dos nomes que a Receita dá (os membros ``.D60613.`` dos .zip,
  ou a pasta mensal ``AAAA-MM``) ou de ``--data``; tirada só da modificação dos arquivos,
  a importação avisa, e a base a guarda como não confirmada (meta
  ``data_referencia_confirmada`` = "0").

Toda linha fica guardada:

- Um campo fora do formato (data "4100813", código não numérico, capital ilegível) é
  gravado como desconhecido (NULL) e a linha fica; as contagens por campo, com algumas
  amostras arquivo:linha, vão para o resumo e para a tabela ``campos_invalidos``.
- Uma linha que não pode ser lida (número errado de colunas, aspas sem fechamento, CNPJ
  ilegível, linha de mais de alguns MiB, texto em outra codificação) vai para a tabela
  ``rejeitadas`` com arquivo, linha, motivo e o texto (cortado); o resto do arquivo entra.
- Um arquivo inteiro só é recusado quando claramente não é deste formato (binário,
  UTF-16, a maioria das linhas rejeitada) ou está corrompido; a publicação fica incompleta.
- Latin-1 (o formato da Receita) ou UTF-8, detectado pelo conteúdo: nunca mojibake.
"""
from __future__ import annotations

import codecs
import contextlib
import csv
import datetime as _dt
import fnmatch
import gc
import hashlib
import json
import os
import re
import shutil
import sqlite3
import sys
import time
import zipfile
import zlib
from dataclasses import dataclass, field
from operator import itemgetter
from pathlib import Path
from typing import Any, BinaryIO, Callable, Dict, Iterator, List, Optional, TextIO, Tuple

from . import _registro
from .registry_db import (_TABELA_BYTES, ESQUEMA_VERSAO, SEP_CAMPOS, TABELAS, _normalizar_latin1, criar_esquema,
                          criar_indices)

try:
    import fcntl
except ImportError:  # pragma: no cover - sem travas de arquivo: a checagem fica de fora
    fcntl = None  # type: ignore[assignment]

__all__ = ["ArquivoRecusado", "ImportacaoEmAndamento", "Fonte", "ResultadoImportacao", "TIPOS",
           "encontrar_arquivos", "data_da_publicacao", "importar"]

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
_BLOCO = 1 << 20              # leitura em blocos de 1 MiB
LINHA_MAX = 4 << 20           # uma linha maior que isto é rejeitada sem ser lida inteira
TEXTO_MAX = 1000              # caracteres de uma linha rejeitada guardados na tabela
_CONTINUACAO_LINHAS = 50      # um campo entre aspas pode atravessar até tantas linhas...
_CONTINUACAO_CHARS = 64 << 10  # ...e tantos caracteres
_AMOSTRAS = 5                 # amostras arquivo:linha por campo inválido
_AVALIAR_APOS = 1000          # linhas lidas antes de decidir que o arquivo não é do formato
_NUCLEOS = max(1, min(os.cpu_count() or 1, 4))  # linhas de execução a mais nas ordenações dos índices


class ArquivoRecusado(Exception):
    """Um arquivo inteiro recusado: não é deste formato, ou está corrompido."""

    def __init__(self, arquivo: str, motivo: str) -> None:
        super().__init__(f"{arquivo}: {motivo}")
        self.arquivo = arquivo
        self.motivo = motivo


class ImportacaoEmAndamento(RuntimeError):
    """Outra importação já trabalha na mesma base."""


@dataclass(frozen=True)
class Fonte:
    """Um arquivo a importar: solto (``membro`` None) ou um membro de um .zip."""

    tipo: str
    caminho: Path
    membro: Optional[str]
    nome: str    # caminho relativo à pasta [+ "!" + membro], para as mensagens
    origem: str  # chave do progresso: o nome mais tamanho e uma impressão do conteúdo

    def abrir(self) -> BinaryIO:
        if self.membro is None:
            return open(self.caminho, "rb")
        zf = zipfile.ZipFile(self.caminho)
        try:
            bruto = zf.open(self.membro)
        except BaseException:
            zf.close()
            raise
        _fechar = bruto.close

        def fechar() -> None:  # fecha o membro e o zip juntos
            try:
                _fechar()
            finally:
                zf.close()

        bruto.close = fechar  # type: ignore[method-assign]
        return bruto  # type: ignore[return-value]


@dataclass
class ResultadoImportacao:
    """Resumo de uma importação."""

    importados: List[str] = field(default_factory=list)   # arquivos concluídos agora
    pulados: List[str] = field(default_factory=list)      # concluídos antes
    recusados: List[ArquivoRecusado] = field(default_factory=list)
    registros: int = 0                                    # registros gravados agora
    rejeitadas: int = 0                                   # linhas rejeitadas (todos os arquivos)
    #: campo -> (quantidade gravada como NULL, amostras "arquivo:linha: valor")
    campos_invalidos: Dict[str, Tuple[int, List[str]]] = field(default_factory=dict)
    data_referencia: str = ""
    #: de onde veio a data: "nomes dos arquivos", "pasta da publicação", "--data" ou
    #: "data dos arquivos" (esta, não confirmada)
    data_origem: str = ""
    completa: bool = False      # a publicação montada está completa
    trocada: bool = False       # e substituiu a base (agora ou numa execução anterior)
    incompleta: str = ""        # por que não está completa

    @property
    def ok(self) -> bool:
        """A base tem a publicação completa e nenhum arquivo foi recusado."""
        return self.completa and not self.recusados

    @property
    def erros(self) -> List[ArquivoRecusado]:
        return self.recusados

    @property
    def data_confirmada(self) -> bool:
        """A data da publicação vem de um nome da Receita ou de ``--data``, não das datas dos arquivos."""
        return self.data_origem in ORIGENS_CONFIRMADAS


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
    (``Estabelecimentos0.zip`` com um membro ``K3241.K03200Y0.D60613.ESTABELE``, por exemplo).
    """
    pasta = Path(pasta)
    fontes: List[Fonte] = []
    for caminho in sorted(p for p in pasta.rglob("*") if p.is_file()):
        rel = caminho.relative_to(pasta).as_posix()
        if caminho.name.endswith((".importando", ".importando-journal", ".lock")) or caminho.suffix in (".db", ".db-wal", ".db-shm"):
            continue
        if zipfile.is_zipfile(caminho):
            tipo_zip = _tipo_do_nome(caminho.stem)
            try:
                with zipfile.ZipFile(caminho) as zf:
                    infos = zf.infolist()
            except (zipfile.BadZipFile, OSError) as exc:
                if tipo_zip:
                    fontes.append(Fonte(tipo_zip, caminho, "?", rel, f"{rel}|ilegivel|{exc}"))
                continue
            for info in infos:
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


# --- Publicação: data e partes ---------------------------------------------------------

_DATA_NO_NOME = re.compile(r"\.D(\d)(\d\d)(\d\d)\.", re.IGNORECASE)
_PASTA_DO_MES = re.compile(r"^(\d{4})-(\d{2})$")  # a pasta mensal da Receita: "2026-06"

#: De onde a data da publicação pode vir (o valor de ``meta.data_referencia_origem``).
ORIGEM_NOMES = "nomes dos arquivos"
ORIGEM_PASTA = "pasta da publicação"
ORIGEM_INFORMADA = "--data"
ORIGEM_ARQUIVOS = "data dos arquivos"
ORIGENS_CONFIRMADAS = (ORIGEM_NOMES, ORIGEM_PASTA, ORIGEM_INFORMADA)
_PARTE = re.compile(r"^(empresas|estabelecimentos|socios)(\d+)\.zip$", re.IGNORECASE)


def _data_do_nome(nome: str, hoje: _dt.date) -> Optional[str]:
    """``K3241.K03200Y0.D60613.ESTABELE`` -> "2026-06-13" (o ano é o mais recente terminado em 6)."""
    m = _DATA_NO_NOME.search(nome.rsplit("!", 1)[-1])
    if not m:
        return None
    digito, mes, dia = int(m.group(1)), int(m.group(2)), int(m.group(3))
    ano = hoje.year + 1 - ((hoje.year + 1 - digito) % 10)
    try:
        return _dt.date(ano, mes, dia).isoformat()
    except ValueError:
        return None


def _data_da_pasta(caminho: Path) -> Optional[str]:
    """A pasta mensal da Receita onde o arquivo está (``2026-06/Empresas0.zip``) -> "2026-06-01"."""
    m = _PASTA_DO_MES.match(caminho.parent.name)
    if not m:
        return None
    try:
        return _dt.date(int(m.group(1)), int(m.group(2)), 1).isoformat()
    except ValueError:
        return None


def data_da_publicacao(fontes: List[Fonte], hoje: Optional[_dt.date] = None) -> Tuple[str, str]:
    """(data AAAA-MM-DD, de onde veio) da publicação.

    Na ordem: os nomes dos arquivos da Receita (``K3241.K03200Y0.D60613.ESTABELE``: o dia);
    a pasta mensal onde os arquivos estão (``2026-06``: o primeiro dia do mês); sem
    nenhum dos dois, a modificação mais recente dos arquivos ("data dos arquivos"), que
    não confirma nada: uma cópia dos arquivos hoje teria a data de hoje.

    Raises:
        ValueError: os nomes, ou as pastas, trazem datas diferentes (arquivos de duas publicações).
    """
    hoje = hoje or _dt.date.today()
    for ler, origem in ((lambda f: _data_do_nome(f.nome, hoje), ORIGEM_NOMES),
                        (lambda f: _data_da_pasta(f.caminho), ORIGEM_PASTA)):
        datas = {d for d in map(ler, fontes) if d}
        if len(datas) > 1:
            raise ValueError("arquivos de publicações diferentes na pasta: " + ", ".join(sorted(datas)))
        if datas:
            return datas.pop(), origem
    recente = max(f.caminho.stat().st_mtime for f in fontes)
    return _dt.datetime.fromtimestamp(recente, _dt.timezone.utc).date().isoformat(), ORIGEM_ARQUIVOS


def aviso_data_nao_confirmada(data: str) -> str:
    """O aviso de uma data de publicação tirada só das datas dos arquivos."""
    return (f"aviso: data da publicação não confirmada: {data} é a data de modificação dos arquivos"
            " (nem os nomes dos arquivos da Receita nem uma pasta AAAA-MM dizem a data);"
            " informe-a com --data AAAA-MM-DD")


def _partes(fontes: List[Fonte]) -> Tuple[Dict[str, List[str]], str]:
    """(arquivos por tipo, falta): ``falta`` descreve as partes numeradas que faltam."""
    por_tipo: Dict[str, List[str]] = {}
    numeros: Dict[str, set] = {}
    for f in fontes:
        por_tipo.setdefault(f.tipo, []).append(f.nome)
        m = _PARTE.match(f.caminho.name)
        if m and f.membro is not None:
            numeros.setdefault(f.tipo, set()).add(int(m.group(2)))
    faltas = []
    ultimo = max((max(n) for n in numeros.values()), default=-1)
    for tipo in ("empresas", "estabelecimentos", "socios"):
        if tipo in numeros:
            presentes = numeros.get(tipo, set())
            faltam = [n for n in range(ultimo + 1) if n not in presentes]
            if faltam:
                nome = tipo.capitalize() if tipo != "socios" else "Socios"
                faltas.append(", ".join(f"{nome}{n}.zip" for n in faltam))
    for tipo in _ORDEM:
        if tipo not in por_tipo:
            faltas.append(f"nenhum arquivo de {tipo}")
    return por_tipo, "; ".join(faltas)


# --- Leitura: blocos, linhas, codificação ---------------------------------------------


class _Ruim(str):
    """Uma linha que não chega ao parser: longa demais ou em outra codificação.

    É um texto vazio (o laço de leitura a manda direto para as rejeitadas, sem um teste a
    mais por linha) que leva o texto original, cortado, e o motivo.
    """

    texto: str
    motivo: str

    def __new__(cls, texto: str, motivo: str) -> "_Ruim":
        obj = super().__new__(cls, "")
        obj.texto = texto
        obj.motivo = motivo
        return obj


_SUBSTITUTO = re.compile("[\udc80-\udcff]")


class _Leitor:
    """Linhas físicas de um arquivo binário, em listas (uma por bloco lido), sem o "\\n".

    A codificação é decidida no primeiro bloco com bytes não ASCII: UTF-8 se ele é UTF-8
    válido, senão Latin-1. Uma linha que então não se decodifica (UTF-8 inválido, ou
    UTF-8 dentro de um arquivo Latin-1) e uma linha de mais de ``LINHA_MAX`` caracteres
    chegam como ``_Ruim``: a linha longa é descartada em fluxo, sem ser guardada inteira.
    """

    def __init__(self, bruto: BinaryIO, nome: str, codificacao: Optional[str] = None, pular: int = 0) -> None:
        self.bruto = bruto
        self.nome = nome
        self.codificacao = codificacao
        self.pular = pular

    def _decodificador(self):
        if self.codificacao == "utf-8":
            return codecs.getincrementaldecoder("utf-8")("surrogateescape")
        return None

    def __iter__(self) -> Iterator[list]:
        ler = self.bruto.read
        resto = ""
        descartando = False
        primeiro = True
        dec = self._decodificador()
        pular = self.pular
        while True:
            bloco = ler(_BLOCO)
            if primeiro:
                primeiro = False
                if bloco.startswith((codecs.BOM_UTF16_LE, codecs.BOM_UTF16_BE)):
                    raise ArquivoRecusado(self.nome, "texto em UTF-16, não é um arquivo da Receita")
                if b"\x00" in bloco[:1 << 16]:
                    raise ArquivoRecusado(self.nome, "arquivo binário, não é texto")
                if bloco.startswith(codecs.BOM_UTF8):
                    bloco = bloco[3:]
                    if self.codificacao is None:
                        self.codificacao = "utf-8"
                        dec = self._decodificador()
            if not bloco:
                break
            if self.codificacao is None and not bloco.isascii():
                try:
                    codecs.getincrementaldecoder("utf-8")().decode(bloco, False)
                    self.codificacao = "utf-8"
                except UnicodeDecodeError:
                    self.codificacao = "latin-1"
                dec = self._decodificador()
            texto = dec.decode(bloco) if dec is not None else bloco.decode("latin-1")
            if descartando:
                i = texto.find("\n")
                if i < 0:
                    continue
                texto = texto[i + 1:]
                descartando = False
            partes = (resto + texto).split("\n") if resto else texto.split("\n")
            resto = partes.pop()
            if len(resto) > LINHA_MAX:
                partes.append(_Ruim(resto[:TEXTO_MAX], f"linha com mais de {LINHA_MAX >> 20} MiB"))
                resto = ""
                descartando = True
            if self._suspeito(texto):
                partes = [self._conferir(p) for p in partes]
            if pular:
                if pular >= len(partes):
                    pular -= len(partes)
                    continue
                partes = partes[pular:]
                pular = 0
            yield partes
        fim = dec.decode(b"", True) if dec is not None else ""
        resto += fim
        if resto and not descartando:
            partes = [self._conferir(resto)]
            if not pular:
                yield partes

    def _suspeito(self, texto: str) -> bool:
        if self.codificacao == "utf-8":
            return _SUBSTITUTO.search(texto) is not None
        if self.codificacao == "latin-1":
            return _registro.utf8_em_latin1(texto)
        return False

    def _conferir(self, linha):
        if type(linha) is not str:
            return linha
        if self.codificacao == "utf-8" and _SUBSTITUTO.search(linha):
            texto = linha.encode("utf-8", "surrogateescape").decode("latin-1")
            return _Ruim(texto[:TEXTO_MAX], "texto que não é UTF-8 num arquivo UTF-8")
        if self.codificacao == "latin-1" and _registro.utf8_em_latin1(linha):  # "SERVIÃ\x87OS"
            try:
                texto = linha.encode("latin-1").decode("utf-8")
            except UnicodeDecodeError:
                return linha  # não é UTF-8: caracteres Latin-1 legítimos lado a lado
            return _Ruim(texto[:TEXTO_MAX], "texto UTF-8 num arquivo Latin-1")
        return linha


class _Fluxo:
    """As linhas dos blocos do leitor, uma a uma ou, pelo conversor nativo, o resto do bloco corrente.

    ``devolver`` põe linhas de volta na frente (as que um registro rejeitado leu a mais).
    """

    def __init__(self, blocos: Iterator[list]) -> None:
        self.blocos = iter(blocos)
        self.bloco: list = []
        self.pos = 0

    def __iter__(self) -> "_Fluxo":
        return self

    def __next__(self):
        while self.pos >= len(self.bloco):
            self.bloco = next(self.blocos)
            self.pos = 0
        texto = self.bloco[self.pos]
        self.pos += 1
        return texto

    def devolver(self, linhas: list) -> None:
        self.bloco = linhas + self.bloco[self.pos:]
        self.pos = 0


def _analisar(texto: str, fluxo: Iterator, esperados: int) -> Tuple[Optional[List[str]], list, str]:
    """Caminho lento de um registro: (campos ou None, linhas extras lidas, motivo da rejeição).

    Um campo entre aspas pode continuar nas linhas seguintes; o registro só é aceito se
    assim fechar com o número certo de campos. Senão a primeira linha é rejeitada e as
    extras voltam para o fluxo (nenhuma linha seguinte é engolida).
    """
    linhas = [texto]
    tamanho = len(texto)
    while True:
        try:
            campos = next(csv.reader([l + "\n" for l in linhas], delimiter=";", quotechar='"', strict=True), [])
            break
        except csv.Error as exc:
            msg = str(exc)
            if len(linhas) > 1:  # o campo aberto não fechou no lugar de um fim de registro
                return None, linhas[1:], "aspas sem fechamento"
            if msg != "unexpected end of data":
                return None, linhas[1:], f"CSV inválido: {msg}"
            if len(linhas) >= _CONTINUACAO_LINHAS or tamanho > _CONTINUACAO_CHARS:
                return None, linhas[1:], "aspas sem fechamento"
            seguinte = next(fluxo, None)
            if seguinte is None:
                return None, linhas[1:], "aspas sem fechamento"
            if type(seguinte) is not str:
                return None, linhas[1:] + [seguinte], "aspas sem fechamento"
            linhas.append(seguinte[:-1] if seguinte[-1:] == "\r" else seguinte)
            tamanho += len(seguinte)
    if len(campos) != esperados:
        return None, linhas[1:], f"esperados {esperados} campos, encontrados {len(campos)}"
    return [c.replace(SEP_CAMPOS, " ") for c in campos], linhas[1:], ""


# --- Conversão de uma linha em uma tupla de inserção ---------------------------------

_CAPITAL = re.compile(r"[0-9.]*[0-9](?:,[0-9]*)?|,[0-9]+")
_BASICO = re.compile(r"[0-9A-Z]{8}")
_CNPJ = re.compile(r"[0-9A-Z]{12}[0-9]{2}")


def _data(s: str, campo: str, ruins: list) -> str:
    """Data AAAAMMDD; "", "0" ou zeros (sem data, na Receita) -> ""; fora do formato -> "" e anotada."""
    if len(s) == 8 and s.isdecimal() and s.isascii():
        return s if s.strip("0") else ""
    if s and s.strip("0"):
        ruins.append((campo, s))
    return ""


def _codigo(s: str, campo: str, ruins: list) -> Optional[str]:
    if not s:
        return None
    if s.isdecimal() and s.isascii():
        return s
    ruins.append((campo, s))
    return None


def _basico(s: str) -> str:
    if len(s) == 8 and (s.isdecimal() or _BASICO.fullmatch(s)) and s.isascii():
        return s
    raise ValueError(f"cnpj_basico inválido: {s[:40]!r}")


def _linha_empresa(r: List[str], origem: int, ruins: list) -> tuple:
    basico, razao, natureza, _qual, capital, porte, _ente = r
    # Caso comum: básico numérico, os dois códigos preenchidos e o capital como "1234,56".
    juntos = basico + natureza + porte + capital[:-3] + capital[-2:]
    if (len(basico) == 8 and natureza and porte and capital[-3:-2] == "," and len(capital) > 3
            and juntos.isdecimal() and juntos.isascii()):
        return (basico, razao, _normalizar_latin1(razao), natureza, float(capital[:-3] + "." + capital[-2:]),
                porte, origem)
    basico = _basico(basico)
    valor: Optional[float] = None
    if capital:
        if _CAPITAL.fullmatch(capital):
            valor = float(capital.replace(".", "").replace(",", "."))
        else:
            ruins.append(("empresas.capital_social", capital))
    return (basico, razao, _normalizar_latin1(razao), _codigo(natureza, "empresas.natureza_juridica", ruins),
            valor, _codigo(porte, "empresas.porte", ruins), origem)


# Campos do estabelecimento guardados no texto "dados", na ordem de CAMPOS_ESTABELECIMENTO.
_CAMPOS_DADOS = itemgetter(4, 6, 10, 13, 14, 15, 16, 17, 18, 19, 20, 27)


def _linha_estabelecimento(r: List[str], origem: int, ruins: list) -> tuple:
    basico, ordem, situacao, data_sit, data_ini = r[0], r[1], r[5], r[6], r[10]
    cnpj = basico + ordem + r[2]
    # Caso comum: CNPJ numérico 8+4+2, situação, matriz/filial, as duas datas com 8 dígitos
    # e o código do município (pode ser vazio), tudo em dígitos ASCII.
    juntos = cnpj + situacao + r[3] + data_sit + data_ini + r[20]
    if (len(cnpj) == 14 and len(basico) == 8 and len(ordem) == 4 and len(data_sit) == 8
            and len(data_ini) == 8 and situacao and r[3] and juntos.isdecimal() and juntos.isascii()):
        return (cnpj, situacao, r[3], SEP_CAMPOS.join(_CAMPOS_DADOS(r)), origem)
    if len(basico) != 8 or len(ordem) != 4 or len(r[2]) != 2 or not cnpj.isascii() or not _CNPJ.fullmatch(cnpj):
        raise ValueError(f"CNPJ inválido: {basico[:20]!r} {ordem[:20]!r} {r[2][:20]!r}")
    r = list(r)
    r[6] = _data(data_sit, "estabelecimentos.data_situacao", ruins)
    r[10] = _data(data_ini, "estabelecimentos.data_inicio_atividade", ruins)
    if r[20] and not (r[20].isdecimal() and r[20].isascii()):
        ruins.append(("estabelecimentos.municipio", r[20]))
        r[20] = ""
    matriz = r[3] if r[3] in ("1", "2") else None
    if matriz is None and r[3]:
        ruins.append(("estabelecimentos.matriz_filial", r[3]))
    return (cnpj, _codigo(situacao, "estabelecimentos.situacao_cadastral", ruins), matriz,
            SEP_CAMPOS.join(_CAMPOS_DADOS(r)), origem)


def _linha_socio(r: List[str], origem: int, ruins: list) -> tuple:
    basico = _basico(r[0])
    return (basico, r[2], _codigo(r[4], "socios.qualificacao", ruins),
            _data(r[5], "socios.data_entrada", ruins) or None, r[7], r[8],
            _codigo(r[9], "socios.qualificacao_representante", ruins), origem)


def _linha_dominio(r: List[str], origem: int, ruins: list) -> tuple:
    codigo, descricao = r
    if not (codigo.isdecimal() and codigo.isascii()):
        raise ValueError(f"código inválido: {codigo[:40]!r}")
    return (int(codigo), descricao)


_CONVERSORES: dict = {
    "empresas": _linha_empresa,
    "estabelecimentos": _linha_estabelecimento,
    "socios": _linha_socio,
    "municipios": _linha_dominio,
    "qualificacoes": _linha_dominio,
    "naturezas": _linha_dominio,
}
# O conversor nativo faz o caminho comum destes conversores; outro conversor posto no lugar
# (um teste que interrompe a importação, por exemplo) recebe todas as linhas.
_NATIVOS = {"empresas": _linha_empresa, "estabelecimentos": _linha_estabelecimento, "socios": _linha_socio}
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
            try:
                print(msg, file=self.saida, flush=True)
            except (OSError, ValueError):
                # Leitor do progresso fechado (``| head``) ou saída fechada: a importação
                # continua sem progresso; o resultado não depende de quem lê.
                self.saida = None


def _abrir_base(db_path: Path) -> sqlite3.Connection:
    """Abre a montagem (``<base>.importando``), que só esta importação usa.

    Sem fsync nem WAL: a montagem nunca é lida antes da troca, a troca sincroniza o arquivo
    inteiro antes do ``os.replace``, e o diário (em disco, de volta a cada lote) desfaz um
    lote interrompido, mesmo com o processo morto. Só uma queda do sistema no meio pode
    deixar a montagem inconsistente: a marca na trava (``_Trava.marcar``) a descarta.
    """
    conn = sqlite3.connect(str(db_path), isolation_level=None)
    conn.execute("PRAGMA locking_mode=EXCLUSIVE")
    conn.execute("PRAGMA journal_mode=PERSIST")
    conn.execute("PRAGMA synchronous=OFF")
    conn.execute("PRAGMA cache_size=-16384")  # 16 MiB, fixo: a memória não cresce com a entrada
    conn.execute("PRAGMA busy_timeout=10000")
    criar_esquema(conn)
    return conn


class _Avisos:
    """Campos gravados como NULL de uma origem: contagem e amostras por campo."""

    def __init__(self, conn: sqlite3.Connection, ident: int, nome: str) -> None:
        self.nome = nome
        self.ident = ident
        self.campos: Dict[str, List] = {}
        for campo, qtd, amostras in conn.execute(
                "SELECT campo, quantidade, amostras FROM campos_invalidos WHERE origem = ?", (ident,)):
            self.campos[campo] = [qtd, amostras.split("\n") if amostras else []]
        self.mudados: set = set()

    def anotar(self, linha: int, ruins: list) -> None:
        for campo, valor in ruins:
            item = self.campos.setdefault(campo, [0, []])
            item[0] += 1
            if len(item[1]) < _AMOSTRAS:
                item[1].append(f"{self.nome}:{linha}: {valor[:60]!r}")
            self.mudados.add(campo)
        ruins.clear()

    def gravar(self, conn: sqlite3.Connection) -> None:
        for campo in self.mudados:
            qtd, amostras = self.campos[campo]
            conn.execute("INSERT OR REPLACE INTO campos_invalidos VALUES (?, ?, ?, ?)",
                         (self.ident, campo, qtd, "\n".join(amostras)))
        self.mudados.clear()


def _estado(conn: sqlite3.Connection, fonte: Fonte) -> Tuple[int, int, int, int, Optional[str], bool]:
    """(id, registros, linha, rejeitadas, codificação, concluída) da origem, criando-a se for nova."""
    conn.execute("INSERT OR IGNORE INTO importacao (origem, nome, tipo) VALUES (?, ?, ?)",
                 (fonte.origem, fonte.nome, fonte.tipo))
    ident, registros, linha, rejeitadas, codificacao, concluida = conn.execute(
        "SELECT id, registros, linha, rejeitadas, codificacao, concluida FROM importacao WHERE origem = ?",
        (fonte.origem,)).fetchone()
    return ident, registros, linha, rejeitadas, codificacao, bool(concluida)


def _desfazer(conn: sqlite3.Connection, fonte: Fonte, ident: int) -> None:
    """Apaga tudo o que a origem gravou e o seu progresso: o arquivo volta a "não importado"."""
    if conn.in_transaction:
        conn.execute("ROLLBACK")
    conn.execute("BEGIN")
    tabela = _TABELAS.get(fonte.tipo)
    if tabela is not None:
        conn.execute(f"DELETE FROM {tabela} WHERE origem = ?", (ident,))
    conn.execute("DELETE FROM rejeitadas WHERE origem = ?", (ident,))
    conn.execute("DELETE FROM campos_invalidos WHERE origem = ?", (ident,))
    conn.execute("DELETE FROM importacao WHERE id = ?", (ident,))
    conn.execute("COMMIT")


@dataclass
class _Arquivo:
    """O que a importação de uma origem produziu."""

    gravados: int = 0
    rejeitadas: int = 0
    avisos: Optional[_Avisos] = None


def _campos_comuns(texto: Any, esperados: int, aspas: int) -> Optional[List[str]]:
    """Os campos de uma linha no caminho comum (todos entre aspas, nenhuma aspa ou
    separador dentro deles); None para o resto, que segue campo a campo."""
    if texto[-1:] != '"':
        return None
    campos = texto[1:-1].split('";"')
    if (len(campos) == esperados and texto[:1] == '"' and texto.count('"') == aspas
            and SEP_CAMPOS not in texto):
        return campos
    return None


class _LeituraFonte:
    """A leitura de uma origem, linha a linha: o caminho comum pelo conversor nativo, o resto
    campo a campo, cada registro convertido para o lote e cada linha ruim rejeitada.

    Quem lê diz para onde vão o lote cheio (``gravar_lote``) e as rejeitadas (``rejeitar``),
    e quando o conversor nativo pode seguir (``nativo_agora``)."""

    def __init__(self, fonte: Fonte, ident: int, lote: int, avisos: Any) -> None:
        self.fonte, self.ident, self.lote, self.avisos = fonte, ident, lote, avisos
        self.nome = fonte.nome
        self.converter: Callable[[List[str], int, list], tuple] = _CONVERSORES[fonte.tipo]
        self.esperados = _CAMPOS[fonte.tipo]
        self.aspas = 2 * self.esperados
        self.nativo = _NATIVOS.get(fonte.tipo) is self.converter
        self.pendentes: List[tuple] = []
        self.ruins: list = []
        self.linha = 0
        self.inicio = time.monotonic()

    def ler(self, fluxo: _Fluxo) -> None:
        """Lê a origem até o fim, mandando cada lote cheio adiante."""
        while True:
            # Linhas comuns, o resto do bloco de uma vez, pelo conversor nativo; a
            # primeira fora do caminho comum segue abaixo, uma a uma.
            if self.nativo_agora():
                n = _registro.linhas(fluxo.bloco, fluxo.pos, self.lote - len(self.pendentes), self.fonte.tipo,
                                     self.ident, _TABELA_BYTES, self.pendentes)
                if n:
                    fluxo.pos += n
                    self.linha += n
                    if len(self.pendentes) >= self.lote:
                        self.gravar_lote()
                    continue
            texto = next(fluxo, None)
            if texto is None:
                break
            self.linha += 1
            self.ler_linha(texto, fluxo)

    def ler_linha(self, texto: Any, fluxo: _Fluxo) -> None:
        """Uma linha fora do caminho nativo: convertida para o lote, ou rejeitada."""
        inicio_registro = self.linha
        campos = _campos_comuns(texto, self.esperados, self.aspas)
        if campos is None:
            if type(texto) is not str:
                self.rejeitar(self.linha, texto.motivo, texto.texto)
                return
            if texto[-1:] == "\r":
                texto = texto[:-1]
            if not texto:
                return
            campos, extras, motivo = _analisar(texto, fluxo, self.esperados)
            if campos is None:
                self.rejeitar(self.linha, motivo, texto[:TEXTO_MAX])
                if extras:
                    fluxo.devolver(extras)
                return
            self.linha += len(extras)
        try:
            self.pendentes.append(self.converter(campos, self.ident, self.ruins))
        except ValueError as exc:
            self.rejeitar(inicio_registro, str(exc), texto[:TEXTO_MAX])
            self.ruins.clear()
            return
        if self.ruins:
            self.avisos.anotar(inicio_registro, self.ruins)
        self.depois_do_registro()

    def recusar_se_nao_for_do_formato(self, final: bool, feitos: int, rejeitadas: int,
                                      primeira: Optional[tuple]) -> None:
        """Recusa o arquivo em que mais da metade das linhas lidas foi rejeitada."""
        total = feitos + len(self.pendentes) + rejeitadas
        if (final or total >= _AVALIAR_APOS) and rejeitadas and rejeitadas * 2 > total:
            detalhe = f" (linha {primeira[1]}: {primeira[2]})" if primeira else ""
            raise ArquivoRecusado(
                self.nome, f"não parece um arquivo de {self.fonte.tipo} da Receita: "
                           f"{_milhar(rejeitadas)} de {_milhar(total)} linhas rejeitadas{detalhe}")

    def nativo_agora(self) -> bool:
        raise NotImplementedError

    def depois_do_registro(self) -> None:
        raise NotImplementedError

    def rejeitar(self, linha: int, motivo: str, texto: str) -> None:
        raise NotImplementedError

    def gravar_lote(self) -> None:
        raise NotImplementedError


class _ImportacaoFonte(_LeituraFonte):
    """A importação de uma origem na montagem SQLite (retomando, se já começada): as
    rejeitadas vão com o lote, e o progresso é gravado a cada lote na linha de
    ``importacao``."""

    def __init__(self, conn: sqlite3.Connection, fonte: Fonte, lote: int, progresso: _Progresso) -> None:
        ident, feitos, linha_feita, rejeitadas_antes, codificacao, _ = _estado(conn, fonte)
        super().__init__(fonte, ident, lote, _Avisos(conn, ident, fonte.nome))
        self.conn, self.progresso = conn, progresso
        self.feitos, self.linha_feita, self.codificacao = feitos, linha_feita, codificacao
        self.insert = _INSERTS[fonte.tipo]
        self.dominio = fonte.tipo in _DOMINIOS
        self.rejeitos: List[tuple] = []
        self.linha = linha_feita
        self.gravados = 0
        self.n_rejeitadas = rejeitadas_antes
        self.leitor: Optional[_Leitor] = None

    def importar(self) -> _Arquivo:
        if self.linha_feita:
            self.progresso(f"{self.nome}: retomando após {_milhar(self.feitos)} registros "
                           f"(linha {_milhar(self.linha_feita)})")
        if self.fonte.membro == "?":
            raise ArquivoRecusado(self.nome, "arquivo .zip ilegível")
        conn = self.conn
        try:
            with self.fonte.abrir() as bruto:
                self.leitor = _Leitor(bruto, self.nome, self.codificacao, self.linha_feita)
                if self.dominio:
                    conn.execute("BEGIN")
                self.ler(_Fluxo(self.leitor))
                self.recusar(True)
                self.gravar(True)
                self.gravados += len(self.pendentes)
        except ArquivoRecusado:
            _desfazer(conn, self.fonte, self.ident)
            raise
        except (zipfile.BadZipFile, zlib.error, EOFError) as exc:  # .zip corrompido ou truncado
            _desfazer(conn, self.fonte, self.ident)
            raise ArquivoRecusado(self.nome, f"arquivo corrompido perto da linha {self.linha + 1}: {exc}") from None
        except BaseException:
            # Interrupção ou erro de E/S: o lote corrente é desfeito, os anteriores ficam
            # (com o progresso gravado), e a próxima execução retoma daqui.
            if conn.in_transaction:
                conn.execute("ROLLBACK")
            raise
        dt = max(time.monotonic() - self.inicio, 1e-9)
        extra = f", {_milhar(self.n_rejeitadas)} linhas rejeitadas" if self.n_rejeitadas else ""
        self.progresso(f"{self.nome}: concluído, {_milhar(self.feitos + self.gravados)} registros "
                       f"({_milhar(int(self.gravados / dt))}/s){extra}")
        return _Arquivo(gravados=self.gravados, rejeitadas=self.n_rejeitadas, avisos=self.avisos)

    def nativo_agora(self) -> bool:
        return self.nativo and len(self.rejeitos) < _AVALIAR_APOS

    def depois_do_registro(self) -> None:
        if len(self.pendentes) >= self.lote:
            self.gravar_lote()
        elif len(self.rejeitos) >= _AVALIAR_APOS:
            self.recusar(False)

    def rejeitar(self, linha: int, motivo: str, texto: str) -> None:
        self.rejeitos.append((self.ident, linha, motivo, texto))
        self.n_rejeitadas += 1

    def recusar(self, final: bool) -> None:
        self.recusar_se_nao_for_do_formato(final, self.feitos + self.gravados, self.n_rejeitadas,
                                           self.rejeitos[0] if self.rejeitos else None)

    def gravar(self, concluir: bool) -> None:
        conn = self.conn
        if not self.dominio:
            conn.execute("BEGIN")
        if self.pendentes:
            conn.executemany(self.insert, self.pendentes)
        if self.rejeitos:
            conn.executemany("INSERT INTO rejeitadas VALUES (?, ?, ?, ?)", self.rejeitos)
        self.avisos.gravar(conn)
        assert self.leitor is not None
        conn.execute("UPDATE importacao SET registros = ?, linha = ?, rejeitadas = ?, codificacao = ?,"
                     " concluida = ? WHERE id = ?",
                     (self.feitos + self.gravados + len(self.pendentes), self.linha, self.n_rejeitadas,
                      self.leitor.codificacao, 1 if concluir else 0, self.ident))
        if not self.dominio or concluir:
            conn.execute("COMMIT")

    def gravar_lote(self) -> None:
        self.recusar(False)
        self.gravar(False)
        self.gravados += len(self.pendentes)
        self.pendentes = []
        self.rejeitos = []
        taxa = self.gravados / max(time.monotonic() - self.inicio, 1e-9)
        self.progresso(f"{self.nome}: {_milhar(self.feitos + self.gravados)} registros ({_milhar(int(taxa))}/s)",
                       False)


def _importar_fonte(conn: sqlite3.Connection, fonte: Fonte, lote: int, progresso: _Progresso) -> _Arquivo:
    """Importa uma origem (retomando, se já começada)."""
    return _ImportacaoFonte(conn, fonte, lote, progresso).importar()


# --- Base: trava, publicação ao lado, troca -------------------------------------------


class _Trava:
    """Trava exclusiva de ``<base>.lock`` (flock): uma importação por base.

    A base é o arquivo de verdade (um link simbólico, resolvido): importações pelo link e
    pelo alvo disputam a mesma trava. O arquivo da trava é apagado na saída, ainda com a
    trava na mão; quem abriu o arquivo antes disso e só depois conseguiu a trava tem um
    arquivo que já não está no caminho, e tenta de novo com o novo.
    """

    def __init__(self, db_path: Path) -> None:
        db_path = Path(os.path.realpath(db_path))
        self.caminho = db_path.with_name(db_path.name + ".lock")
        self.fd: Optional[int] = None

    def __enter__(self) -> "_Trava":
        while True:
            fd = os.open(self.caminho, os.O_RDWR | os.O_CREAT, 0o644)
            if fcntl is None:
                break
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                os.close(fd)
                raise ImportacaoEmAndamento(f"outra importação já está em andamento na base {self.caminho.parent / self.caminho.stem}") from None
            try:
                no_caminho = os.stat(self.caminho)
            except FileNotFoundError:
                no_caminho = None
            aberto = os.fstat(fd)
            if no_caminho is not None and (no_caminho.st_dev, no_caminho.st_ino) == (aberto.st_dev, aberto.st_ino):
                break
            os.close(fd)  # apagado por quem acabou de soltar a trava: o arquivo novo vale
        self.fd = fd
        return self

    def __exit__(self, *exc: object) -> None:
        if self.fd is not None:
            if fcntl is not None:
                try:
                    os.unlink(self.caminho)
                except OSError:
                    pass
            os.close(self.fd)  # solta a trava
            self.fd = None

    # A trava guarda, enquanto a montagem está aberta, a identificação do boot do sistema.
    # Sobrando de uma execução anterior do mesmo boot, o processo morreu e o diário desfaz
    # o lote pela metade; de outro boot, o sistema caiu com gravações ainda não sincronizadas
    # e a montagem não é confiável.

    def marcar(self) -> None:
        assert self.fd is not None
        os.ftruncate(self.fd, 0)
        os.pwrite(self.fd, ("montando " + _boot()).encode("ascii"), 0)
        os.fsync(self.fd)

    def desmarcar(self) -> None:
        assert self.fd is not None
        os.ftruncate(self.fd, 0)

    def montagem_perdida(self) -> bool:
        """A montagem ficou aberta quando o sistema caiu (ou isso não pode ser descartado)."""
        assert self.fd is not None
        marca = os.pread(self.fd, 200, 0).decode("ascii", "replace")
        if not marca.startswith("montando "):
            return False
        boot = _boot()
        return not boot or marca[len("montando "):] != boot


def _boot() -> str:
    """Identificação do boot corrente ("" se o sistema não a dá)."""
    try:
        with open("/proc/sys/kernel/random/boot_id", "rb") as fh:
            return fh.read(64).decode("ascii", "replace").strip()
    except OSError:
        return ""


def _ler_meta(caminho: Path, montagem: bool = False) -> Optional[Dict[str, str]]:
    """A meta de uma base do cadastro; None se o arquivo não é uma (ou não pode ser lido).

    A montagem é aberta para escrita: o diário de um lote interrompido é desfeito ao abrir.
    """
    try:
        with open(caminho, "rb") as fh:
            if fh.read(16) != b"SQLite format 3\x00":
                return None
        uri = caminho.resolve().as_uri() + ("?mode=rw" if montagem else "?mode=ro")
        conn = sqlite3.connect(uri, uri=True)
        try:
            return {str(k): str(v) for k, v in conn.execute("SELECT chave, valor FROM meta")}
        finally:
            conn.close()
    except (OSError, sqlite3.Error):
        return None


def _origens(caminho: Path) -> Dict[str, bool]:
    uri = caminho.resolve().as_uri() + "?mode=ro"
    conn = sqlite3.connect(uri, uri=True)
    try:
        return {o: bool(c) for o, c in conn.execute("SELECT origem, concluida FROM importacao")}
    finally:
        conn.close()


def _confirmar_data(caminho: Path, de_onde: str) -> None:
    """Grava na base em uso de onde veio a data da publicação (só a meta muda)."""
    conn = sqlite3.connect(str(caminho), timeout=10.0, isolation_level=None)
    try:
        with conn:
            conn.execute("BEGIN IMMEDIATE")
            conn.executemany("INSERT OR REPLACE INTO meta VALUES (?, ?)",
                             [("data_referencia_origem", de_onde), ("data_referencia_confirmada", "1")])
    finally:
        conn.close()


def _apagar_base(caminho: Path) -> None:
    for sufixo in ("", "-wal", "-shm", "-journal"):
        try:
            os.unlink(str(caminho) + sufixo)
        except FileNotFoundError:
            pass


def _sincronizar_pasta(pasta: Path) -> None:
    try:
        fd = os.open(pasta, os.O_RDONLY)
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError:
        pass
    finally:
        os.close(fd)


def _contar_invalidos(resultado: ResultadoImportacao, avisos: _Avisos) -> None:
    for campo, (qtd, amostras) in avisos.campos.items():
        total, lista = resultado.campos_invalidos.get(campo, (0, []))
        lista = lista + [a for a in amostras if len(lista) < _AMOSTRAS][: _AMOSTRAS - len(lista)]
        resultado.campos_invalidos[campo] = (total + qtd, lista)


def _data_e_origem(fontes: List[Fonte], data_referencia: Optional[str]) -> Tuple[str, str]:
    """A data da publicação (AAAA-MM-DD) e de onde ela veio: informada, ou dos arquivos."""
    if data_referencia is None:
        return data_da_publicacao(fontes)
    try:
        data = _dt.date.fromisoformat(data_referencia).isoformat()
    except (TypeError, ValueError):
        raise ValueError(f"data da publicação inválida: {data_referencia!r} (use AAAA-MM-DD)") from None
    return data, ORIGEM_INFORMADA


def _meta_da_base(db_path: Path) -> Optional[Dict[str, str]]:
    """A meta da base em uso (None se ainda não existe); uma base que não é do cadastro
    nunca é substituída."""
    if not db_path.exists():
        return None
    meta = _ler_meta(db_path)
    if meta is None or "esquema" not in meta:
        raise ValueError(f"{db_path} existe e não é uma base do cadastro; não será substituído")
    return meta


def _mesma_publicacao(meta: Optional[Dict[str, str]], data: str) -> bool:
    return (meta is not None and meta.get("esquema") == ESQUEMA_VERSAO
            and meta.get("data_referencia") == data and meta.get("completa") == "1")


def _ja_publicada(db_path: Path, fontes: List[Fonte], meta: Dict[str, str], data: str, de_onde: str,
                  resultado: ResultadoImportacao, avisar: _Progresso) -> bool:
    """A base já tem esta publicação, completa, com estes arquivos: nada a fazer (a não
    ser gravar que a data agora está confirmada)."""
    origens = _origens(db_path)
    if not all(origens.get(f.origem) for f in fontes):
        return False
    for f in fontes:
        resultado.pulados.append(f.nome)
        avisar(f"{f.nome}: já importado, pulando")
    resultado.completa = resultado.trocada = True
    if meta.get("data_referencia_origem") != de_onde and de_onde in ORIGENS_CONFIRMADAS:
        try:
            _confirmar_data(db_path, de_onde)  # a mesma data, agora confirmada
        except sqlite3.Error as exc:  # a publicação está em uso do mesmo jeito
            avisar(f"aviso: a origem da data não pôde ser gravada em {db_path}: {exc}")
    avisar(f"A base já tem a publicação de {data}: {db_path}")
    return True


def _preparar_montagem(lado: Path, db_path: Path, trava: _Trava, fontes: List[Fonte], data: str,
                       mesma: bool, avisar: _Progresso) -> None:
    """Deixa em ``lado`` a montagem a continuar: a de uma execução anterior desta
    publicação, uma cópia da base (mesma publicação, arquivos a mais), ou nenhuma."""
    if lado.exists() and trava.montagem_perdida():
        avisar(f"{lado}: montagem aberta numa queda do sistema; recomeçando")
        _apagar_base(lado)
    meta_lado = _ler_meta(lado, montagem=True) if lado.exists() else None
    if lado.exists() and (meta_lado is None or meta_lado.get("esquema") != ESQUEMA_VERSAO
                          or meta_lado.get("data_referencia") != data):
        _apagar_base(lado)  # montagem de outra publicação, ou ilegível: recomeça
    if not lado.exists() and mesma and set(_origens(db_path)) <= {f.origem for f in fontes}:
        shutil.copyfile(db_path, lado)  # mesma publicação, arquivos a mais: continua dela


def _tirar_ausentes(conn: sqlite3.Connection, pasta: Path, fontes: List[Fonte], avisar: _Progresso) -> None:
    """Arquivos de uma execução anterior que não estão mais na pasta (trocados por outro
    conteúdo, por exemplo): as linhas deles saem da montagem."""
    atuais = {f.origem for f in fontes}
    for ident, origem, nome, tipo in conn.execute("SELECT id, origem, nome, tipo FROM importacao").fetchall():
        if origem not in atuais:
            avisar(f"{nome}: não está mais na pasta (ou mudou); tirando as linhas dele da montagem")
            _desfazer(conn, Fonte(tipo, pasta, None, nome, origem), ident)


def _gravar_data(conn: sqlite3.Connection, data: str, de_onde: str) -> None:
    conn.execute("INSERT OR REPLACE INTO meta VALUES ('data_referencia', ?)", (data,))
    conn.execute("INSERT OR REPLACE INTO meta VALUES ('data_referencia_origem', ?)", (de_onde,))
    conn.execute("INSERT OR REPLACE INTO meta VALUES ('data_referencia_confirmada', ?)",
                 ("1" if de_onde in ORIGENS_CONFIRMADAS else "0",))
    conn.execute("INSERT OR REPLACE INTO meta VALUES ('completa', '0')")


def _importar_fontes(conn: sqlite3.Connection, fontes: List[Fonte], lote: int,
                     resultado: ResultadoImportacao, avisar: _Progresso) -> None:
    """Importa cada origem ainda não concluída; um arquivo recusado não para os outros."""
    for fonte in fontes:
        _, _, _, rejeitadas, _, concluida = _estado(conn, fonte)
        if concluida:
            resultado.pulados.append(fonte.nome)
            resultado.rejeitadas += rejeitadas
            ident = _estado(conn, fonte)[0]
            _contar_invalidos(resultado, _Avisos(conn, ident, fonte.nome))
            avisar(f"{fonte.nome}: já importado, pulando")
            continue
        try:
            arq = _importar_fonte(conn, fonte, lote, avisar)
        except ArquivoRecusado as exc:
            resultado.recusados.append(exc)
            avisar(f"ERRO: {exc}; arquivo recusado")
            continue
        resultado.registros += arq.gravados
        resultado.rejeitadas += arq.rejeitadas
        if arq.avisos is not None:
            _contar_invalidos(resultado, arq.avisos)
        resultado.importados.append(fonte.nome)


def _concluir_montagem(conn: sqlite3.Connection, fontes: List[Fonte], db_path: Path, data: str,
                       resultado: ResultadoImportacao, avisar: _Progresso) -> bool:
    """Fecha a montagem: completa, com os índices, pronta para a troca (True), ou marcada
    incompleta com os motivos, e a base em uso fica (False)."""
    por_tipo, falta = _partes(fontes)
    motivos = [f"{len(resultado.recusados)} arquivo(s) recusado(s)"] if resultado.recusados else []
    if falta:
        motivos.append(falta)
    for tabela in TABELAS:  # nomes fixos
        if not motivos and conn.execute(f"SELECT 1 FROM {tabela} LIMIT 1").fetchone() is None:
            motivos.append(f"a tabela {tabela} ficou vazia")
    conn.execute("INSERT OR REPLACE INTO meta VALUES ('partes', ?)", (json.dumps(por_tipo, ensure_ascii=False),))
    if motivos:
        resultado.incompleta = "; ".join(motivos)
        conn.execute("INSERT OR REPLACE INTO meta VALUES ('incompleta', ?)", (resultado.incompleta,))
        avisar(f"Publicação de {data} incompleta ({resultado.incompleta}); a base {db_path} não foi trocada")
        return False
    avisar("Criando índices...")
    # As ordenações dos índices: blocos do tamanho do cache (16 MiB), ordenados e
    # fundidos também pelos outros núcleos, cada um com o seu bloco.
    conn.execute(f"PRAGMA threads={_NUCLEOS}")
    criar_indices(conn)
    conn.execute("DELETE FROM meta WHERE chave = 'incompleta'")
    conn.execute("INSERT OR REPLACE INTO meta VALUES ('completa', '1')")
    # Base final num arquivo só (sem diário), pronta para abrir somente leitura.
    conn.execute("PRAGMA journal_mode=DELETE")
    return True


def _montar(lado: Path, pasta: Path, db_path: Path, fontes: List[Fonte], data: str, de_onde: str,
            lote: int, trava: _Trava, resultado: ResultadoImportacao, avisar: _Progresso) -> bool:
    """Importa a publicação na montagem ``lado``; True quando ela ficou completa."""
    trava.marcar()
    conn = _abrir_base(lado)
    trocar = False
    # Nenhum ciclo entre as tuplas dos lotes: a coleta cíclica só gastaria tempo.
    coletor = gc.isenabled()
    gc.disable()
    try:
        _tirar_ausentes(conn, pasta, fontes, avisar)
        _gravar_data(conn, data, de_onde)
        inicio = time.monotonic()
        _importar_fontes(conn, fontes, lote, resultado, avisar)
        trocar = _concluir_montagem(conn, fontes, db_path, data, resultado, avisar)
        dt = time.monotonic() - inicio
        avisar(f"Concluído: {_milhar(resultado.registros)} registros em {dt:.1f} s")
    finally:
        if coletor:
            gc.enable()
        _fechar_montagem(conn, lado)
        trava.desmarcar()
    return trocar


def _fechar_montagem(conn: sqlite3.Connection, lado: Path) -> None:
    limpa = not conn.in_transaction
    conn.close()
    if not limpa:
        # Um lote ficou pela metade (o desfazer falhou): o diário e a montagem vão
        # ao disco antes que a marca saia com o arquivo da trava.
        for sufixo in ("", "-journal"):
            with contextlib.suppress(OSError):
                fd = os.open(str(lado) + sufixo, os.O_RDONLY)
                try:
                    os.fsync(fd)
                finally:
                    os.close(fd)


def _publicar(lado: Path, db_path: Path) -> None:
    """A montagem completa toma o lugar da base."""
    fd = os.open(lado, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)
    os.replace(lado, db_path)  # atômico: quem abre a base vê a publicação velha ou a nova
    _sincronizar_pasta(db_path.parent)


def importar(pasta: "str | Path", db_path: "str | Path", *, lote: int = LOTE_PADRAO,
             data_referencia: Optional[str] = None,
             progresso: Optional[TextIO] = None, silencioso: bool = False) -> ResultadoImportacao:
    """Importa a publicação encontrada em ``pasta`` para a base ``db_path``.

    A publicação é montada em ``<db_path>.importando`` e substitui a base só quando
    completa; uma base com outra publicação nunca recebe linhas da nova.

    Args:
        pasta: pasta com os arquivos (soltos ou em .zip).
        db_path: arquivo SQLite de destino.
        lote: registros por transação.
        data_referencia: data da publicação (AAAA-MM-DD); padrão: dos nomes dos arquivos da
            Receita (``.D60613.``), senão a modificação mais recente dos arquivos.
        progresso: onde escrever o progresso (padrão: ``sys.stderr`` no momento da chamada).
        silencioso: não escreve progresso nenhum.

    Returns:
        O resumo: arquivos importados, pulados, recusados, linhas rejeitadas, campos
        gravados como NULL, a data da publicação e se a base foi trocada.

    Raises:
        FileNotFoundError: a pasta não existe.
        ValueError: ``lote`` ou ``data_referencia`` inválidos, arquivos de duas publicações,
            ou ``db_path`` existe e não é uma base do cadastro (não é substituído).
        ImportacaoEmAndamento: outra importação trabalha na mesma base.
        OSError, sqlite3.Error: pasta sem permissão de escrita, disco cheio...; a montagem
            parcial fica para a próxima execução retomar.
    """
    pasta = Path(pasta)
    if not pasta.is_dir():
        raise FileNotFoundError(f"Pasta não encontrada: {pasta}")
    if lote < 1:
        raise ValueError("lote deve ser >= 1")
    # Um link simbólico é resolvido uma vez: a publicação substitui o arquivo para onde ele
    # aponta (quem lê pelo link ou pelo alvo vê a mesma base) e a trava é a desse arquivo.
    db_path = Path(os.path.realpath(db_path))
    avisar = _Progresso(None if silencioso else (progresso or sys.stderr))
    resultado = ResultadoImportacao()
    fontes = encontrar_arquivos(pasta)
    if not fontes:
        resultado.incompleta = f"nenhum arquivo do cadastro em {pasta}"
        return resultado
    data, de_onde = _data_e_origem(fontes, data_referencia)
    resultado.data_referencia = data
    resultado.data_origem = de_onde
    if de_onde == ORIGEM_ARQUIVOS:
        avisar(aviso_data_nao_confirmada(data))
    meta_atual = _meta_da_base(db_path)
    db_path.parent.mkdir(parents=True, exist_ok=True)
    lado = db_path.with_name(db_path.name + ".importando")
    with _Trava(db_path) as trava:
        mesma = _mesma_publicacao(meta_atual, data)
        if mesma and _ja_publicada(db_path, fontes, meta_atual, data, de_onde, resultado, avisar):
            return resultado
        _preparar_montagem(lado, db_path, trava, fontes, data, mesma, avisar)
        if _montar(lado, pasta, db_path, fontes, data, de_onde, lote, trava, resultado, avisar):
            _publicar(lado, db_path)
            resultado.completa = resultado.trocada = True
            avisar(f"Base: {db_path} (publicação de {data})")
    return resultado
