"""Gera uma publicação do cadastro CNPJ no formato dos dados abertos da Receita, para os benches.

    python bench/gerar_publicacao.py PASTA N [--zips] [--partes 10] [--mesmo-nome 100000]
                                     [--sem-malformadas] [--seed 7]

N estabelecimentos, N empresas e 0,4·N sócios (1 a 5 milhões de linhas é o tamanho dos
benches), em Latin-1, ";" e aspas, sem cabeçalho, com os nomes reais dos membros
(``K3241.K03200Y0.D60613.ESTABELE``...). Com ``--zips``, o arranjo da publicação: as
tabelas grandes em partes (``Empresas0.zip`` ... ``Empresas9.zip``, um membro cada,
``K03200Y0`` a ``K03200Y9``) e as tabelas de domínio em ``Municipios.zip``,
``Naturezas.zip``, ``Qualificacoes.zip`` (mais ``Cnaes.zip``, ``Motivos.zip`` e
``Paises.zip``, que o importador ignora); sem, um arquivo solto por tabela.

As peculiaridades dos arquivos reais aparecem espalhadas (0,4 % das linhas): datas de 7
dígitos, ";" dentro de um campo entre aspas, barra antes da aspa final e (a não ser com
``--sem-malformadas``, para que o ``\\copy`` do PostgreSQL carregue os mesmos arquivos)
linhas com colunas a menos. As situações seguem a proporção do cadastro (cerca de metade
BAIXADA). ``--mesmo-nome K``: as K primeiras empresas têm a mesma razão social
(``NOME_COMUM``), para medir a busca por um nome muito repetido.
"""
from __future__ import annotations

import argparse
import io
import json
import random
import sys
import time
import zipfile
from pathlib import Path

from sorvane.contract.countries.br import cnpj as _cnpj

DATA = "D60613"
NOME_COMUM = "COMERCIO DE ALIMENTOS BOA VISTA LTDA"

_PALAVRAS = ["ALFA", "BETA", "GAMA", "COMÉRCIO", "SERVIÇOS", "CONSTRUÇÕES", "TECNOLOGIA", "PADARIA",
             "SÃO", "JOÃO", "MARIA", "INDÚSTRIA", "LOGÍSTICA", "TRANSPORTES", "AGRÍCOLA", "NORDESTE"]
_FORMAS = ["LTDA", "S.A.", "EIRELI", "LTDA - ME", ""]
_PESOS1 = [5, 4, 3, 2, 9, 8, 7, 6, 5, 4, 3, 2]
_PESOS2 = [6] + _PESOS1
# (código, peso): ATIVA, BAIXADA, INAPTA, SUSPENSA, NULA, como no cadastro.
_SITUACOES = ["02"] * 45 + ["08"] * 47 + ["04"] * 6 + ["03"] + ["01"]

# tipo: (nome do .zip sem a parte, sufixo do membro)
_GRANDES = {"empresas": ("Empresas", "EMPRECSV"), "estabelecimentos": ("Estabelecimentos", "ESTABELE"),
            "socios": ("Socios", "SOCIOCSV")}
_DOMINIOS = {
    "Municipios": ("MUNICCSV", '"7107";"SAO PAULO"\n"6001";"RIO DE JANEIRO"\n"9701";"BRASILIA"\n'),
    "Qualificacoes": ("QUALSCSV", '"49";"Sócio-Administrador"\n"22";"Sócio"\n"05";"Administrador"\n'),
    "Naturezas": ("NATJUCSV", '"2062";"Sociedade Empresária Limitada"\n"2135";"Empresário (Individual)"\n'),
    "Cnaes": ("CNAECSV", '"6201501";"Desenvolvimento de programas de computador sob encomenda"\n'),
    "Motivos": ("MOTICSV", '"00";"SEM MOTIVO"\n"01";"EXTINCAO POR ENCERRAMENTO LIQUIDACAO VOLUNTARIA"\n'),
    "Paises": ("PAISCSV", '"105";"BRASIL"\n'),
}


def _dv(base: str) -> str:
    """Os dois dígitos verificadores de um CNPJ de 12 dígitos, pela regra nativa."""
    a = str(_cnpj._calcular_digito_cnpj(base, _PESOS1))
    return a + str(_cnpj._calcular_digito_cnpj(base + a, _PESOS2))


class _Saida:
    """O texto de uma tabela grande: um arquivo solto, ou ``partes`` membros de .zip em sequência."""

    def __init__(self, pasta: Path, tipo: str, zips: bool, partes: int, linhas: int) -> None:
        self.pasta, self.tipo, self.zips, self.partes = pasta, tipo, zips, partes
        self.por_parte = max(1, -(-linhas // partes))
        self.parte, self.escritas = -1, 0
        self.zf = self.fh = None
        self._abrir()

    def _abrir(self) -> None:
        self.fechar()
        self.parte += 1
        nome_zip, sufixo = _GRANDES[self.tipo]
        membro = f"K3241.K03200Y{self.parte}.{DATA}.{sufixo}"
        if self.zips:
            self.zf = zipfile.ZipFile(self.pasta / f"{nome_zip}{self.parte}.zip", "w", zipfile.ZIP_DEFLATED,
                                      compresslevel=1)
            bruto = self.zf.open(membro, "w", force_zip64=True)
        else:
            bruto = open(self.pasta / f"K3241.K03200Y0.{DATA}.{sufixo}", "wb")
        self.fh = io.TextIOWrapper(bruto, encoding="latin-1", newline="")

    def escrever(self, linhas: list) -> None:
        if self.zips and self.escritas >= self.por_parte * (self.parte + 1) and self.parte + 1 < self.partes:
            self._abrir()
        self.fh.write("".join(linhas))
        self.escritas += len(linhas)

    def fechar(self) -> None:
        if self.fh is not None:
            self.fh.close()
            self.fh = None
        if self.zf is not None:
            self.zf.close()
            self.zf = None


def gerar(pasta: Path, n: int, *, seed: int = 7, zips: bool = False, partes: int = 10, mesmo_nome: int = 0,
          malformadas: bool = True) -> dict:
    """Escreve a publicação; devolve amostras (CNPJs e nomes sorteados) e contagens."""
    rnd = random.Random(seed)
    pasta = Path(pasta)
    pasta.mkdir(parents=True, exist_ok=True)
    amostra_cnpj, amostra_nome = [], []
    peculiares = 0
    for nome, (sufixo, texto) in _DOMINIOS.items():
        membro = f"F.K03200$Z.{DATA}.{sufixo}"
        if zips:
            with zipfile.ZipFile(pasta / f"{nome}.zip", "w", zipfile.ZIP_DEFLATED) as zf:
                zf.writestr(membro, texto.encode("latin-1"))
        elif nome in ("Municipios", "Qualificacoes", "Naturezas"):
            (pasta / membro).write_bytes(texto.encode("latin-1"))
    n_socios = (2 * n + 4) // 5
    fe = _Saida(pasta, "empresas", zips, partes, n)
    fs = _Saida(pasta, "estabelecimentos", zips, partes, n)
    fq = _Saida(pasta, "socios", zips, partes, n_socios)
    try:
        be, bs, bq = [], [], []
        for i in range(n):
            basico = f"{(i * 7919 + 10_000_000) % 100_000_000:08d}"  # espalhado, sem repetir
            if i < mesmo_nome:
                nome = NOME_COMUM
            else:
                nome = " ".join(rnd.sample(_PALAVRAS, 3)) + f" {i}" + (" " + rnd.choice(_FORMAS)).rstrip()
            q = rnd.random()
            data_ini, compl, fantasia = "20150310", "SALA 4", "FANTASIA"
            if q < 0.004:  # as peculiaridades dos arquivos reais
                peculiares += 1
                k = i % 4
                if k == 0:
                    data_ini = "4100813"
                elif k == 1:
                    compl = "EDIF HORTO SAO RAFAEL;BLOCO 2;ANDAR 805"
                elif k == 2:
                    fantasia = "POLI BRILHO\\"
                elif malformadas:
                    bs.append(f'"{basico}";"0009";"00";"1"\n')  # colunas a menos: rejeitada
            be.append(f'"{basico}";"{nome}";"2062";"49";"{rnd.randint(1000, 10**7)},00";"0{rnd.choice("135")}";""\n')
            ordem = "0001"
            base12 = basico + ordem
            dv = _dv(base12)
            situacao = _SITUACOES[i % len(_SITUACOES)] if i >= mesmo_nome else ("02" if i % 7 == 3 else "08")
            bs.append(f'"{basico}";"{ordem}";"{dv}";"1";"{fantasia}";"{situacao}";"20150310";"00";"";"";'
                      f'"{data_ini}";"6201501";"6204000,6209100";"RUA";"DAS FLORES";"{i % 999}";"{compl}";'
                      f'"CENTRO";"01001000";"SP";"7107";"11";"32145678";"";"";"";"";"contato@exemplo.example";"";""\n')
            if i % 5 < 2:
                data = "0" if i % 97 == 0 else "20150310"
                bq.append(f'"{basico}";"2";"FULANO DE TAL {i}";"***123456**";"49";"{data}";"";"***000000**";'
                          f'"";"00";"4"\n')
            if rnd.random() < 0.0005:
                amostra_cnpj.append(base12 + dv)
                amostra_nome.append(nome)
            if len(be) >= 10_000:
                fe.escrever(be), fs.escrever(bs), fq.escrever(bq)
                be, bs, bq = [], [], []
        fe.escrever(be), fs.escrever(bs), fq.escrever(bq)
    finally:
        fe.fechar(), fs.fechar(), fq.fechar()
    return {"cnpjs": amostra_cnpj, "nomes": amostra_nome, "peculiares": peculiares,
            "mesmo_nome": mesmo_nome, "nome_comum": NOME_COMUM if mesmo_nome else None}


def dados(pasta: Path, n: int, **opcoes) -> dict:
    """A publicação em ``pasta``: reaproveitada se gerada antes com o mesmo N e as mesmas opções."""
    import shutil

    marca = pasta / "bench.json"
    pedido = {"n": n, **opcoes}
    if marca.exists():
        info = json.loads(marca.read_text())
        if all(info.get(k) == v for k, v in pedido.items()):
            print(f"publicação reaproveitada de {pasta}")
            return info
        shutil.rmtree(pasta)
    t0 = time.perf_counter()
    info = gerar(pasta, n, **opcoes)
    info.update(pedido)
    marca.write_text(json.dumps(info))
    print(f"publicação gerada em {time.perf_counter() - t0:.0f} s")
    return info


def main(argv: list) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("pasta", type=Path)
    ap.add_argument("n", type=int, help="estabelecimentos (e empresas); sócios: 0,4·N")
    ap.add_argument("--zips", action="store_true", help="o arranjo da publicação (partes em .zip)")
    ap.add_argument("--partes", type=int, default=10)
    ap.add_argument("--mesmo-nome", type=int, default=0, help="empresas com a mesma razão social")
    ap.add_argument("--sem-malformadas", action="store_true", help="sem linhas com colunas a menos")
    ap.add_argument("--seed", type=int, default=7)
    a = ap.parse_args(argv[1:])
    dados(a.pasta, a.n, seed=a.seed, zips=a.zips, partes=a.partes, mesmo_nome=a.mesmo_nome,
          malformadas=not a.sem_malformadas)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
