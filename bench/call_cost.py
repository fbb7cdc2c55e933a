"""Instructions per call of every public native callable, two builds side by side, under callgrind.

    python bench/call_cost.py --before /path/to/old/venv/bin/python             # after: this interpreter
    python bench/call_cost.py --before OLD_PY --after NEW_PY --repeat 2 --only cnpj

Each build runs in one interpreter process under valgrind's callgrind (one process per
build and per repeat, the builds side by side), instrumented only once the package and
the arguments are loaded (``--instr-atstart=no``, then ``callgrind_control --instr=on``).
For every case below the process runs a loop calling it, between two markers:
``os.getpgrp()`` right before the loop zeroes callgrind's counters
(``--zero-before=getpgrp``) and ``os.getppid()`` right after it writes them out
(``--dump-before=getppid``), so a dump holds the loop and nothing else. The loop runs
once K times and once 2K times: the difference is K turns of the loop with the markers'
own cost cancelled out; less K turns of an empty loop, divided by K, it is one call as a
caller pays it: the attribute and argument loads of the call site, the call, the
argument parsing, the work, building the result and dropping it.

Instruction counts do not depend on the machine's load. With the hash seed, the
environment and the garbage collector fixed, they repeat from one process to the next,
to the instruction for most calls (``--repeat 2`` names those that moved, and by how
much); each loop is run once before it is measured, so that the interpreter's
specialised instructions and caches are in place, and measured twice (the second is the
figure; a call whose two measures disagree is named under the table).

A callable that one build does not have shows "—". Calls that end in an exception (a
missing file, a missing API key) are measured with it: the exception is the result.
Lookups that reach a service are pointed at a closed port on 127.0.0.1, so they
measure the refused connection, never the network.

Prints a Markdown table and a summary (median change, worst case). The exit status is
not about the figures: 1 only when a measuring process fails.
"""
from __future__ import annotations

import argparse
import json
import os
import pathlib
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

HERE = pathlib.Path(__file__).resolve()

# (what is resolved to see whether the build has it, the call as written in the loop, K).
# Names used in the calls are set up by fixtures() in the measuring process.
K = 100
CASES: list[tuple[str, str, int]] = [
    # CNPJ: masked, bare, alphanumeric, inside text, empty, None, invalid.
    ("cnpj.limpar_cnpj", "cnpj.limpar_cnpj('11.222.333/0001-81')", K),
    ("cnpj.limpar_cnpj", "cnpj.limpar_cnpj('11222333000181')", K),
    ("cnpj.limpar_cnpj", "cnpj.limpar_cnpj('12.ABC.345/01DE-35')", K),
    ("cnpj.limpar_cnpj", "cnpj.limpar_cnpj('CNPJ: 60.746.948/0001-12, sede')", K),
    ("cnpj.limpar_cnpj", "cnpj.limpar_cnpj(None)", K),
    ("cnpj.validar_cnpj", "cnpj.validar_cnpj('11.222.333/0001-81')", K),
    ("cnpj.validar_cnpj", "cnpj.validar_cnpj('11222333000181')", K),
    ("cnpj.validar_cnpj", "cnpj.validar_cnpj('12.ABC.345/01DE-35')", K),
    ("cnpj.validar_cnpj", "cnpj.validar_cnpj('CNPJ: 60.746.948/0001-12, sede')", K),
    ("cnpj.validar_cnpj", "cnpj.validar_cnpj('11.222.333/0001-82')", K),
    ("cnpj.validar_cnpj", "cnpj.validar_cnpj('')", K),
    ("cnpj.formatar_cnpj", "cnpj.formatar_cnpj('11.222.333/0001-81')", K),
    ("cnpj.formatar_cnpj", "cnpj.formatar_cnpj('11222333000181')", K),
    ("cnpj.formatar_cnpj", "cnpj.formatar_cnpj('12abc34501de35')", K),
    ("cnpj.formatar_cnpj", "cnpj.formatar_cnpj('CNPJ: 60.746.948/0001-12, sede')", K),
    ("cnpj.formatar_cnpj", "cnpj.formatar_cnpj('123456')", K),
    ("cnpj._calcular_digito_cnpj", "cnpj._calcular_digito_cnpj('112223330001', PESOS_1)", K),
    ("cnpj._normalizar_endereco", "cnpj._normalizar_endereco(ENDERECO)", K),
    ("cnpj.comparar_enderecos", "cnpj.comparar_enderecos(ENDERECO, REGISTRO_ENDERECO)", K),
    ("cnpj.comparar_enderecos", "cnpj.comparar_enderecos(ENDERECO, REGISTRO_ENDERECO, 0.5)", K),
    ("cnpj.comparar_enderecos", "cnpj.comparar_enderecos('', REGISTRO_ENDERECO)", K),
    ("cnpj.comparar_partes_endereco", "cnpj.comparar_partes_endereco(ENDERECO, REGISTRO_ENDERECO)", K),
    # Lookups: invalid input answered before any request; the two raw services refused locally.
    ("cnpj.consultar_cnpj", "cnpj.consultar_cnpj('123')", K),
    ("cnpj.consultar_cnpj_online", "cnpj.consultar_cnpj_online('123')", K),
    ("cnpj._consultar_cnpj_estrito", "cnpj._consultar_cnpj_estrito('123')", K),
    ("cnpj.buscar_cnpj_por_nome", "cnpj.buscar_cnpj_por_nome('')", K),
    ("cnpj.buscar_cnpj_por_nome", "cnpj.buscar_cnpj_por_nome('', 'SP')", K),
    ("cnpj._buscar_cnpj_por_nome_estrito", "cnpj._buscar_cnpj_por_nome_estrito('')", K),
    ("cnpj.buscar_empresa", "cnpj.buscar_empresa()", K),
    ("cnpj.buscar_empresa", "cnpj.buscar_empresa(cnpj='123', nome='', uf='SP')", K),
    ("cnpj.buscar_empresa_completo", "cnpj.buscar_empresa_completo()", K),
    ("cnpj.buscar_empresa_completo",
     "cnpj.buscar_empresa_completo(cnpj='123', nome='', uf='SP', usar_ai_search=False, openai_api_key=None)", K),
    ("cnpj._consultar_brasil_api", "cnpj._consultar_brasil_api('11222333000181')", 10),
    ("cnpj._consultar_receita_ws", "cnpj._consultar_receita_ws('11222333000181')", 10),
    ("ie.buscar_ie_por_cnpj", "ie.buscar_ie_por_cnpj('123')", K),
    ("ie._normalize_registration", "ie._normalize_registration(REGISTRATION)", K),
    ("ie._normalize_registration", "ie._normalize_registration({})", K),
    # Keywords and the registry importer.
    ("keywords.normalizar_texto", "keywords.normalizar_texto('  José da CONCEIÇÃO ')", K),
    ("keywords.normalizar_texto", "keywords.normalizar_texto(PAGINA)", 20),
    ("keywords.validar_documento_contrato", "keywords.validar_documento_contrato(PAGINA)", 20),
    ("registro.linhas", "registro.linhas(LINHAS, 0, 10, 'estabelecimentos', 9, TABELA, SAIDA)", K),
    ("registro.linhas", "registro.linhas(LINHAS_EMPRESAS, 0, 10, 'empresas', 9, TABELA, SAIDA)", K),
    ("registro.utf8_em_latin1", "registro.utf8_em_latin1('SERVIÃ\\x87OS DE LIMPEZA')", K),
    ("registro.utf8_em_latin1", "registro.utf8_em_latin1('PADARIA SAO JOAO LTDA')", K),
    # Extraction.
    ("ex.normalize_mode", "ex.normalize_mode('RAG')", K),
    ("ex.normalize_mode", "ex.normalize_mode(None)", K),
    ("ex.build_direct_content", "ex.build_direct_content(b'%PDF-1.4 bench', 'Quem assina?', 'openai')", K),
    ("ex.build_direct_content",
     "ex.build_direct_content(b'%PDF-1.4 bench', 'Quem assina?', 'anthropic', 'contrato.pdf')", K),
    ("ex.cosine_similarity", "ex.cosine_similarity(VETOR, VETORES[0])", K),
    ("ex.top_k_por_similaridade", "ex.top_k_por_similaridade(VETOR, VETORES, 5)", 20),
    ("ex.chunk_pages", "ex.chunk_pages(PAGINAS)", 20),
    ("ex.chunk_pages", "ex.chunk_pages(PAGINAS, 1000, 100)", 20),
    ("ex.context_signature", "ex.context_signature(PERGUNTAS[0])", K),
    ("ex.group_questions", "ex.group_questions(PERGUNTAS, 3)", K),
    ("ex.build_batch_prompt", "ex.build_batch_prompt(PERGUNTAS, 'Texto do contrato.')", K),
    ("ex.build_batch_schema", "ex.build_batch_schema(PERGUNTAS[:2])", 5),
    ("ex.fold", "ex.fold('  José da CONCEIÇÃO ')", K),
    ("ex.fold", "ex.fold(PAGINA)", 20),
    # Resilience.
    ("res._log_retry", "res._log_retry(RETRY_STATE)", K),
    ("res._is_transient", "res._is_transient(res.RETRYABLE_EXCEPTIONS, RETRY_STATE.outcome.exception())", K),
    ("res._wait_retry_after", "res._wait_retry_after(NO_WAIT, 60.0, RETRY_STATE)", K),
    ("res.create_retry_decorator", "res.create_retry_decorator()", 20),
    ("res.create_retry_decorator", "res.create_retry_decorator(5, 0.5, 8.0)", 20),
    ("res.CircuitBreaker", "res.CircuitBreaker()", K),
    ("res.CircuitBreaker", "res.CircuitBreaker(failure_threshold=3, recovery_timeout=30)", K),
    ("res.CircuitBreaker.state", "BREAKER.state", K),
    ("res.CircuitBreaker.state", "BREAKER_OPEN.state", K),
    ("res.CircuitBreaker._recovery_elapsed", "BREAKER_OPEN._recovery_elapsed()", K),
    ("res.CircuitBreaker.can_execute", "BREAKER.can_execute()", K),
    ("res.CircuitBreaker.can_execute", "BREAKER_OPEN.can_execute()", K),
    ("res.CircuitBreaker.record_success", "BREAKER.record_success()", K),
    ("res.CircuitBreaker.record_failure", "BREAKER_FAILING.record_failure()", K),
    ("res.CircuitBreaker.record_timeout", "BREAKER_OPEN.record_timeout()", K),
    ("res.CircuitBreaker.reset", "BREAKER.reset()", K),
    # The contract checker.
    ("checker.ContractChecker", "checker.ContractChecker('BR', openai_api_key='bench', verbose=False)", 10),
    ("checker.ContractChecker",
     "checker.ContractChecker('BR', api_token='t', openai_api_key='bench', provider='openai', azure_api_key=None, "
     "azure_endpoint=None, azure_deployment=None, azure_api_version='2024-02-15-preview', model='gpt-4o', "
     "verbose=False, usar_ai_search=False)", 10),
    ("checker.ContractChecker.auth", "CHECKER.auth", K),
    ("checker.ContractChecker.token", "CHECKER.token", K),
    ("checker.ContractChecker.provider", "CHECKER.provider", K),
    ("checker.ContractChecker._log", "CHECKER._log('mensagem')", K),
    ("checker.ContractChecker._log", "CHECKER_VERBOSE._log('mensagem', '✅')", K),
    ("checker.ContractChecker._init_sorvane", "CHECKER._init_sorvane()", K),
    ("checker.ContractChecker._setup_questions", "CHECKER._setup_questions()", K),
    ("checker.ContractChecker._normalizar_texto", "CHECKER._normalizar_texto('  José da CONCEIÇÃO ')", K),
    ("checker.ContractChecker._comparar_nomes",
     "CHECKER._comparar_nomes('Ana Beatriz Gonçalves', 'ANA BEATRIZ GONCALVES FERREIRA')", K),
    ("checker.ContractChecker._comparar_nomes", "CHECKER._comparar_nomes('Carlos Eduardo Lima', 'Roberto Carlos')", K),
    ("checker.ContractChecker._verificar_poder_assinatura",
     "CHECKER._verificar_poder_assinatura('Fernanda Lima Castro', QSA)", K),
    ("checker.ContractChecker._validar_empresas", "CHECKER._validar_empresas([])", K),
    ("checker.ContractChecker._validar_assinaturas", "CHECKER._validar_assinaturas([], {})", K),
    ("checker.ContractChecker.verificar", "CHECKER.verificar('/nonexistent/contrato.pdf')", K),
    ("checker.ContractChecker._imprimir_relatorio",
     "CHECKER_VERBOSE._imprimir_relatorio('APROVADO', 'Tudo confere.', ['cnpj'], [], ['endereco'], [], [], {}, "
     "METRICAS)", 20),
    ("checker.verificar_contrato", "checker.verificar_contrato('/nonexistent/contrato.pdf', 'BR', verbose=False)", K),
    ("checker.resultado_pendente", "checker.resultado_pendente('Sem texto.')", K),
    ("checker.resultado_pendente", "checker.resultado_pendente('Sem texto.', ['empresas', 'assinaturas'])", K),
]

# Where the lookups go: a port on this machine that nothing listens on.
CLOSED = "http://127.0.0.1:9"

# The names the calls use for the native modules.
MODULES = {
    "cnpj": "sorvane.contract.countries.br.cnpj",
    "ie": "sorvane.contract.countries.br.ie",
    "keywords": "sorvane.contract.countries.br.keywords",
    "registro": "sorvane.contract.countries.br._registro",
    "ex": "sorvane.extraction",
    "res": "sorvane.resilience",
    "checker": "sorvane.contract.checker",
}


# ---------------------------------------------------------------------------
# The measuring process (run under callgrind)
# ---------------------------------------------------------------------------

def fixtures() -> dict:
    """The modules and arguments the calls name, built once, before anything is measured."""
    import importlib
    import logging
    from types import SimpleNamespace as NS

    logging.basicConfig(handlers=[logging.FileHandler(os.devnull)], level=logging.INFO, force=True)
    for var in ("HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy"):
        os.environ[var] = CLOSED
    for var in ("NO_PROXY", "no_proxy", "OPENAI_API_KEY", "AZURE_OPENAI_API_KEY"):
        os.environ.pop(var, None)
    # No waiting for a turn of the services' rate limits (where the build has them): a wait
    # is time, not instructions, and ReceitaWS allows three requests a minute.
    os.environ.update({f"SORVANE_RATE_{s}": "off" for s in ("BRASILAPI", "RECEITAWS", "CASADOSDADOS", "CNPJA")})
    os.environ["SORVANE_RATE_DIR"] = "off"
    ns: dict = {alias: importlib.import_module(name) for alias, name in MODULES.items()}
    for name in ("BRASIL_API_URL", "RECEITA_WS_URL"):
        setattr(ns["cnpj"], name, CLOSED + "/{cnpj}")

    ns["PESOS_1"] = [5, 4, 3, 2, 9, 8, 7, 6, 5, 4, 3, 2]
    ns["ENDERECO"] = "Av. Paulista, nº 1.000, 10º andar, Bela Vista, São Paulo - SP, CEP 01310-100"
    ns["REGISTRO_ENDERECO"] = {"endereco": {
        "logradouro": "AVENIDA PAULISTA", "numero": "1000", "complemento": "ANDAR 10", "bairro": "BELA VISTA",
        "cidade": "SAO PAULO", "uf": "SP", "cep": "01310-100"}}
    ns["REGISTRATION"] = {"number": "110042490114", "state": "SP", "enabled": True, "statusDate": "2004-12-22",
                          "status": {"id": 1, "text": "Sem restrição"}, "type": {"id": 1, "text": "IE Normal"}}
    palavras = ("contrato cláusula vigência pagamento rescisão CONTRATANTE CONTRATADA objeto valor foro "
                "prestação serviços mensal R$ 12.500,00 São Paulo/SP CNPJ 12.345.678/0001-90 nº §").split()
    ns["PAGINA"] = " ".join(palavras[(i * 7) % len(palavras)] for i in range(300))      # about 2,500 characters

    def linha(campos):
        return ";".join(f'"{c}"' for c in campos)

    estab = ["12345678", "0001", "95", "1", "PADARIA AÇAÍ", "02", "20150310", "00", "", "", "20150310",
             "6201501", "", "RUA", "JOÃO", "1", "", "CENTRO", "01001000", "SP", "7107", "", "", "", "", "", "",
             "a@b.example", "", ""]
    ns["LINHAS"] = [linha(estab)] * 3
    ns["LINHAS_EMPRESAS"] = [linha(["12345678", "PADARIA SÃO JOÃO LTDA", "2062", "49", "1000,00", "03", ""])] * 3
    from sorvane.contract.countries.br import registry_db
    ns["TABELA"] = getattr(registry_db, "_TABELA_BYTES", None)
    ns["SAIDA"] = []

    ns["VETOR"] = [((i * 37) % 101 - 50) / 997 for i in range(1536)]
    ns["VETORES"] = [[((i * (j + 3)) % 103 - 51) / 991 for i in range(1536)] for j in range(50)]
    ns["PAGINAS"] = [NS(text=(ns["PAGINA"] * (1 + n % 2))[: 800 + 400 * n], metadata={"page": n + 1})
                     for n in range(8)]

    def pergunta(i, **extra):
        return NS(config=NS(id=f"campo_{i}", name=f"Campo {i}", description="Responda em JSON." if i % 2 else None),
                  user_prompt=f"Extraia o campo {i}:\n{{texto}}", **extra)

    ns["PERGUNTAS"] = [pergunta(i, keywords=["cnpj", "razão"] if i % 2 else ["assinatura"], page_range=None,
                                response_model=None) for i in range(6)]

    import tenacity
    state = tenacity.RetryCallState(tenacity.Retrying(stop=tenacity.stop_after_attempt(4)), None, (), {})
    state.attempt_number = 2
    outcome = tenacity.Future(2)
    outcome.set_exception(TimeoutError("lento"))
    state.outcome = outcome
    state.next_action = tenacity.RetryAction(1.5)
    ns["RETRY_STATE"] = state
    ns["NO_WAIT"] = tenacity.wait_none()

    res = ns["res"]
    ns["BREAKER"] = res.CircuitBreaker()
    ns["BREAKER_OPEN"] = res.CircuitBreaker(failure_threshold=1, recovery_timeout=3600)
    ns["BREAKER_OPEN"].record_failure()
    ns["BREAKER_FAILING"] = res.CircuitBreaker(failure_threshold=10 ** 9)

    checker = ns["checker"]
    ns["CHECKER"] = checker.ContractChecker("BR", openai_api_key="bench", verbose=False)
    # The client is taken as made: the first real call imports openai, far too slow under callgrind.
    ns["CHECKER"]._sorvane_available = True
    # The questions go to a stand-in client; the engine's classes they are made of load here.
    ns["CHECKER"]._client = NS(add_question=lambda question: None)
    importlib.import_module("sorvane").Question
    ns["CHECKER_VERBOSE"] = checker.ContractChecker("BR", openai_api_key="bench", verbose=True)
    ns["QSA"] = {"socios": [
        {"nome": n, "qualificacao": "Sócio", "nome_representante": r, "qualificacao_representante": "Procurador"}
        for n, r in [("ROBERTO CARLOS MENEZES", ""), ("HOLDING PARANÁ PARTICIPAÇÕES S/A", "FERNANDA LIMA CASTRO"),
                     ("LUCIANA DE ALMEIDA PRADO", "")]]}
    ns["METRICAS"] = NS(tokens=1234, cost_usd=0.0123, time_seconds=4.5, ocr=None)
    return ns


def resolve(ns: dict, target: str):
    obj = ns[target.split(".")[0]]
    for part in target.split(".")[1:]:
        obj = vars(obj)[part] if isinstance(obj, type) and part in vars(obj) else getattr(obj, part)
    return obj


def is_native(obj) -> bool:
    target = obj.fget if isinstance(obj, property) else obj
    if isinstance(target, type):
        return not hasattr(target.__init__, "__code__")
    return not hasattr(target, "__code__")


def loop(ns: dict, call: str):
    """A function running ``call`` n times; the exception a call ends in is part of the call."""
    body = f"try:\n            {call}\n        except Exception:\n            pass" if call else "pass"
    src = f"def _loop(_n):\n    for _ in _n:\n        {body}\n"
    exec(compile(src, "<call_cost>", "exec"), ns)
    return ns.pop("_loop")


def outcome(ns: dict, call: str) -> str:
    try:
        value = eval(call, ns)
    except Exception as e:  # noqa: BLE001 - the outcome is reported, whatever it is
        return type(e).__name__
    return type(value).__name__


def child(manifest_path: str, only: str | None) -> int:
    import gc

    ns = fixtures()
    sys.stdout.flush()
    # The collector stays off from here: a collection inside a loop would be counted, and one
    # between the loops (a walk over every object of the process) costs more than all of them.
    gc.collect()
    gc.disable()
    # Instructions are counted from here on: the start-up and the imports above ran uninstrumented.
    subprocess.run(["callgrind_control", "--instr=on", str(os.getpid())], check=True, capture_output=True,
                   timeout=600)
    windows: list = []
    cases: list = []

    def measure(tag, fn, k):
        fn(range(k))                  # caches and specialised instructions in place
        for rep in (0, 1):
            for n in (k, 2 * k):
                os.getpgrp()          # counters zeroed here
                fn(range(n))
                os.getppid()          # and written out here
                windows.append([tag, n // k, rep])

    empty = loop(ns, "")
    for _ in range(3):                # the first turns of measure() itself, discarded
        measure("warm", empty, K)
    measure("empty", empty, K)
    for i, (target, call, k) in enumerate(CASES):
        if only and not re.search(only, call):
            continue
        entry = {"index": i, "k": k}
        try:
            obj = resolve(ns, target)
        except (AttributeError, KeyError):
            entry["status"] = "absent"
        else:
            entry.update(status="ok", native=is_native(obj), outcome=outcome(ns, call))
            measure(i, loop(ns, call), k)
            # Loops that fill a list leave it as they found it.
            ns["SAIDA"].clear()
        cases.append(entry)
    measure("empty_end", empty, K)
    pathlib.Path(manifest_path).write_text(json.dumps({"windows": windows, "cases": cases}), encoding="utf-8")
    return 0


def check() -> int:
    """Every call once, without callgrind: the build has it, it is native, and it runs
    (an exception it ends in is fine, one that says the call itself is wrong is not)."""
    ns = fixtures()
    broken = 0
    for target, call, _ in CASES:
        try:
            obj = resolve(ns, target)
        except (AttributeError, KeyError):
            result = "absent"
        else:
            result = outcome(ns, call) if is_native(obj) else "not native"
        bad = result in ("absent", "not native", "NameError", "TypeError", "AttributeError", "KeyError")
        broken += bad
        print(f"{'BROKEN' if bad else 'ok'}\t{result}\t{call}")
    return 1 if broken else 0


# ---------------------------------------------------------------------------
# The driver
# ---------------------------------------------------------------------------

def child_env(python: str) -> dict:
    keep = {k: os.environ[k] for k in ("PATH", "HOME", "TMPDIR") if k in os.environ}
    return {**keep, "PYTHONHASHSEED": "0", "PYTHONDONTWRITEBYTECODE": "1", "PYTHONNOUSERSITE": "1",
            "LC_ALL": "C.UTF-8", "HTTP_PROXY": CLOSED, "HTTPS_PROXY": CLOSED, "http_proxy": CLOSED,
            "https_proxy": CLOSED}


def run_build(python: str, workdir: pathlib.Path, only: str | None, timeout: float, keep: bool) -> dict:
    """One measuring process under callgrind: {case index: instructions per call}, and the raw windows."""
    workdir.mkdir(parents=True, exist_ok=True)
    out = workdir / "callgrind.out"
    manifest = workdir / "manifest.json"
    cmd = ["valgrind", "--tool=callgrind", "--instr-atstart=no", f"--callgrind-out-file={out}", "--zero-before=getpgrp",
           "--dump-before=getppid", "--dump-instr=no", "--dump-line=no", "--collect-systime=no",
           python, str(HERE), "--child", str(manifest)]
    if only:
        cmd += ["--only", only]
    with open(workdir / "log.txt", "w", encoding="utf-8") as log:
        proc = subprocess.run(cmd, cwd=workdir, env=child_env(python), stdout=log, stderr=subprocess.STDOUT,
                              timeout=timeout)
    if proc.returncode != 0 or not manifest.exists():
        tail = (workdir / "log.txt").read_text(encoding="utf-8", errors="replace")[-3000:]
        raise RuntimeError(f"{python}: measuring process failed (exit {proc.returncode}):\n{tail}")
    data = json.loads(manifest.read_text(encoding="utf-8"))
    dumps = sorted(workdir.glob("callgrind.out.*"), key=lambda p: int(p.suffix[1:]))
    if len(dumps) != len(data["windows"]):
        raise RuntimeError(f"{python}: {len(dumps)} dumps for {len(data['windows'])} measured loops")
    counts: dict = {}
    for (tag, n, rep), path in zip(data["windows"], dumps):
        text = path.read_text(encoding="utf-8", errors="replace")
        m = re.search(r"^summary:\s*(\d+)", text, re.M)
        if not m:
            raise RuntimeError(f"{path}: no summary line")
        counts[(str(tag), n, rep)] = int(m.group(1))

    def turn(tag, k, rep):
        """Instructions of one more turn of a loop: a window of 2k turns less a window of k (the
        markers' own cost, the same in both, cancels out)."""
        return (counts[(tag, 2, rep)] - counts[(tag, 1, rep)]) / k

    empty = turn("empty", K, 1)
    if any(turn(tag, K, rep) != empty for tag in ("empty", "empty_end") for rep in (0, 1)):
        raise RuntimeError(f"{python}: the empty loop's turn did not cost the same throughout: "
                           + ", ".join(str(turn(t, K, r)) for t in ("empty", "empty_end") for r in (0, 1)))
    per_call, steady = {}, {}
    for case in data["cases"]:
        if case["status"] != "ok":
            continue
        tag, k = str(case["index"]), case["k"]
        per_call[case["index"]] = turn(tag, k, 1) - empty
        steady[case["index"]] = turn(tag, k, 0) - empty
    if keep:
        # Which dump is which loop, for callgrind_annotate.
        names = [f"{p.name}\t{t}\t{n}K\t{r}\t{CASES[int(t)][1] if str(t).isdigit() else t}"
                 for (t, n, r), p in zip(data["windows"], dumps)]
        (workdir / "dumps.tsv").write_text("\n".join(names) + "\n", encoding="utf-8")
    else:
        shutil.rmtree(workdir, ignore_errors=True)
    return {"per_call": per_call, "steady": steady, "cases": {c["index"]: c for c in data["cases"]},
            "empty": empty}


def fmt(n: float | None) -> str:
    return "—" if n is None else f"{n:,.0f}"


def main(argv: list[str]) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--before", help="interpreter of the old build (its environment has the old package)")
    ap.add_argument("--after", default=sys.executable, help="interpreter of the new build (default: this one)")
    ap.add_argument("--repeat", type=int, default=1, help="measuring processes per build (2 shows they agree)")
    ap.add_argument("--only", help="regular expression: only the calls it finds")
    ap.add_argument("--jobs", type=int, default=2, help="measuring processes at a time")
    ap.add_argument("--timeout", type=float, default=3600, help="seconds allowed to one measuring process")
    ap.add_argument("--keep", metavar="DIR", help="keep callgrind's files there (dumps.tsv says which loop each is)")
    ap.add_argument("--check", action="store_true",
                    help="run every call once in this interpreter, no callgrind, and say which are broken")
    ap.add_argument("--child", help=argparse.SUPPRESS)
    args = ap.parse_args(argv[1:])
    if args.child:
        return child(args.child, args.only)
    if args.check:
        return check()
    if shutil.which("valgrind") is None:
        print("valgrind is not installed (Debian: apt-get install valgrind)", file=sys.stderr)
        return 1

    builds = ([("before", args.before)] if args.before else []) + [("after", args.after)]
    tmp = pathlib.Path(args.keep) if args.keep else pathlib.Path(tempfile.mkdtemp(prefix="call_cost."))
    jobs = [(name, python, r) for name, python in builds for r in range(args.repeat)]
    print(f"measuring {len(jobs)} processes under callgrind ...", file=sys.stderr, flush=True)
    try:
        with ThreadPoolExecutor(max(1, args.jobs)) as pool:
            futures = {job: pool.submit(run_build, job[1], tmp / f"{job[0]}{job[2]}", args.only, args.timeout,
                                        bool(args.keep))
                       for job in jobs}
            results = {job: f.result() for job, f in futures.items()}
    except (RuntimeError, subprocess.TimeoutExpired) as e:
        print(e, file=sys.stderr)
        return 1
    finally:
        if not args.keep:
            shutil.rmtree(tmp, ignore_errors=True)

    first = {name: results[(name, python, 0)] for name, python in builds}
    # Repeatability: every process of a build gives the same figure for every call.
    spread: dict = {}
    for name, python in builds:
        for r in range(1, args.repeat):
            other = results[(name, python, r)]["per_call"]
            for i, v in first[name]["per_call"].items():
                d = abs(other.get(i, v) - v)
                if d:
                    spread[i] = max(spread.get(i, 0.0), d / v * 100 if v else float("inf"))
    unsteady = sorted({i for name, _ in builds for i, v in first[name]["per_call"].items()
                       if abs(first[name]["steady"][i] - v) > max(2.0, 0.005 * abs(v))})

    after = first["after"]
    before = first.get("before")
    rows, changes = [], []
    for i in sorted(after["cases"]):
        target, call, k = CASES[i]
        a = after["per_call"].get(i)
        b = before["per_call"].get(i) if before else None
        notes = []
        for name, res in (("before", before), ("after", after)):
            case = res["cases"].get(i) if res else None
            if case and case["status"] == "ok" and not case["native"]:
                notes.append(f"Python in {name}")
        if before and a is not None and b is not None:
            oa, ob = after["cases"][i]["outcome"], before["cases"][i]["outcome"]
            if oa != ob:
                notes.append(f"result {ob} → {oa}")
        change = ""
        if a is not None and b is not None and b > 0:
            pct = (a - b) / b * 100
            changes.append((pct, call))
            change = f"{pct:+.1f} %"
        outcome = after["cases"][i].get("outcome", "")
        shown = f"`{call}`" + (f" → {outcome}" if outcome else "") + (f" ({'; '.join(notes)})" if notes else "")
        rows.append((shown, fmt(b), fmt(a), change or "—"))
    print("| call (→ result) | before: instructions per call | after | change |")
    print("|---|---:|---:|---:|")
    for r in rows:
        print("| " + " | ".join(r) + " |")
    print()
    if changes:
        worst = max(changes)
        best = min(changes)
        print(f"{len(changes)} calls in both builds: median change {statistics.median(c for c, _ in changes):+.1f} %, "
              f"worst {worst[0]:+.1f} % (`{worst[1]}`), best {best[0]:+.1f} % (`{best[1]}`).")
    if args.repeat > 1:
        if spread:
            print(f"{args.repeat} processes per build: the same figure for every call but "
                  + ", ".join(f"`{CASES[i][1]}` (up to {p:.2f} %)" for i, p in sorted(spread.items())) + ".")
        else:
            print(f"{args.repeat} processes per build: the same figure for every call.")
    print(f"Empty loop turn: {after['empty']:.1f} instructions (after)"
          + (f", {before['empty']:.1f} (before)" if before else "") + ", subtracted.")
    if unsteady:
        print("Calls whose cost differs between the two measured loops of a process (state carried "
              "from call to call): " + ", ".join(f"`{CASES[i][1]}`" for i in unsteady) + ".")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
