"""Cadastro CNPJ em PostgreSQL contra o snapshot SQLite, com os mesmos arquivos gerados.

    python bench/bench_registry_pg.py [ESTABELECIMENTOS]   # padrão: 200.000

Gera a publicação de ``bench_registry.py`` (N estabelecimentos e empresas, 0,4·N sócios,
com as peculiaridades dos arquivos reais), sobe um servidor PostgreSQL descartável
(o dos testes, com as gravações em disco normais: fsync ligado) e, na mesma execução:

- importa os arquivos no SQLite (``registry_import.importar``) e no PostgreSQL
  (``registry_pg.importar``: montagem SQLite local, COPY, índices, troca), cada um num
  processo filho: linhas por segundo e a razão PostgreSQL/SQLite;
- ``lookup`` de 8 clientes ao mesmo tempo (threads; no SQLite uma base aberta por
  cliente, no PostgreSQL um pool de 8 conexões): p50/p99 por consulta e consultas/s;
- ``search`` (nome exato e as 3 primeiras palavras), de um cliente: p50/p99.

Confere que os registros das amostras são iguais nas duas bases.
"""
from __future__ import annotations

import json
import os
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests"))

from bench_registry import _percentil, gerar  # noqa: E402

CASES: list = []  # nada para bench/run.py: este precisa de um servidor

CLIENTES = 8

_FILHO = r"""
import json, sys, time
from sorvane.contract.countries.br import registry_import, registry_pg
t0 = time.perf_counter()
if sys.argv[1] == "sqlite":
    r = registry_import.importar(sys.argv[2], sys.argv[3], silencioso=True)
else:
    r = registry_pg.importar(sys.argv[2], sys.argv[3], montagem=sys.argv[4], silencioso=True)
print(json.dumps({"segundos": time.perf_counter() - t0, "ok": r.completa, "rejeitadas": r.rejeitadas}))
"""


def _importar(*args: str) -> dict:
    r = subprocess.run([sys.executable, "-c", _FILHO, *args], check=True, capture_output=True, text=True)
    return json.loads(r.stdout)


def _concorrente(clientes: list, cnpjs: list, rodadas: int = 3):
    """Cada cliente consulta todos os CNPJs ``rodadas`` vezes; devolve (latências, consultas/s)."""
    tempos: list = []
    trava = threading.Lock()

    def trabalho(reg):
        meus = []
        for _ in range(rodadas):
            for c in cnpjs:
                t = time.perf_counter()
                reg.lookup(c)
                meus.append(time.perf_counter() - t)
        with trava:
            tempos.extend(meus)

    threads = [threading.Thread(target=trabalho, args=(reg,)) for reg in clientes]
    t0 = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return tempos, len(tempos) / (time.perf_counter() - t0)


def _buscas(reg, nomes: list) -> tuple:
    exatos, prefixos = [], []
    for nome in nomes:
        t = time.perf_counter()
        reg.search(nome)
        exatos.append(time.perf_counter() - t)
        t = time.perf_counter()
        reg.search(" ".join(nome.split()[:3]))
        prefixos.append(time.perf_counter() - t)
    return exatos, prefixos


def _ms(valores: list) -> str:
    return f"{_percentil(valores, .5) * 1e3:.2f} / {_percentil(valores, .99) * 1e3:.2f}"


def main(argv: list) -> int:
    if len(argv) > 1 and not argv[1].isdecimal():
        print(__doc__)
        return 2
    n = int(argv[1]) if len(argv) > 1 else 200_000
    from support.postgres import PostgresServer

    from sorvane.contract.countries.br.registry_db import RegistroLocal
    from sorvane.contract.countries.br.registry_pg import RegistroPg

    srv = PostgresServer.start(durable=True)
    try:
        url = srv.create_database("bench")
        with tempfile.TemporaryDirectory(prefix="bench_registry_pg_") as tmp:
            tmp = Path(tmp)
            pasta = tmp / "publicacao"
            print(f"carga da máquina (1 min): {os.getloadavg()[0]:.1f} em {os.cpu_count()} núcleos")
            amostra = gerar(pasta, n)
            total = n + n + (2 * n + 4) // 5
            db = tmp / "registro.db"
            s = _importar("sqlite", str(pasta), str(db))
            p = _importar("pg", str(pasta), url, str(tmp / "montagem.db"))
            assert s["ok"] and p["ok"] and s["rejeitadas"] == p["rejeitadas"]
            print(f"{n:,} estabelecimentos, {n:,} empresas, {(2 * n + 4) // 5:,} sócios ({total:,} linhas);"
                  f" carga da máquina: {os.getloadavg()[0]:.1f}")
            print()
            print("| importação | s | linhas/s |")
            print("|---|---:|---:|")
            print(f"| SQLite (sorvane-registro importar --db ARQUIVO) | {s['segundos']:.1f} | "
                  f"{total / s['segundos']:,.0f} |")
            print(f"| PostgreSQL (--db postgresql://...) | {p['segundos']:.1f} | {total / p['segundos']:,.0f} |")
            print(f"\nrazão de linhas/s PostgreSQL/SQLite: {s['segundos'] / p['segundos']:.2f}x")

            cnpjs = amostra["cnpjs"][:300] or ["00000000000000"]
            nomes = amostra["nomes"][:100] or ["x"]
            locais = [RegistroLocal(db) for _ in range(CLIENTES)]
            pg = RegistroPg(url, conexoes=CLIENTES)
            try:
                for c in cnpjs[:50]:
                    assert pg.lookup(c) == locais[0].lookup(c)
                for nome in nomes[:20]:
                    assert pg.search(nome) == locais[0].search(nome)
                lt_s, qps_s = _concorrente(locais, cnpjs)
                lt_p, qps_p = _concorrente([pg] * CLIENTES, cnpjs)
                ex_s, pr_s = _buscas(locais[0], nomes)
                ex_p, pr_p = _buscas(pg, nomes)
            finally:
                pg.close()
                for reg in locais:
                    reg.close()
            print()
            print("| consulta (ms, p50 / p99) | SQLite | PostgreSQL |")
            print("|---|---:|---:|")
            print(f"| lookup, {CLIENTES} clientes ao mesmo tempo | {_ms(lt_s)} | {_ms(lt_p)} |")
            print(f"| lookups/s, {CLIENTES} clientes | {qps_s:,.0f} | {qps_p:,.0f} |")
            print(f"| search, nome exato | {_ms(ex_s)} | {_ms(ex_p)} |")
            print(f"| search, 3 primeiras palavras | {_ms(pr_s)} | {_ms(pr_p)} |")
    finally:
        srv.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
