"""Cadastro CNPJ embutido: throughput e memória do importador, latência das consultas.

    python bench/bench_registry.py [LINHAS]     # padrão: 1.000.000 estabelecimentos

Gera arquivos no formato dos dados abertos da Receita (Latin-1, ";", aspas) numa pasta
temporária, importa cada conjunto num processo filho (pico de memória medido só do
importador) e imprime registros/s e o pico de RSS para dois tamanhos (a memória deve
ficar plana), depois a latência de ``lookup`` e ``search`` na base de 1 milhão.

``CASES`` (para ``bench/run.py``) compara a normalização de nomes do importador (tabela
de tradução Latin-1) com a forma direta (NFD + categoria Mn por caractere).
"""
from __future__ import annotations

import csv
import json
import os
import random
import subprocess
import sys
import tempfile
import time
import unicodedata
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "src"))
sys.path.insert(0, str(Path(__file__).resolve().parent))

from harness import Case  # noqa: E402
from sorvane.contract.countries.br.registry_db import RegistroLocal, _normalizar_latin1  # noqa: E402

# --- Caso para bench/run.py ----------------------------------------------------------

_NOMES = [
    "ALFA TECNOLOGIA E SISTEMAS LTDA", "BETA SERVIÇOS DE LIMPEZA S.A.", "CONSTRUTORA SÃO JOÃO LTDA - ME",
    "PADARIA E CONFEITARIA AÇAÍ  EIRELI", "COMÉRCIO DE PEÇAS ÁGUA BRANCA LTDA", "JOSÉ DA CONCEIÇÃO 12345678900",
    "MERCADINHO BOM PREÇO", "INDÚSTRIA TÊXTIL CAPIVARI S/A",
] * 16


def _normalizar_direto(texto: str) -> str:
    t = unicodedata.normalize("NFD", texto)
    t = "".join(c for c in t if unicodedata.category(c) != "Mn")
    return " ".join(t.lower().split())


CASES = [
    Case(
        name="registry: normalizar razão social (128 nomes Latin-1)",
        native=lambda: [_normalizar_latin1(n) for n in _NOMES],
        baseline=lambda: [_normalizar_direto(n) for n in _NOMES],
        target=2.0,
        note="tabela de tradução Latin-1 contra NFD + unicodedata.category por caractere",
    ),
]

# --- Geração dos arquivos ------------------------------------------------------------


def _dv(base: str) -> str:
    def d(b: str, pesos: list) -> str:
        r = sum(int(c) * p for c, p in zip(b, pesos)) % 11
        return "0" if r < 2 else str(11 - r)
    p1 = [5, 4, 3, 2, 9, 8, 7, 6, 5, 4, 3, 2]
    a = d(base, p1)
    return a + d(base + a, [6] + p1)


_PALAVRAS = ["ALFA", "BETA", "GAMA", "COMÉRCIO", "SERVIÇOS", "CONSTRUÇÕES", "TECNOLOGIA", "PADARIA",
             "SÃO", "JOÃO", "MARIA", "INDÚSTRIA", "LOGÍSTICA", "TRANSPORTES", "AGRÍCOLA", "NORDESTE"]
_FORMAS = ["LTDA", "S.A.", "EIRELI", "LTDA - ME", ""]


def gerar(pasta: Path, linhas: int, seed: int = 7) -> list:
    """Escreve Empresas, Estabelecimentos (``linhas``) e Socios; devolve uma amostra de CNPJs e nomes."""
    rnd = random.Random(seed)
    pasta.mkdir(parents=True, exist_ok=True)
    amostra = []
    n_emp = max(1, linhas * 2 // 3)
    opts = dict(delimiter=";", quoting=csv.QUOTE_ALL, lineterminator="\n")
    with open(pasta / "Empresas.csv", "w", encoding="latin-1", newline="") as fe, \
         open(pasta / "Estabelecimentos.csv", "w", encoding="latin-1", newline="") as fs, \
         open(pasta / "Socios.csv", "w", encoding="latin-1", newline="") as fq:
        we, ws, wq = csv.writer(fe, **opts), csv.writer(fs, **opts), csv.writer(fq, **opts)
        feitos = 0
        for i in range(n_emp):
            basico = f"{(i * 7919 + 10_000_000) % 100_000_000:08d}"  # espalhado, sem repetir
            nome = " ".join(rnd.sample(_PALAVRAS, 3)) + f" {i}" + (" " + rnd.choice(_FORMAS)).rstrip()
            we.writerow([basico, nome, "2062", "49", f"{rnd.randint(1000, 10**7)},00", rnd.choice("01350"), ""])
            filiais = 1 if i % 2 else 2
            if i == n_emp - 1:
                filiais = max(1, linhas - feitos)
            for o in range(1, filiais + 1):
                if feitos >= linhas:
                    break
                ordem = f"{o:04d}"
                base12 = basico + ordem
                ws.writerow([basico, ordem, _dv(base12), "1" if o == 1 else "2", "FANTASIA", "02", "20150310", "00",
                             "", "", "20150310", "6201501", "6204000,6209100", "RUA", "DAS FLORES", str(i % 999),
                             "SALA 4", "CENTRO", "01001000", "SP", "7107", "11", "32145678", "", "", "", "",
                             "contato@exemplo.example", "", ""])
                feitos += 1
                if rnd.random() < 0.001:
                    amostra.append((base12 + _dv(base12), nome))
            if i % 3 == 0:
                wq.writerow([basico, "2", "FULANO DE TAL", "***123456**", "49", "20150310", "", "***000000**",
                             "", "00", "4"])
            if feitos >= linhas:
                break
    return amostra


_FILHO = r"""
import json, resource, sys, time
sys.path.insert(0, sys.argv[1])
from sorvane.contract.countries.br.registry_import import importar
t0, c0 = time.perf_counter(), time.process_time()
r = importar(sys.argv[2], sys.argv[3], silencioso=True)
dt, cpu = time.perf_counter() - t0, time.process_time() - c0
print(json.dumps({"registros": r.registros, "segundos": dt, "cpu": cpu, "erros": len(r.erros),
                  "pico_rss_mib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024}))
"""


def importar_medindo(pasta: Path, db: Path) -> dict:
    out = subprocess.run([sys.executable, "-c", _FILHO, str(ROOT / "src"), str(pasta), str(db)],
                         check=True, capture_output=True, text=True)
    return json.loads(out.stdout)


def _latencia(fn, args: list, repeticoes: int = 5) -> float:
    """Segundos por chamada: a melhor de ``repeticoes`` passadas (a máquina é compartilhada)."""
    melhor = float("inf")
    for _ in range(repeticoes):
        t0 = time.perf_counter()
        for a in args:
            fn(a)
        melhor = min(melhor, (time.perf_counter() - t0) / len(args))
    return melhor


def _abrir_e_consultar(db: Path, cnpj: str) -> None:
    with RegistroLocal(db) as reg:
        reg.lookup(cnpj)


def main(argv: list) -> int:
    if len(argv) > 1 and not argv[1].isdecimal():
        print(__doc__)
        return 2
    linhas = int(argv[1]) if len(argv) > 1 else 1_000_000
    with tempfile.TemporaryDirectory(prefix="bench_registry_") as tmp:
        tmp = Path(tmp)
        print(f"carga da máquina (1 min): {os.getloadavg()[0]:.1f} em {os.cpu_count()} núcleos")
        print(f"{'conjunto':<36} {'registros':>10} {'s':>6} {'s CPU':>6} {'estab./s':>9} {'estab./s CPU':>13} "
              f"{'pico RSS':>9}")
        amostra = []

        def linha(rotulo: str, n_estab: int, r: dict) -> None:
            print(f"{rotulo:<36} {r['registros']:>10,} {r['segundos']:>6.1f} {r['cpu']:>6.1f} "
                  f"{n_estab / r['segundos']:>9,.0f} {n_estab / r['cpu']:>13,.0f} {r['pico_rss_mib']:>6.0f} MiB")

        for n in (linhas // 2, linhas):
            # só estabelecimentos: a medida pedida (linhas de estabelecimento por segundo)
            so_estab = tmp / f"estab_{n}"
            amostra = gerar(tmp / f"todos_{n}", n)
            so_estab.mkdir()
            os.link(tmp / f"todos_{n}" / "Estabelecimentos.csv", so_estab / "Estabelecimentos.csv")
            linha(f"Estabelecimentos ({n:,} linhas)", n, importar_medindo(so_estab, tmp / f"estab_{n}.db"))
            linha(f"Empresas+Estab.+Socios ({n:,})", n, importar_medindo(tmp / f"todos_{n}", tmp / f"todos_{n}.db"))
        print(f"carga da máquina (1 min): {os.getloadavg()[0]:.1f}")
        db = tmp / f"todos_{linhas}.db"
        with RegistroLocal(db) as reg:
            cnpjs = [c for c, _ in amostra][:500] or ["00000000000000"]
            nomes = [n for _, n in amostra][:200] or ["x"]
            assert reg.lookup(cnpjs[0]) is not None
            reg.lookup(cnpjs[0])
            t_lookup = _latencia(reg.lookup, cnpjs)
            t_miss = _latencia(reg.lookup, ["11222333000181"] * 200)
            t_exato = _latencia(reg.search, nomes)
            t_prefixo = _latencia(reg.search, [" ".join(n.split()[:2]) for n in nomes])
        t_abrir = _latencia(lambda c: _abrir_e_consultar(db, c), cnpjs[:100])
        from sorvane.contract.countries.br import registry_db
        t_modulo = _latencia(lambda c: registry_db.lookup(c, db), cnpjs)
        print()
        print(f"lookup (registro completo, com sócios): {t_lookup * 1e6:8.1f} µs")
        print(f"lookup (CNPJ ausente):                  {t_miss * 1e6:8.1f} µs")
        print(f"registry_db.lookup (base reaproveitada):{t_modulo * 1e6:8.1f} µs")
        print(f"abrir a base + lookup:                  {t_abrir * 1e6:8.1f} µs")
        print(f"search (nome exato):                    {t_exato * 1e6:8.1f} µs")
        print(f"search (prefixo, 2 palavras):           {t_prefixo * 1e6:8.1f} µs")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
