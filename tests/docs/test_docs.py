"""The user guide and the documentation site: every command they show runs as written,
the site builds strictly, and the configuration table lists every variable the code reads.

Every line of an ``sh`` block is a command and every ``python`` block a program, in the
README and then in the site's pages in the order of its navigation; they run in one shell
session, so ``. .venv/bin/activate`` and ``export`` carry over as they do for a reader who
starts at the README. The checkout is the project's files (links) with no ``build/``, and
a ``.venv`` that is the environment this suite runs in. A command too long or too costly
for the suite is listed below with the reason; a listed command that is no longer shown
fails the test too, so the list follows the documents.

Run by tools/test.sh, which has just installed the package, the demo's own set-up finds
it installed and takes seconds; with sources edited since the last install, the demo
builds and installs them first, as it would for a reader (minutes).
"""
import html
import runpy
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest
import yaml

from support.cli import ROOT, SETTINGS

NOT_RUN = {
    "bash tools/test.sh": "the whole suite, which this test is part of",
    "bash tools/servidor.sh": "a server that runs until stopped; tests/server starts the same command on 127.0.0.1",
    "pip install .": "builds and installs the package: the suite's environment was made that way",
    "pip install '.[openai]'": "builds and installs the package: the suite's environment was made that way",
    "pip install '.[ocr]'": "builds and installs the package: the suite's environment was made that way",
    "python -m venv .venv && .venv/bin/pip install scikit-build-core cmake ninja requests tenacity 'pydantic>=2' "
    "pypdfium2 jinja2 openai fpdf2 pillow pytest hypothesis": "downloads packages from PyPI",
    "PATH=.venv/bin:$PATH tools/dev-build.sh": "a second build of every native module, in place (minutes)",
    "PYTHONPATH=src .venv/bin/python -m pytest -q": "the whole suite, on the in-place build",
    "PATH=.venv/bin:$PATH tools/sanitize.sh": "the sanitizer build and the whole suite under it",
    "PYTHONPATH=src .venv/bin/python bench/run.py": "needs the in-place build of tools/dev-build.sh",
    "PYTHONPATH=src .venv/bin/python tools/gen_stubs.py": "needs the in-place build; tests/test_stubs.py checks the stubs",
    "python bench/run.py": "every benchmark, minutes; the one-file run shown with it runs instead",
    "sorvane-registro importar ~/dados/cnpj-2026-12": "needs a month of the Receita Federal's files, downloaded",
    "sorvane-registro importar ~/dados/cnpj/2026-06": "needs a month of the Receita Federal's files, downloaded",
    "sorvane-registro importar ~/dados/cnpj/2026-06 --db registro.db":
        "needs a month of the Receita Federal's files, downloaded",
    "sorvane-registro importar ~/dados/cnpj/2026-06 --db postgresql://user@host/db":
        "needs the Receita Federal's files and a PostgreSQL server",
    "nice -n 0 python bench/bench_registry.py 5000000 --dados /var/tmp/pub5m":
        "the import bench at the real test size, about 10 minutes on an idle machine",
    "dask scheduler --port 8786": "a server that runs until stopped, on a cluster's host",
    "dask worker tcp://verificador-1.interno:8786 --nworkers auto --nthreads 1": "a server on a cluster's host",
    "sorvane-verificar /srv/contratos -r --provider local --registry /srv/sorvane/registro.db --cluster "
    "tcp://verificador-1.interno:8786 --output resultados.jsonl": "needs the cluster of the two lines before",
    "python bench/bench_batch.py": "400 verifications, minutes",
    "sorvane-registro importar /data/cnpj/2026-06 --db postgresql://sorvane@db.internal/cadastro":
        "needs a month of the Receita Federal's files and a PostgreSQL server on another host",
    "sorvane-verificar --registry postgresql://sorvane@db.internal/cadastro contrato.pdf":
        "needs the PostgreSQL server of the line before",
    "python tools/score_corpus.py --corpus ../shared/contratos-reais --detalhes":
        "the real-layout contracts are kept beside the repository, not in it",
    "python tools/score_corpus.py --corpus examples/corpus --corpus ../shared/contratos-reais --json build/scores.json":
        "the real-layout contracts are kept beside the repository, not in it",
    "python tools/score_corpus.py --corpus examples/corpus/classes --render ../shared/contratos-reais/render.py":
        "the renderer of the real-layout contracts is kept beside the repository, not in it",
    "git worktree add --detach ../sorvane-before c34e51c": "an old commit's sources, for the call-cost comparison",
    "cp -a .venv ../sorvane-before/.venv": "an environment for the old build of the line before",
    "(cd ../sorvane-before && bash tools/test.sh --co -q)": "builds the old sources (minutes)",
    "python bench/call_cost.py --before ../sorvane-before/.venv/bin/python --repeat 2":
        "needs valgrind and the old build of the lines before; four processes under callgrind, minutes",
}
# A benchmark that misses its target on a loaded machine is a measurement, not a broken command.
STATUSES = {"python bench/run.py address": (0, 1)}


def documents():
    """The README, then the site's pages in the order of its navigation."""
    config = yaml.safe_load((ROOT / "mkdocs.yml").read_text(encoding="utf-8"))
    pages = []

    def walk(nav):
        for item in nav:
            value = next(iter(item.values())) if isinstance(item, dict) else item
            if isinstance(value, list):
                walk(value)
            else:
                pages.append(ROOT / config.get("docs_dir", "docs") / value)

    walk(config["nav"])
    return [ROOT / "README.md", *pages]


def steps():
    """(kind, text) in reading order: "sh" for a command line, "python" for a program."""
    found = []
    for doc in documents():
        for lang, body in re.findall(r"^```(\w*)\n(.*?)^```$", doc.read_text(encoding="utf-8"), re.M | re.S):
            if lang == "python":
                found.append(("python", body))
            elif lang == "sh":
                found += [("sh", line.strip()) for line in body.splitlines() if line.strip()]
    return found


def command(line):
    """The command without its comment (the README aligns comments with spaces)."""
    return re.sub(r"\s+#.*$", "", line)


def checkout(tmp_path):
    """The project's files, linked, with no build output; .venv is this suite's environment,
    with an activate script of its own (a copied environment's names the original)."""
    root = tmp_path / "sorvane"
    root.mkdir()
    for entry in ROOT.iterdir():
        if entry.name not in (".git", ".venv", "build"):
            (root / entry.name).symlink_to(entry)
    venv, prefix = root / ".venv", Path(sys.prefix)
    (venv / "bin").mkdir(parents=True)
    for entry in prefix.iterdir():
        if entry.name != "bin":
            (venv / entry.name).symlink_to(entry)
    for entry in (prefix / "bin").iterdir():
        if not entry.name.startswith("activate"):
            (venv / "bin" / entry.name).symlink_to(entry)
    (venv / "bin" / "activate").write_text(
        f'export VIRTUAL_ENV="{venv}"\nexport PATH="$VIRTUAL_ENV/bin:$PATH"\nhash -r\n', encoding="utf-8")
    return root


def test_every_command_shown_runs_as_written_in_order(tmp_path):
    shown = steps()
    commands = [command(text) for kind, text in shown if kind == "sh"]
    assert set(NOT_RUN) <= set(commands), "NOT_RUN lists commands the documents no longer show"
    # a command shown as an indented block would escape this test: everything runnable is fenced
    for doc in documents():
        assert not re.search(r"^(?:    )+(?:sorvane-|python |bash |pip |\. )", doc.read_text(encoding="utf-8"), re.M), doc
    runs = [(kind, text) for kind, text in shown if kind == "python" or command(text) not in NOT_RUN]
    assert any(text.startswith("sorvane-verificar") for _, text in runs)

    root = checkout(tmp_path)
    status_file = tmp_path / "status"
    script = [f'exec 3>"{status_file}"', f'cd "{root}"']
    for n, (kind, text) in enumerate(runs):
        script.append(f"echo '>>> step {n}'")
        if kind == "python":
            # a program is a file, as a reader saves it (worker processes import it by path)
            script.append(f"{{ mkdir -p build && cat > build/exemplo_{n}.py <<'SORVANE_README_PY'\n{text}"
                          f"SORVANE_README_PY\npython build/exemplo_{n}.py\n}}")
        else:
            script.append(f"{{ {text}\n}}")
        script.append(f'echo "{n} $?" >&3')
    env = {k: v for k, v in os.environ.items() if k not in SETTINGS and k != "VIRTUAL_ENV"}
    proc = subprocess.run(["bash", "-c", "\n".join(script)], cwd=root, env=env, capture_output=True, text=True,
                          timeout=900)
    log = proc.stdout + proc.stderr
    statuses = dict(map(int, line.split()) for line in status_file.read_text().splitlines())
    for n, (kind, text) in enumerate(runs):
        expected = STATUSES.get(command(text), (0,)) if kind == "sh" else (0,)
        assert statuses.get(n) in expected, f"step {n} ({text!r}) exited {statuses.get(n)}:\n{log[-4000:]}"
    assert "RESULTADO FINAL: APROVADO" in log and "| benchmark | Python baseline |" in log
    assert (root / "build" / "resultados.jsonl").read_text(encoding="utf-8").count("\n") == 1
    assert (root / "build" / "relatorios" / "contrato.html").is_file()
    assert (root / "build" / "site" / "index.html").is_file()


def test_the_site_builds_strictly_with_the_commands_own_help(tmp_path):
    site = tmp_path / "site"
    proc = subprocess.run([sys.executable, "-m", "mkdocs", "build", "--strict", "--site-dir", str(site)], cwd=ROOT,
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    page = (site / "cli" / "index.html").read_text(encoding="utf-8")
    bin_dir = Path(sys.executable).parent  # the environment's commands
    for argv in (["sorvane-verificar"], ["sorvane-registro"], ["sorvane-registro", "importar"]):
        help_text = subprocess.run([str(bin_dir / argv[0]), *argv[1:], "--help"], capture_output=True, text=True, timeout=60,
                                   env={**os.environ, "COLUMNS": "100"}).stdout
        assert help_text.startswith("usage:")
        assert html.escape(help_text.rstrip("\n"), quote=False) in page, argv


# Names built from a prefix at run time: the rate of each source of the rate limiter.
_PREFIXES = ("SORVANE_RATE_", "SORVANE_SANITIZER_")


def _variables_read() -> set:
    from sorvane import _ratelimit, settings

    # the package's, declared in sorvane.settings; the scripts' and the build's, by name
    names = {settings.env_var(name) for name in settings.Environment.model_fields}
    names |= {_ratelimit.env_name(source) for source in _ratelimit.DEFAULTS}
    files = [ROOT / "CMakeLists.txt", *ROOT.glob("src/**/*.py"), *ROOT.glob("native/**/*.[ch]pp"),
             *ROOT.glob("tools/*"), *ROOT.glob("bench/*.py")]
    for f in files:
        if f.is_file():
            names |= set(re.findall(r"\bSORVANE_[A-Z0-9_]*[A-Z0-9]\b(?!_)", f.read_text(encoding="utf-8", errors="replace")))
    return {n for n in names if n + "_" not in _PREFIXES}


def test_the_configuration_table_is_the_one_the_declarations_give():
    # tools/gen_settings_doc.py writes the package's table from sorvane.settings; a variable
    # declared, dropped or redescribed without running it leaves the page stale.
    gen = runpy.run_path(str(ROOT / "tools" / "gen_settings_doc.py"))
    page = (ROOT / "docs" / "configuration.md").read_text(encoding="utf-8")
    assert gen["render"](page) == page, "docs/configuration.md is stale: run python tools/gen_settings_doc.py"


def test_the_configuration_table_lists_every_variable_the_code_reads():
    table = (ROOT / "docs" / "configuration.md").read_text(encoding="utf-8")
    listed = set(re.findall(r"^\| `(SORVANE_[A-Z0-9_]+\*?)`", table, re.M))
    read = _variables_read()
    assert read - listed == set(), "read by the code, missing from docs/configuration.md"
    assert {n for n in listed if not n.endswith("*")} - read == set(), "listed, but read nowhere"
    assert {n[:-1] for n in listed if n.endswith("*")} <= set(_PREFIXES)
