"""Linha de comando ``sorvane-registro``: cria e consulta o snapshot local do cadastro CNPJ.

    sorvane-registro importar PASTA [--db ARQUIVO]   # dados abertos da Receita -> SQLite
    sorvane-registro consultar CNPJ [--db ARQUIVO]   # registro em JSON
    sorvane-registro buscar "RAZÃO SOCIAL" [--db ARQUIVO]

Sem ``--db``, a base é $SORVANE_REGISTRY ou ~/.local/share/sorvane/registro.db.
Saída: 0 sucesso; 1 arquivo com linha malformada, nada a importar ou empresa não
encontrada; 2 erro de uso.
"""
from __future__ import annotations

import argparse
import json
import sys
from pathlib import Path
from typing import Optional

from .registry_db import RegistroLocal, default_db_path


def _parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog="sorvane-registro",
        description="Snapshot local do cadastro CNPJ (dados abertos da Receita Federal) em SQLite.",
    )
    sub = p.add_subparsers(dest="comando", required=True, metavar="COMANDO")
    imp = sub.add_parser("importar", help="importa os arquivos de uma pasta (CSV ou .zip)")
    imp.add_argument("pasta", metavar="PASTA", help="pasta com Empresas, Estabelecimentos, Socios...")
    con = sub.add_parser("consultar", help="mostra o registro de um CNPJ em JSON")
    con.add_argument("cnpj", metavar="CNPJ")
    bus = sub.add_parser("buscar", help="busca uma empresa pela razão social e mostra o registro em JSON")
    bus.add_argument("nome", metavar="RAZAO_SOCIAL")
    for s in (imp, con, bus):
        s.add_argument("--db", metavar="ARQUIVO", default=None,
                       help="arquivo SQLite (padrão: $SORVANE_REGISTRY ou ~/.local/share/sorvane/registro.db)")
    return p


def _erro(msg: str) -> None:
    print(f"sorvane-registro: erro: {msg}", file=sys.stderr)


def main(argv: Optional[list] = None) -> int:
    args = _parser().parse_args(argv)
    db = Path(args.db) if args.db else default_db_path()
    try:
        if args.comando == "importar":
            from .registry_import import importar

            pasta = Path(args.pasta)
            if not pasta.is_dir():
                _erro(f"pasta não encontrada: {pasta}")
                return 2
            resultado = importar(pasta, db)
            if not resultado.importados and not resultado.pulados and not resultado.erros:
                _erro(f"nenhum arquivo do cadastro encontrado em {pasta}")
                return 1
            for exc in resultado.erros:
                _erro(f"linha malformada em {exc}; nada deste arquivo foi gravado")
            print(f"Base: {db}", file=sys.stderr)
            return 0 if resultado.ok else 1
        with RegistroLocal(db) as reg:
            registro = reg.lookup(args.cnpj) if args.comando == "consultar" else reg.search(args.nome)
        if registro is None:
            _erro("empresa não encontrada")
            return 1
        print(json.dumps(registro, ensure_ascii=False, indent=2))
        return 0
    except (FileNotFoundError, ValueError) as exc:
        _erro(str(exc))
        return 2
    except KeyboardInterrupt:
        print("sorvane-registro: interrompido (a próxima importação retoma de onde parou)", file=sys.stderr)
        return 130


if __name__ == "__main__":  # pragma: no cover
    sys.exit(main())
