"""Cadastro CNPJ embutido: importação no formato real contra o ``.import`` do shell sqlite3.

    python bench/bench_registry.py [ESTABELECIMENTOS]   # padrão: 1.000.000 (o tamanho real do teste: 5000000)

Gera, numa pasta temporária, uma publicação no formato dos dados abertos da Receita
(Latin-1, ";", aspas, sem cabeçalho, nomes reais ``K3241.K03200Y0.D60613.ESTABELE`` ...):
N estabelecimentos, N empresas e 0,4·N sócios, com as peculiaridades dos arquivos reais
espalhadas (datas "0" e de 7 dígitos, ";" dentro de um campo entre aspas, barra antes da
aspa final, linhas com colunas a menos). Na mesma execução:

- importa com ``sorvane-registro`` num processo filho (tempo, CPU, pico de RSS, tamanho da base);
- importa os mesmos arquivos com o shell ``sqlite3`` (``.import`` em tabelas sem tipos, mais os
  mesmos índices: por CNPJ, CNPJ básico, nome e sócios por CNPJ básico);
- mede a latência de ``lookup`` (p50/p99) e de ``search`` na base importada.

Imprime a razão sorvane/shell (alvo: até 1,3x), a extrapolação para a publicação inteira
(60 M estabelecimentos, 55 M empresas, 25 M sócios; alvo: menos de 15 min) e se a memória
ficou abaixo de 200 MiB.

``CASES`` (para ``bench/run.py``) compara a normalização de nomes do importador (tabela
Latin-1 tirada da dobra nativa) com a chamada nativa por nome.
"""
from __future__ import annotations

import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(Path(__file__).resolve().parent))

from harness import Case  # noqa: E402
from sorvane.contract.countries.br import cnpj as _cnpj  # noqa: E402
from sorvane.contract.countries.br.registry_db import RegistroLocal, _normalizar_latin1, normalizar_nome  # noqa: E402

# --- Caso para bench/run.py ----------------------------------------------------------

_NOMES = [
    "ALFA TECNOLOGIA E SISTEMAS LTDA", "BETA SERVIÇOS DE LIMPEZA S.A.", "CONSTRUTORA SÃO JOÃO LTDA - ME",
    "PADARIA E CONFEITARIA AÇAÍ  EIRELI", "COMÉRCIO DE PEÇAS ÁGUA BRANCA LTDA", "JOSÉ DA CONCEIÇÃO 12345678900",
    "MERCADINHO BOM PREÇO", "INDÚSTRIA TÊXTIL CAPIVARI S/A",
] * 16

CASES = [
    Case(
        name="registry: normalizar razão social (128 nomes Latin-1)",
        native=lambda: [_normalizar_latin1(n) for n in _NOMES],
        baseline=lambda: [normalizar_nome(n) for n in _NOMES],
        target=1.0,
        note="tabela Latin-1 (derivada de keywords.normalizar_texto) contra uma chamada nativa por nome",
    ),
]

# --- Geração dos arquivos ------------------------------------------------------------

DATA = "D60613"
REAL_ESTAB, REAL_EMPRESAS, REAL_SOCIOS = 60_000_000, 55_000_000, 25_000_000

_PALAVRAS = ["ALFA", "BETA", "GAMA", "COMÉRCIO", "SERVIÇOS", "CONSTRUÇÕES", "TECNOLOGIA", "PADARIA",
             "SÃO", "JOÃO", "MARIA", "INDÚSTRIA", "LOGÍSTICA", "TRANSPORTES", "AGRÍCOLA", "NORDESTE"]
_FORMAS = ["LTDA", "S.A.", "EIRELI", "LTDA - ME", ""]


_PESOS1 = [5, 4, 3, 2, 9, 8, 7, 6, 5, 4, 3, 2]
_PESOS2 = [6] + _PESOS1


def _dv(base: str) -> str:
    """Os dois dígitos verificadores de um CNPJ de 12 dígitos, pela regra nativa."""
    a = str(_cnpj._calcular_digito_cnpj(base, _PESOS1))
    return a + str(_cnpj._calcular_digito_cnpj(base + a, _PESOS2))


def gerar(pasta: Path, n: int, seed: int = 7) -> dict:
    """Escreve a publicação (N estabelecimentos e empresas, 0,4·N sócios); devolve amostras e contagens."""
    rnd = random.Random(seed)
    pasta.mkdir(parents=True, exist_ok=True)
    amostra_cnpj, amostra_nome = [], []
    peculiares = 0
    with open(pasta / f"F.K03200$Z.{DATA}.MUNICCSV", "w", encoding="latin-1") as fh:
        fh.write('"7107";"SAO PAULO"\n"6001";"RIO DE JANEIRO"\n')
    with open(pasta / f"F.K03200$Z.{DATA}.QUALSCSV", "w", encoding="latin-1") as fh:
        fh.write('"49";"Sócio-Administrador"\n"22";"Sócio"\n"05";"Administrador"\n')
    with open(pasta / f"F.K03200$Z.{DATA}.NATJUCSV", "w", encoding="latin-1") as fh:
        fh.write('"2062";"Sociedade Empresária Limitada"\n')
    fe = open(pasta / f"K3241.K03200Y0.{DATA}.EMPRECSV", "w", encoding="latin-1", newline="")
    fs = open(pasta / f"K3241.K03200Y0.{DATA}.ESTABELE", "w", encoding="latin-1", newline="")
    fq = open(pasta / f"K3241.K03200Y0.{DATA}.SOCIOCSV", "w", encoding="latin-1", newline="")
    with fe, fs, fq:
        be, bs, bq = [], [], []
        for i in range(n):
            basico = f"{(i * 7919 + 10_000_000) % 100_000_000:08d}"  # espalhado, sem repetir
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
                else:
                    bs.append(f'"{basico}";"0009";"00";"1"\n')  # colunas a menos: rejeitada
            be.append(f'"{basico}";"{nome}";"2062";"49";"{rnd.randint(1000, 10**7)},00";"0{rnd.choice("135")}";""\n')
            ordem = "0001"
            base12 = basico + ordem
            dv = _dv(base12)
            bs.append(f'"{basico}";"{ordem}";"{dv}";"1";"{fantasia}";"02";"20150310";"00";"";"";"{data_ini}";'
                      f'"6201501";"6204000,6209100";"RUA";"DAS FLORES";"{i % 999}";"{compl}";"CENTRO";'
                      f'"01001000";"SP";"7107";"11";"32145678";"";"";"";"";"contato@exemplo.example";"";""\n')
            if i % 5 < 2:
                data = "0" if i % 97 == 0 else "20150310"
                bq.append(f'"{basico}";"2";"FULANO DE TAL {i}";"***123456**";"49";"{data}";"";"***000000**";'
                          f'"";"00";"4"\n')
            if rnd.random() < 0.0005:
                amostra_cnpj.append(base12 + dv)
                amostra_nome.append(nome)
            if len(be) >= 10_000:
                fe.write("".join(be)), fs.write("".join(bs)), fq.write("".join(bq))
                be, bs, bq = [], [], []
        fe.write("".join(be)), fs.write("".join(bs)), fq.write("".join(bq))
    return {"cnpjs": amostra_cnpj, "nomes": amostra_nome, "peculiares": peculiares}


# --- Importações medidas -------------------------------------------------------------

_FILHO = r"""
import json, resource, sys, time
from sorvane.contract.countries.br.registry_import import importar
t0, c0 = time.perf_counter(), time.process_time()
r = importar(sys.argv[1], sys.argv[2], silencioso=True)
dt, cpu = time.perf_counter() - t0, time.process_time() - c0
print(json.dumps({"registros": r.registros, "segundos": dt, "cpu": cpu, "ok": r.ok, "rejeitadas": r.rejeitadas,
                  "invalidos": sum(q for q, _ in r.campos_invalidos.values()),
                  "pico_rss_mib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024}))
"""

_SHELL = """
CREATE TABLE empresas (cnpj_basico, razao_social, natureza, qualificacao, capital_social, porte, ente);
CREATE TABLE estabelecimentos (cnpj_basico, cnpj_ordem, cnpj_dv, matriz_filial, nome_fantasia, situacao,
  data_situacao, motivo, cidade_exterior, pais, data_inicio, cnae, cnaes, tipo_logradouro, logradouro, numero,
  complemento, bairro, cep, uf, municipio, ddd1, telefone1, ddd2, telefone2, ddd_fax, fax, email,
  situacao_especial, data_situacao_especial);
CREATE TABLE socios (cnpj_basico, identificador, nome, cpf_cnpj, qualificacao, data_entrada, pais,
  cpf_representante, nome_representante, qualificacao_representante, faixa_etaria);
CREATE TABLE municipios (codigo, nome);
CREATE TABLE qualificacoes (codigo, descricao);
CREATE TABLE naturezas (codigo, descricao);
PRAGMA journal_mode=OFF;
PRAGMA synchronous=OFF;
.mode csv
.separator ;
.import '{p}/F.K03200$Z.{d}.MUNICCSV' municipios
.import '{p}/F.K03200$Z.{d}.QUALSCSV' qualificacoes
.import '{p}/F.K03200$Z.{d}.NATJUCSV' naturezas
.import '{p}/K3241.K03200Y0.{d}.EMPRECSV' empresas
.import '{p}/K3241.K03200Y0.{d}.ESTABELE' estabelecimentos
.import '{p}/K3241.K03200Y0.{d}.SOCIOCSV' socios
CREATE INDEX ix_estabelecimentos_cnpj ON estabelecimentos(cnpj_basico, cnpj_ordem, cnpj_dv);
CREATE INDEX ix_empresas_basico ON empresas(cnpj_basico);
CREATE INDEX ix_empresas_nome ON empresas(razao_social, cnpj_basico);
CREATE INDEX ix_socios_basico ON socios(cnpj_basico);
"""


def _medir(cmd: list, entrada: str = "") -> dict:
    """Roda ``cmd`` medindo tempo de parede, CPU e pico de RSS do filho (via wait4)."""
    t0 = time.perf_counter()
    proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    out, err = proc.communicate(entrada)
    dt = time.perf_counter() - t0
    if proc.returncode != 0:
        raise RuntimeError(f"{cmd[0]} saiu com {proc.returncode}: {err[-2000:]}")
    return {"segundos": dt, "saida": out, "erro": err}


def importar_sorvane(pasta: Path, db: Path) -> dict:
    env = dict(os.environ)
    r = subprocess.run([sys.executable, "-c", _FILHO, str(pasta), str(db)], check=True,
                       capture_output=True, text=True, env=env)
    return json.loads(r.stdout)


def importar_shell(pasta: Path, db: Path) -> dict:
    sqlite3 = shutil.which("sqlite3")
    if sqlite3 is None:
        raise SystemExit("o shell sqlite3 não está instalado (apt-get install sqlite3)")
    script = _SHELL.format(p=pasta, d=DATA)
    import resource
    antes = resource.getrusage(resource.RUSAGE_CHILDREN)
    r = _medir([sqlite3, str(db)], script)
    depois = resource.getrusage(resource.RUSAGE_CHILDREN)
    r["cpu"] = (depois.ru_utime + depois.ru_stime) - (antes.ru_utime + antes.ru_stime)
    r["pico_rss_mib"] = depois.ru_maxrss / 1024
    return r


def _percentil(valores: list, p: float) -> float:
    valores = sorted(valores)
    return valores[min(len(valores) - 1, int(p * len(valores)))]


def main(argv: list) -> int:
    if len(argv) > 1 and not argv[1].isdecimal():
        print(__doc__)
        return 2
    n = int(argv[1]) if len(argv) > 1 else 1_000_000
    with tempfile.TemporaryDirectory(prefix="bench_registry_") as tmp:
        tmp = Path(tmp)
        pasta = tmp / "publicacao"
        print(f"carga da máquina (1 min): {os.getloadavg()[0]:.1f} em {os.cpu_count()} núcleos")
        t0 = time.perf_counter()
        amostra = gerar(pasta, n)
        texto = sum(f.stat().st_size for f in pasta.iterdir())
        linhas = {"estabelecimentos": n, "empresas": n, "socios": (2 * n + 4) // 5}
        total = sum(linhas.values())
        print(f"gerados {n:,} estabelecimentos, {n:,} empresas, {linhas['socios']:,} sócios "
              f"({texto / 2**30:.2f} GiB, {amostra['peculiares']:,} linhas peculiares) em {time.perf_counter() - t0:.0f} s")

        # O shell primeiro: o pico de RSS dos filhos (getrusage) é então só o dele.
        shell_db = tmp / "shell.db"
        s = importar_shell(pasta, shell_db)
        tamanho_shell = shell_db.stat().st_size
        shell_db.unlink()
        db = tmp / "registro.db"
        r = importar_sorvane(pasta, db)
        tamanho = db.stat().st_size
        print(f"carga da máquina (1 min): {os.getloadavg()[0]:.1f}")
        print()
        print(f"| importação | s | s CPU | linhas/s | pico RSS | base |")
        print(f"|---|---:|---:|---:|---:|---:|")
        print(f"| sorvane-registro importar | {r['segundos']:.1f} | {r['cpu']:.1f} | {total / r['segundos']:,.0f} "
              f"| {r['pico_rss_mib']:.0f} MiB | {tamanho / 2**30:.2f} GiB |")
        print(f"| sqlite3 .import + índices | {s['segundos']:.1f} | {s['cpu']:.1f} | {total / s['segundos']:,.0f} "
              f"| {s['pico_rss_mib']:.0f} MiB | {tamanho_shell / 2**30:.2f} GiB |")
        razao = r["segundos"] / s["segundos"]
        real = (REAL_ESTAB + REAL_EMPRESAS + REAL_SOCIOS) / (total / r["segundos"])
        print()
        print(f"razão sorvane/shell: {razao:.2f}x (alvo: até 1,3x) {'ok' if razao <= 1.3 else 'NÃO'}")
        print(f"publicação inteira extrapolada: {real / 60:.1f} min (alvo: < 15 min) {'ok' if real < 900 else 'NÃO'}")
        print(f"pico de memória: {r['pico_rss_mib']:.0f} MiB (alvo: < 200 MiB) {'ok' if r['pico_rss_mib'] < 200 else 'NÃO'}")
        print(f"linhas rejeitadas: {r['rejeitadas']:,}; campos gravados como desconhecidos: {r['invalidos']:,}; "
              f"publicação completa: {r['ok']}")

        with RegistroLocal(db) as reg:
            cnpjs = amostra["cnpjs"][:2000] or ["00000000000000"]
            for c in cnpjs[:50]:
                assert reg.lookup(c) is not None
            tempos = []
            for _ in range(3):
                for c in cnpjs:
                    t = time.perf_counter()
                    reg.lookup(c)
                    tempos.append(time.perf_counter() - t)
            nomes = amostra["nomes"][:300] or ["x"]
            busca = []
            for nome in nomes:
                t = time.perf_counter()
                reg.search(nome)
                busca.append(time.perf_counter() - t)
            prefixo = []
            for nome in nomes[:100]:
                t = time.perf_counter()
                reg.search(" ".join(nome.split()[:3]))
                prefixo.append(time.perf_counter() - t)
        print()
        print(f"lookup: p50 {_percentil(tempos, .5) * 1e3:.3f} ms, p99 {_percentil(tempos, .99) * 1e3:.3f} ms "
              f"(alvo p99: < 0,2 ms) {'ok' if _percentil(tempos, .99) < 2e-4 else 'NÃO'}")
        print(f"search (nome exato): p50 {_percentil(busca, .5) * 1e3:.2f} ms, p99 {_percentil(busca, .99) * 1e3:.2f} ms")
        print(f"search (3 primeiras palavras): p50 {_percentil(prefixo, .5) * 1e3:.2f} ms, "
              f"p99 {_percentil(prefixo, .99) * 1e3:.2f} ms")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
