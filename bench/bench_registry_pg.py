"""Cadastro CNPJ em PostgreSQL, medido contra o piso do próprio servidor, com os mesmos arquivos.

    python bench/bench_registry_pg.py [N] [--dados PASTA] [--mesmo-nome K] [--consultas Q]

Gera (ou reaproveita, com ``--dados``) uma publicação no arranjo real
(``gerar_publicacao.py --zips --sem-malformadas``: N estabelecimentos e empresas, 0,4·N
sócios, em partes .zip; padrão N = 1.000.000, K = 100.000 empresas com o mesmo nome), sobe
um servidor PostgreSQL descartável (o dos testes, com as gravações em disco normais: fsync
ligado) e, na mesma execução:

- **importação**: o piso é o ``psql`` com ``\\copy ... FROM PROGRAM 'unzip -p ...'`` de
  cada parte para tabelas de texto com as colunas dos arquivos, mais os mesmos índices e o
  ANALYZE, com a mesma memória de ordenação; depois ``registry_pg.importar`` (o que
  ``sorvane-registro importar PASTA --db URL`` roda), num processo filho. Imprime a razão
  dos tempos de parede (alvo: até 1,3x).
- **lookup** de CNPJs sorteados entre todos (um cliente; ``RegistroPg.lookup``) contra o
  piso: uma instrução preparada crua (estabelecimento, empresa e sócios numa linha, sem
  montar o registro). p50/p99 e as razões (alvo: p99 < 2 ms).
- **search** pelo nome das K empresas (alvo: p99 < 5 ms), por nomes exatos sorteados e
  pelas três primeiras palavras deles.

A carga da máquina é impressa: numa máquina ocupada o tempo de parede mede também a espera
por um núcleo.
"""
from __future__ import annotations

import argparse
import json
import os
import random
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests"))

from gerar_publicacao import DATA, dados  # noqa: E402

CASES: list = []  # nada para bench/run.py: este precisa de um servidor

_FILHO = r"""
import json, resource, sys, time
from sorvane.contract.countries.br import registry_pg
t0, c0 = time.perf_counter(), time.process_time()
r = registry_pg.importar(sys.argv[1], sys.argv[2], silencioso=True)
print(json.dumps({"segundos": time.perf_counter() - t0, "cpu": time.process_time() - c0, "ok": r.ok,
                  "registros": r.registros, "rejeitadas": r.rejeitadas,
                  "pico_rss_mib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024}))
"""

_COLUNAS = {
    "empresas": "cnpj_basico, razao_social, natureza, qualificacao, capital_social, porte, ente",
    "estabelecimentos": "cnpj_basico, cnpj_ordem, cnpj_dv, matriz_filial, nome_fantasia, situacao, data_situacao,"
                        " motivo, cidade_exterior, pais, data_inicio, cnae, cnaes, tipo_logradouro, logradouro,"
                        " numero, complemento, bairro, cep, uf, municipio, ddd1, telefone1, ddd2, telefone2,"
                        " ddd_fax, fax, email, situacao_especial, data_situacao_especial",
    "socios": "cnpj_basico, identificador, nome, cpf_cnpj, qualificacao, data_entrada, pais, cpf_representante,"
              " nome_representante, qualificacao_representante, faixa_etaria",
    "municipios": "codigo, nome", "qualificacoes": "codigo, descricao", "naturezas": "codigo, descricao",
}
_ZIPS = {"empresas": "Empresas{}.zip", "estabelecimentos": "Estabelecimentos{}.zip", "socios": "Socios{}.zip",
         "municipios": "Municipios.zip", "qualificacoes": "Qualificacoes.zip", "naturezas": "Naturezas.zip"}
_INDICES_PISO = """
CREATE INDEX ON estabelecimentos (cnpj_basico, cnpj_ordem, cnpj_dv);
CREATE INDEX ON empresas (cnpj_basico);
CREATE INDEX ON empresas (razao_social, cnpj_basico);
CREATE INDEX ON socios (cnpj_basico);
ANALYZE;
"""


def _script_piso(pasta: Path) -> str:
    from sorvane.contract.countries.br.registry_pg import _MEMORIA_INDICES

    linhas = [r"\set ON_ERROR_STOP 1", f"SET maintenance_work_mem = '{_MEMORIA_INDICES}';"]
    for tabela, colunas in _COLUNAS.items():
        tipos = ", ".join(f"{c.strip()} text" for c in colunas.split(","))
        linhas.append(f"CREATE TABLE {tabela} ({tipos});")
    for tabela, zipnome in _ZIPS.items():
        arquivos = sorted(pasta.glob(zipnome.format("*"))) if "{}" in zipnome else [pasta / zipnome]
        for arq in arquivos:
            linhas.append(rf"\copy {tabela} FROM PROGRAM 'unzip -p {arq}' (FORMAT csv, DELIMITER ';', ENCODING 'LATIN1')")
    linhas.append(_INDICES_PISO)
    return "\n".join(linhas) + "\n"


def _medido(cmd: list, env: dict = None) -> dict:
    t0 = time.perf_counter()
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    out, err = proc.communicate()
    dt = time.perf_counter() - t0
    if proc.returncode:
        raise RuntimeError(f"{cmd[0]} saiu com {proc.returncode}: {err.decode(errors='replace')[-2000:]}")
    return {"saida": out.decode(), "segundos": dt}


def _percentil(valores: list, p: float) -> float:
    valores = sorted(valores)
    return valores[min(len(valores) - 1, int(p * len(valores)))]


def _ms(valores: list) -> str:
    return f"{_percentil(valores, .5) * 1e3:.3f} / {_percentil(valores, .99) * 1e3:.3f}"


def _carga() -> str:
    um, cinco, _ = os.getloadavg()
    return f"carga média {um:.1f} (1 min), {cinco:.1f} (5 min) em {os.cpu_count()} núcleos"


def _tempos(fn, valores: list) -> list:
    tempos = []
    relogio = time.perf_counter
    for v in valores:
        t = relogio()
        fn(v)
        tempos.append(relogio() - t)
    return tempos


def main(argv: list) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("n", nargs="?", type=int, default=1_000_000)
    ap.add_argument("--dados", type=Path, default=None, help="pasta da publicação (gerada se falta)")
    ap.add_argument("--mesmo-nome", type=int, default=100_000)
    ap.add_argument("--consultas", type=int, default=5000)
    a = ap.parse_args(argv[1:])
    import psycopg
    from support.postgres import PostgresServer

    from sorvane.contract.countries.br import registry_pg
    from sorvane.contract.countries.br.registry_pg import RegistroPg

    with tempfile.TemporaryDirectory(prefix="bench_registry_pg_") as tmp:
        pasta = a.dados or Path(tmp) / "publicacao"
        print(f"início: {_carga()}")
        info = dados(pasta, a.n, zips=True, mesmo_nome=min(a.mesmo_nome, a.n), malformadas=False)
        n = a.n
        total = n + n + (2 * n + 4) // 5
        zips = sum(f.stat().st_size for f in pasta.glob("*.zip"))
        print(f"{n:,} estabelecimentos, {n:,} empresas, {(2 * n + 4) // 5:,} sócios: {total:,} linhas em "
              f"{zips / 2**20:,.0f} MiB de .zip (publicação {DATA})")
        srv = PostgresServer.start(durable=True)
        try:
            url_piso, url = srv.create_database("piso"), srv.create_database("sorvane")
            env = dict(os.environ, PGPASSWORD=srv.password)
            script = Path(tmp) / "piso.sql"
            script.write_text(_script_piso(pasta))
            psql = [str(srv._bin / "psql"), "-X", "-q", "-h", "127.0.0.1", "-p", str(srv.port), "-U", srv.user,
                    "-d", "piso", "-f", str(script)]
            piso = _medido(psql, env)
            print(f"piso (\\copy + índices) concluído em {piso['segundos']:.1f} s; {_carga()}")
            m = _medido([sys.executable, "-c", _FILHO, str(pasta), url])
            r = json.loads(m["saida"])
            assert r["ok"], r
            print(f"registry_pg.importar concluído em {m['segundos']:.1f} s; {_carga()}")
            del url_piso

            with psycopg.connect(url, autocommit=True) as conn:
                ultimo = conn.execute(f"SELECT max(rid) FROM {registry_pg.ESQUEMA}.estabelecimentos").fetchone()[0]
                rnd = random.Random(11)
                ids = [rnd.randint(1, ultimo) for _ in range(a.consultas + 300)]
                cnpjs = [c for (c,) in conn.execute(
                    f"SELECT cnpj FROM {registry_pg.ESQUEMA}.estabelecimentos WHERE rid = ANY(%s)", (ids,))]
                rnd.shuffle(cnpjs)
                # O piso: a instrução mais simples que traz as mesmas linhas, crua.
                s = registry_pg.ESQUEMA
                piso_sql = (f"SELECT s.cnpj, s.situacao, s.dados, e.razao_social, e.natureza, e.capital_social,"
                            f" e.porte, (SELECT json_agg(p.*) FROM {s}.socios p WHERE p.cnpj_basico = left(s.cnpj, 8))"
                            f" FROM {s}.estabelecimentos s LEFT JOIN {s}.empresas e ON e.cnpj_basico = left(s.cnpj, 8)"
                            " WHERE s.cnpj = %s")
                with RegistroPg(url) as reg:
                    for c in cnpjs[:300]:
                        conn.execute(piso_sql, (c,), prepare=True).fetchall()
                        assert reg.lookup(c) is not None, c
                    # Alternados, CNPJ a CNPJ, depois de uma chamada que não conta (as páginas
                    # do CNPJ já no cache do servidor), na ordem trocada a cada CNPJ: a carga da
                    # máquina e o cache pesam igual nos dois lados.
                    t_piso, t_lookup = [], []
                    relogio = time.perf_counter
                    casos = [(t_piso, lambda c: conn.execute(piso_sql, (c,), prepare=True).fetchall()),
                             (t_lookup, reg.lookup)]
                    for i, c in enumerate(cnpjs[300:]):
                        casos[0][1](c)
                        for tempos, fn in (casos if i % 2 else casos[::-1]):
                            t = relogio()
                            fn(c)
                            tempos.append(relogio() - t)
            with RegistroPg(url) as reg:
                comum = info.get("nome_comum")
                t_comum = _tempos(reg.search, [comum] * 300) if comum else []
                nomes = info["nomes"][:300] or ["x"]
                t_exato = _tempos(reg.search, nomes)
                t_prefixo = _tempos(reg.search, [" ".join(x.split()[:3]) for x in nomes])
        finally:
            srv.stop()

    print()
    print(f"| importação, {total:,} linhas | parede s | linhas/s | razão ao piso |")
    print("|---|---:|---:|---:|")
    print(f"| piso: `psql` `\\copy` das partes + mesmos índices + ANALYZE | {piso['segundos']:.1f} | "
          f"{total / piso['segundos']:,.0f} | 1,00 |")
    razao = m["segundos"] / piso["segundos"]
    print(f"| `registry_pg.importar` | {m['segundos']:.1f} | {total / m['segundos']:,.0f} | {razao:.2f} |")
    print(f"\nimportar: CPU do processo {r['cpu']:.1f} s, pico RSS {r['pico_rss_mib']:.0f} MiB;"
          f" razão ao piso {razao:.2f}x (alvo: até 1,3x) {'ok' if razao <= 1.3 else 'NÃO'}")
    print()
    print(f"| consulta ({n:,} empresas), ms | p50 / p99 | razão p50 / p99 ao piso |")
    print("|---|---:|---:|")
    print(f"| piso: instrução preparada crua, mesmas linhas | {_ms(t_piso)} | 1,00 / 1,00 |")
    print(f"| `RegistroPg.lookup` | {_ms(t_lookup)} | {_percentil(t_lookup, .5) / _percentil(t_piso, .5):.2f} / "
          f"{_percentil(t_lookup, .99) / _percentil(t_piso, .99):.2f} |")
    if t_comum:
        print(f"| `search`, nome de {info['mesmo_nome']:,} empresas | {_ms(t_comum)} | |")
    print(f"| `search`, nome exato | {_ms(t_exato)} | |")
    print(f"| `search`, 3 primeiras palavras | {_ms(t_prefixo)} | |")
    p99 = _percentil(t_lookup, .99)
    print(f"\nlookup p99 {p99 * 1e3:.2f} ms (alvo: < 2 ms) {'ok' if p99 < 2e-3 else 'NÃO'}")
    if t_comum:
        p99c = _percentil(t_comum, .99)
        print(f"search p99 do nome de {info['mesmo_nome']:,} empresas {p99c * 1e3:.2f} ms (alvo: < 5 ms) "
              f"{'ok' if p99c < 5e-3 else 'NÃO'}")
    print(f"fim: {_carga()}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
