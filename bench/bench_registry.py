"""Cadastro CNPJ embutido: importação no formato real contra o ``.import`` do shell sqlite3.

    python bench/bench_registry.py                 # N = 1.000.000 estabelecimentos
    python bench/bench_registry.py 5000000         # o tamanho medido no cadastro (uns 25 min)
    python bench/bench_registry.py --quick         # N = 200.000, para conferir o bench
    python bench/bench_registry.py 5000000 --dados /var/tmp/pub5m   # gera uma vez, reaproveita

Gera (``gerar_publicacao.py``; ou reaproveita, com ``--dados``) uma publicação no formato dos dados abertos da
Receita (Latin-1, ";", aspas, sem cabeçalho, nomes reais ``K3241.K03200Y0.D60613.ESTABELE``
...): N estabelecimentos, N empresas e 0,4·N sócios, com as peculiaridades dos arquivos
reais espalhadas (datas "0" e de 7 dígitos, ";" dentro de um campo entre aspas, barra antes
da aspa final, linhas com colunas a menos). Na mesma execução:

- importa os arquivos com o shell ``sqlite3`` (``.import`` em tabelas sem tipos, mais os
  mesmos índices: por CNPJ, CNPJ básico, nome e sócios por CNPJ básico);
- importa os mesmos arquivos com ``importar`` (o que ``sorvane-registro importar`` roda)
  num processo filho: tempo de parede, CPU (todas as linhas de execução), CPU da carga e
  dos índices, pico de RSS, tamanho da base;
- consulta a base importada: ``lookup`` de CNPJs sorteados entre todos os estabelecimentos
  (p50/p99 do tempo de parede e do tempo de CPU de cada chamada), lado a lado com o piso
  (uma instrução preparada que traz as mesmas linhas, sem montar o registro) e com a razão
  a ele (alvo: até 1,3x), e ``search`` por nome, inclusive o nome das ``--mesmo-nome``
  empresas (padrão 100.000; alvo: p99 < 5 ms).

Imprime a razão sorvane/shell (alvo: até 1,3x), a extrapolação para a publicação inteira
(60 M estabelecimentos, 55 M empresas, 25 M sócios; alvo: menos de 15 min), a memória (alvo:
menos de 200 MiB) e a latência (alvo: p99 do lookup abaixo de 0,2 ms). A carga da máquina é
impressa antes e depois: numa máquina ocupada o tempo de parede mede a espera por um núcleo,
e o tempo de CPU é o número estável.

``CASES`` (para ``bench/run.py``) compara a normalização de nomes do importador (tabela
Latin-1 tirada da dobra nativa) com a chamada nativa por nome.
"""
from __future__ import annotations

import argparse
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Optional

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(Path(__file__).resolve().parent))

from gerar_publicacao import DATA, dados  # noqa: E402
from harness import Case  # noqa: E402
from sorvane.contract.countries.br import registry_db  # noqa: E402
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

# --- Geração dos arquivos: gerar_publicacao.py (arquivos soltos, com linhas malformadas) ---

REAL_ESTAB, REAL_EMPRESAS, REAL_SOCIOS = 60_000_000, 55_000_000, 25_000_000


# --- Importações medidas -------------------------------------------------------------

# O filho marca o início dos índices pela linha de progresso do importador.
_FILHO = r"""
import json, resource, sys, time
from sorvane.contract.countries.br.registry_import import importar
t0, c0 = time.perf_counter(), time.process_time()
marcas = {}
class Progresso:
    def write(self, texto):
        if texto.startswith("Criando índices"):
            marcas["indices"] = (time.perf_counter() - t0, time.process_time() - c0)
    def flush(self):
        pass
r = importar(sys.argv[1], sys.argv[2], progresso=Progresso())
dt, cpu = time.perf_counter() - t0, time.process_time() - c0
print(json.dumps({"registros": r.registros, "segundos": dt, "cpu": cpu, "ok": r.ok, "rejeitadas": r.rejeitadas,
                  "invalidos": sum(q for q, _ in r.campos_invalidos.values()), "indices": marcas.get("indices"),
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


def _medido(cmd: list, entrada: Optional[str] = None) -> dict:
    """Roda ``cmd`` e mede o filho: parede, CPU (usuário + sistema) e pico de RSS (wait4)."""
    t0 = time.perf_counter()
    with tempfile.TemporaryFile() as erros:
        proc = subprocess.Popen(cmd, stdin=subprocess.PIPE if entrada is not None else subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=erros)
        if entrada is not None:
            proc.stdin.write(entrada.encode())
            proc.stdin.close()
        out = proc.stdout.read()
        _, status, uso = os.wait4(proc.pid, 0)
        erros.seek(0)
        err = erros.read()
    proc.returncode = os.waitstatus_to_exitcode(status)
    dt = time.perf_counter() - t0
    if proc.returncode != 0:
        raise RuntimeError(f"{cmd[0]} saiu com {proc.returncode}: {err.decode(errors='replace')[-2000:]}")
    return {"saida": out.decode(), "segundos": dt, "cpu": uso.ru_utime + uso.ru_stime,
            "pico_rss_mib": uso.ru_maxrss / 1024}


def importar_sorvane(pasta: Path, db: Path) -> dict:
    m = _medido([sys.executable, "-c", _FILHO, str(pasta), str(db)])
    r = json.loads(m["saida"])
    r.update(segundos=m["segundos"], cpu=m["cpu"], pico_rss_mib=m["pico_rss_mib"])
    return r


def importar_shell(pasta: Path, db: Path) -> dict:
    sqlite3 = shutil.which("sqlite3")
    if sqlite3 is None:
        raise SystemExit("o shell sqlite3 não está instalado (apt-get install sqlite3)")
    return _medido([sqlite3, str(db)], _SHELL.format(p=pasta, d=DATA))


def _percentil(valores: list, p: float) -> float:
    valores = sorted(valores)
    return valores[min(len(valores) - 1, int(p * len(valores)))]


def _carga() -> str:
    um, cinco, _ = os.getloadavg()
    return f"carga média {um:.1f} (1 min), {cinco:.1f} (5 min) em {os.cpu_count()} núcleos"


# O piso de um lookup: a instrução preparada que traz as mesmas linhas (estabelecimento,
# empresa, natureza e sócios), lidas sem montar o registro.
_SQL_PISO = registry_db._SQL_CONSULTA


def _medir(fn, valores: list) -> dict:
    parede, cpu = [], []
    relogio, cpu_proc = time.perf_counter, time.thread_time
    for v in valores:
        t, u = relogio(), cpu_proc()
        fn(v)
        cpu.append(cpu_proc() - u)
        parede.append(relogio() - t)
    return {"n": len(parede), "p50": _percentil(parede, .5), "p99": _percentil(parede, .99),
            "cpu_p50": _percentil(cpu, .5), "cpu_p99": _percentil(cpu, .99)}


def consultas(db: Path, amostra: dict, k: int) -> dict:
    """Latências de ``lookup`` (k CNPJs sorteados entre todos) e de ``search`` numa base aberta uma vez."""
    import sqlite3

    with sqlite3.connect(db) as conn:
        ultimo = conn.execute("SELECT max(rowid) FROM estabelecimentos").fetchone()[0]
        rnd = random.Random(11)
        cnpjs = [c for (c,) in (conn.execute("SELECT cnpj FROM estabelecimentos WHERE rowid = ?",
                                             (rnd.randint(1, ultimo),)).fetchone() or ("",)
                                for _ in range(k + 500)) if c]
    conn.close()
    out: dict = {}
    with RegistroLocal(db) as reg:
        for c in cnpjs[:500]:  # aquece o interpretador e as instruções preparadas
            assert reg.lookup(c) is not None, c
        parede, cpu = [], []
        relogio, cpu_proc = time.perf_counter, time.process_time
        t_total, c_total = relogio(), cpu_proc()
        for c in cnpjs[500:]:
            t, u = relogio(), cpu_proc()
            reg.lookup(c)
            cpu.append(cpu_proc() - u)
            parede.append(relogio() - t)
        out["lookup"] = {"n": len(parede), "p50": _percentil(parede, .5), "p99": _percentil(parede, .99),
                         "cpu_p50": _percentil(cpu, .5), "cpu_p99": _percentil(cpu, .99),
                         "cpu_media": (cpu_proc() - c_total) / len(parede),
                         "parede_media": (relogio() - t_total) / len(parede)}
        # Lado a lado, nos mesmos CNPJs: o piso, a função do módulo (o caminho do adaptador) e o método.
        piso = sqlite3.connect(Path(db).resolve().as_uri() + "?mode=ro", uri=True)
        try:
            for c in cnpjs[:500]:
                piso.execute(_SQL_PISO, (c[:8], c, c[:8])).fetchall()
                registry_db.lookup(c, db)
            # Alternados, CNPJ a CNPJ, cada um depois de uma chamada que não conta (as páginas
            # do CNPJ já lidas por cada conexão), na ordem trocada a cada CNPJ: a carga da
            # máquina e o cache pesam igual nos três.
            casos = [("piso", lambda c: piso.execute(_SQL_PISO, (c[:8], c, c[:8])).fetchall()),
                     ("lookup (função do módulo)", lambda c: registry_db.lookup(c, db)),
                     ("lookup (método)", reg.lookup)]
            tempos: dict = {nome: [] for nome, _ in casos}
            relogio = time.perf_counter
            for i, c in enumerate(cnpjs[500:]):
                for _, fn in casos:
                    fn(c)
                for nome, fn in casos[i % 3:] + casos[:i % 3]:
                    t = relogio()
                    fn(c)
                    tempos[nome].append(relogio() - t)
            for caso, valores in tempos.items():
                out[caso] = {"n": len(valores), "p50": _percentil(valores, .5), "p99": _percentil(valores, .99)}
        finally:
            piso.close()
        if amostra.get("nome_comum"):
            out["search (nome comum)"] = _medir(reg.search, [amostra["nome_comum"]] * 300)
        for nome_caso, nomes in (("search (nome exato)", amostra["nomes"][:300]),
                                 ("search (3 primeiras palavras)",
                                  [" ".join(n.split()[:3]) for n in amostra["nomes"][:100]])):
            parede, cpu = [], []
            for nome in nomes or ["x"]:
                t, u = relogio(), cpu_proc()
                reg.search(nome)
                cpu.append(cpu_proc() - u)
                parede.append(relogio() - t)
            out[nome_caso] = {"n": len(parede), "p50": _percentil(parede, .5), "p99": _percentil(parede, .99),
                              "cpu_p50": _percentil(cpu, .5), "cpu_p99": _percentil(cpu, .99)}
    return out


def _ok(cond: bool) -> str:
    return "ok" if cond else "NÃO"


def main(argv: list) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("n", nargs="?", type=int, default=None, help="estabelecimentos (padrão 1.000.000)")
    ap.add_argument("--quick", action="store_true", help="N = 200.000")
    ap.add_argument("--dados", type=Path, default=None,
                    help="pasta da publicação gerada (criada se falta; reaproveitada se do mesmo N)")
    ap.add_argument("--consultas", type=int, default=20_000, help="lookups medidos (padrão 20.000)")
    ap.add_argument("--mesmo-nome", type=int, default=100_000, help="empresas com a mesma razão social")
    args = ap.parse_args(argv[1:])
    n = args.n or (200_000 if args.quick else 1_000_000)
    if n < 1000:
        ap.error("N deve ser pelo menos 1000")
    with tempfile.TemporaryDirectory(prefix="bench_registry_") as tmp:
        tmp = Path(tmp)
        print(f"início: {_carga()}")
        pasta = args.dados or tmp / "publicacao"
        amostra = dados(pasta, n, mesmo_nome=min(args.mesmo_nome, n))
        texto = sum(f.stat().st_size for f in pasta.iterdir() if f.name != "bench.json")
        linhas = {"estabelecimentos": n, "empresas": n, "socios": (2 * n + 4) // 5}
        total = sum(linhas.values())
        print(f"{n:,} estabelecimentos, {n:,} empresas, {linhas['socios']:,} sócios: {total:,} linhas, "
              f"{texto / 2**30:.2f} GiB de texto, {amostra['peculiares']:,} linhas com peculiaridades")

        # O shell primeiro, depois o importador: os dois leem os arquivos já no cache do sistema.
        shell_db = tmp / "shell.db"
        s = importar_shell(pasta, shell_db)
        tamanho_shell = shell_db.stat().st_size
        shell_db.unlink()
        print(f"shell sqlite3 concluído; {_carga()}")
        db = tmp / "registro.db"
        r = importar_sorvane(pasta, db)
        tamanho = db.stat().st_size
        print(f"importar concluído; {_carga()}")
        q = consultas(db, amostra, args.consultas)
        print(f"consultas concluídas; {_carga()}")

        print()
        print("| importação | N | parede s | CPU s | linhas/s (parede) | linhas/s de CPU | pico RSS | base |")
        print("|---|---:|---:|---:|---:|---:|---:|---:|")
        for nome, m, tam in (("`importar` (sorvane-registro)", r, tamanho),
                             ("`sqlite3` `.import` + índices", s, tamanho_shell)):
            print(f"| {nome} | {n:,} | {m['segundos']:.1f} | {m['cpu']:.1f} | {total / m['segundos']:,.0f} "
                  f"| {total / m['cpu']:,.0f} | {m['pico_rss_mib']:.0f} MiB | {tam / 2**30:.2f} GiB |")
        if r.get("indices"):
            (pi, ci) = r["indices"]
            print(f"\nimportar: carga {pi:.1f} s ({ci:.1f} s de CPU), índices e troca {r['segundos'] - pi:.1f} s "
                  f"({r['cpu'] - ci:.1f} s de CPU, em até {min(os.cpu_count() or 1, 4)} linhas de execução)")
        real = REAL_ESTAB + REAL_EMPRESAS + REAL_SOCIOS
        fator = real / total
        razao_parede, razao_cpu = r["segundos"] / s["segundos"], r["cpu"] / s["cpu"]
        print()
        print(f"razão importar/shell: {razao_parede:.2f}x em tempo de parede, {razao_cpu:.2f}x em CPU "
              f"(alvo: até 1,3x) {_ok(razao_parede <= 1.3)} / {_ok(razao_cpu <= 1.3)}")
        print(f"publicação inteira ({real / 1e6:.0f} M linhas, {fator:.0f}x esta), extrapolada linearmente:")
        print(f"  pelo tempo de parede desta execução: {r['segundos'] * fator / 60:.1f} min "
              f"(shell: {s['segundos'] * fator / 60:.1f} min)")
        print(f"  pela CPU (= parede numa máquina ociosa, sem contar a espera pelo disco): "
              f"{r['cpu'] * fator / 60:.1f} min (shell: {s['cpu'] * fator / 60:.1f} min)")
        print(f"  alvo: < 15 min: {_ok(r['cpu'] * fator < 900)} pela CPU, {_ok(r['segundos'] * fator < 900)} "
              f"pela parede (as ordenações dos índices crescem um pouco mais que linearmente)")
        print(f"pico de memória: {r['pico_rss_mib']:.0f} MiB (alvo: < 200 MiB) {_ok(r['pico_rss_mib'] < 200)}")
        print(f"linhas rejeitadas: {r['rejeitadas']:,}; campos gravados como desconhecidos: {r['invalidos']:,}; "
              f"publicação completa e trocada: {r['ok']}")
        lk = q["lookup"]
        print()
        print(f"lookup, {lk['n']:,} CNPJs sorteados entre todos, base aberta uma vez:")
        print(f"  parede: p50 {lk['p50'] * 1e3:.3f} ms, p99 {lk['p99'] * 1e3:.3f} ms, média "
              f"{lk['parede_media'] * 1e3:.3f} ms (alvo p99: < 0,2 ms) {_ok(lk['p99'] < 2e-4)}")
        print(f"  CPU por chamada: p50 {lk['cpu_p50'] * 1e3:.3f} ms, p99 {lk['cpu_p99'] * 1e3:.3f} ms, média "
              f"{lk['cpu_media'] * 1e3:.3f} ms {_ok(lk['cpu_p99'] < 2e-4)}")
        for caso in ("search (nome exato)", "search (3 primeiras palavras)"):
            b = q[caso]
            print(f"{caso}, {b['n']} nomes: parede p50 {b['p50'] * 1e3:.2f} ms, p99 {b['p99'] * 1e3:.2f} ms; "
                  f"CPU p50 {b['cpu_p50'] * 1e3:.2f} ms, p99 {b['cpu_p99'] * 1e3:.2f} ms")
        piso = q["piso"]
        print()
        print(f"| lookup, {piso['n']:,} CNPJs (µs) | p50 | p99 | razão p50 ao piso |")
        print("|---|---:|---:|---:|")
        for caso in ("piso", "lookup (função do módulo)", "lookup (método)"):
            b = q[caso]
            nome = "piso: uma instrução preparada, mesmas linhas" if caso == "piso" else f"`{caso}`"
            print(f"| {nome} | {b['p50'] * 1e6:.1f} | {b['p99'] * 1e6:.1f} | {b['p50'] / piso['p50']:.2f} |")
        razao = q["lookup (função do módulo)"]["p50"] / piso["p50"]
        print(f"lookup pela função do módulo: {razao:.2f}x o piso (alvo: até 1,3x) {_ok(razao <= 1.3)}")
        if "search (nome comum)" in q:
            b = q["search (nome comum)"]
            print(f"search do nome de {amostra['mesmo_nome']:,} empresas: p50 {b['p50'] * 1e3:.2f} ms, "
                  f"p99 {b['p99'] * 1e3:.2f} ms (alvo: p99 < 5 ms) {_ok(b['p99'] < 5e-3)}; CPU p50 "
                  f"{b['cpu_p50'] * 1e3:.2f} ms, p99 {b['cpu_p99'] * 1e3:.2f} ms {_ok(b['cpu_p99'] < 5e-3)}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
