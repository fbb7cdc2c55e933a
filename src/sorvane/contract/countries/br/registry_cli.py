"""Linha de comando ``sorvane-registro``: cria e consulta o snapshot local do cadastro CNPJ.

    sorvane-registro importar PASTA [--db ARQUIVO|URL] [--data AAAA-MM-DD]
    sorvane-registro consultar CNPJ [--db ARQUIVO|URL]   # registro em JSON
    sorvane-registro buscar "RAZÃO SOCIAL" [--db ARQUIVO|URL]

Sem ``--db``, a base é $SORVANE_REGISTRY ou ~/.local/share/sorvane/registro.db. Uma URL
``postgresql://`` usa um banco PostgreSQL (módulo ``registry_pg``) em vez do arquivo SQLite.
Saída: 0 sucesso; 1 empresa não encontrada, ou publicação importada com linhas
rejeitadas; 2 erro de uso (argumento, pasta que não existe, CNPJ malformado ou inválido);
3 base inutilizável ou importação que não terminou (base que não existe, não é um
snapshot, danificada ou incompleta; arquivo recusado, publicação incompleta, pasta sem
permissão, disco cheio, outra importação em andamento); 130 interrompido.
Todo erro é uma linha no stderr, sem traceback. ``importar`` só sai com 0 (ou 1) com a
publicação nova em uso; um leitor do progresso que fecha o pipe não muda isso.
"""
from __future__ import annotations

import argparse
import json
import os
import sqlite3
import sys
from pathlib import Path
from typing import Optional

from sorvane import settings
from sorvane.exceptions import RegistryUnavailableError

from . import cnpj as _cnpj
from . import registry_pg
from .registry_db import RegistroLocal, default_db_path

OK, NAO_ENCONTRADA, USO, BASE = 0, 1, 2, 3


def _parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog="sorvane-registro",
        description="Snapshot local do cadastro CNPJ (dados abertos da Receita Federal) em SQLite.",
    )
    sub = p.add_subparsers(dest="comando", required=True, metavar="COMANDO")
    imp = sub.add_parser("importar", help="importa a publicação mensal de uma pasta (CSV ou .zip)")
    imp.add_argument("pasta", metavar="PASTA", help="pasta com Empresas, Estabelecimentos, Socios...")
    imp.add_argument("--data", metavar="AAAA-MM-DD", default=None,
                     help="data da publicação (padrão: a dos nomes dos arquivos da Receita)")
    con = sub.add_parser("consultar", help="mostra o registro de um CNPJ em JSON")
    con.add_argument("cnpj", metavar="CNPJ")
    bus = sub.add_parser("buscar", help="busca uma empresa pela razão social e mostra o registro em JSON")
    bus.add_argument("nome", metavar="RAZAO_SOCIAL")
    for s in (imp, con, bus):
        s.add_argument("--db", metavar="ARQUIVO", default=None,
                       help="arquivo SQLite ou URL postgresql:// (padrão: $SORVANE_REGISTRY ou"
                            " ~/.local/share/sorvane/registro.db)")
    return p


def _stderr(linha: str) -> None:
    """Uma linha no stderr; um stderr fechado (``2>&1 | head``) não muda o resultado do comando."""
    try:
        print(linha, file=sys.stderr, flush=True)
    except (OSError, ValueError):
        pass


def _erro(msg: str) -> None:
    _stderr(f"sorvane-registro: erro: {' '.join(str(msg).split())}")


def _oserror(exc: OSError) -> str:
    alvo = exc.filename if exc.filename is not None else ""
    return f"{exc.strerror or exc}{': ' + str(alvo) if alvo else ''}"


def _importar(args: argparse.Namespace, db: "Path | str") -> int:
    from .registry_import import ImportacaoEmAndamento, importar

    pasta = Path(args.pasta)
    if not pasta.is_dir():
        _erro(f"pasta não encontrada: {pasta}")
        return USO
    try:
        if isinstance(db, str):  # URL de PostgreSQL
            r = registry_pg.importar(pasta, db, data_referencia=args.data)
        else:
            r = importar(pasta, db, data_referencia=args.data)
    except ImportacaoEmAndamento as exc:
        _erro(str(exc))
        return BASE
    except ValueError as exc:
        _erro(str(exc))
        return USO if args.data is not None and "data da publicação" in str(exc) else BASE
    if not r.importados and not r.pulados and not r.recusados:
        _erro(r.incompleta or f"nenhum arquivo do cadastro encontrado em {pasta}")
        return BASE
    for exc in r.recusados:
        _erro(f"arquivo recusado: {exc}")
    for campo, (qtd, amostras) in sorted(r.campos_invalidos.items()):
        _stderr(f"aviso: {qtd} valor(es) fora do formato em {campo} gravados como desconhecidos"
                f" (ex.: {amostras[0] if amostras else ''})")
    if not r.completa:
        _erro(f"publicação de {r.data_referencia} incompleta ({r.incompleta}); a base {_nome(db)} não foi trocada")
        return BASE
    if not r.trocada:  # completa mas não posta em uso: nunca um sucesso
        _erro(f"a publicação de {r.data_referencia} não foi posta em uso em {_nome(db)}")
        return BASE
    if r.rejeitadas:
        _erro(f"{r.rejeitadas} linha(s) rejeitada(s), guardadas na tabela 'rejeitadas' de {_nome(db)}")
        return NAO_ENCONTRADA
    return OK


def _nome(db: "Path | str") -> str:
    return registry_pg.mascarar_url(db) if isinstance(db, str) else str(db)


def _consultar(args: argparse.Namespace, db: "Path | str") -> int:
    if args.comando == "consultar":
        limpo = _cnpj.limpar_cnpj(args.cnpj)
        if len(limpo) != 14:
            _erro(f"CNPJ malformado: {args.cnpj!r} (são 14 caracteres)")
            return USO
        if not _cnpj.validar_cnpj(args.cnpj):
            _erro(f"CNPJ inválido: {args.cnpj!r} (dígitos verificadores não conferem)")
            return USO
    with (registry_pg.RegistroPg(db) if isinstance(db, str) else RegistroLocal(db)) as reg:
        registro = reg.lookup(args.cnpj) if args.comando == "consultar" else reg.search(args.nome)
    if registro is None:
        _erro(f"empresa não encontrada na publicação de {reg.data_referencia}")
        return NAO_ENCONTRADA
    sys.stdout.write(json.dumps(registro, ensure_ascii=False, indent=2) + "\n")
    sys.stdout.flush()
    return OK


def main(argv: Optional[list] = None) -> int:
    args = _parser().parse_args(argv)
    alvo = args.db or settings.value("registry") or ""
    # Uma URL de PostgreSQL fica texto (a senha só vai à conexão); um arquivo, caminho.
    db = alvo.strip() if registry_pg.e_url(alvo) else Path(args.db) if args.db else default_db_path()
    try:
        if args.comando == "importar":
            return _importar(args, db)
        return _consultar(args, db)
    except FileNotFoundError as exc:
        _erro(str(exc) if exc.filename is None else _oserror(exc))
        return BASE
    except (ValueError, RegistryUnavailableError) as exc:
        _erro(str(exc))
        return BASE
    except BrokenPipeError:
        # Leitor fechado (``| head``): sai quieto; o resto da saída vai para /dev/null para
        # que o fechamento do stdout na saída não escreva outro erro. Uma consulta já deu a
        # resposta a quem a leu; uma importação só tem sucesso com a publicação em uso, o
        # que ``_importar`` diz sozinho: um pipe fechado que chega aqui a interrompeu.
        try:
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, sys.stdout.fileno())
        except OSError:
            pass
        return BASE if args.comando == "importar" else OK
    except OSError as exc:
        _erro(_oserror(exc))
        return BASE
    except sqlite3.Error as exc:
        texto = str(exc)
        if "disk is full" in texto or "database or disk is full" in texto:
            _erro(f"disco cheio ao gravar {_nome(db)}; libere espaço e repita (a importação retoma de onde parou)")
        else:
            _erro(f"{_nome(db)}: {texto}")
        return BASE
    except KeyboardInterrupt:
        _stderr("sorvane-registro: interrompido (a próxima importação retoma de onde parou)")
        return 130


if __name__ == "__main__":  # pragma: no cover
    sys.exit(main())
