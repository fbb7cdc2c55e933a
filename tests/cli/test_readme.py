"""The README's commands, run as written and in the order shown, in a fresh checkout.

Every line of the README's ``sh`` blocks is a command and every ``python`` block a
program; they run in one shell session, so ``. .venv/bin/activate`` and ``export`` carry
over as they do for a reader. The checkout is the project's files (links) with no
``build/``, and a ``.venv`` that is the environment this suite runs in. A command too long
or too costly for the suite is listed below with the reason; a listed command that is no
longer in the README fails the test too, so the list follows the README.

Run by tools/test.sh, which has just installed the package, the demo's own set-up finds
it installed and takes seconds; with sources edited since the last install, the demo
builds and installs them first, as it would for a reader (minutes).
"""
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

from support.cli import ROOT, SETTINGS

NOT_RUN = {
    "bash tools/test.sh": "the whole suite, which this test is part of",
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
    "python bench/run.py": "every benchmark, minutes; the README's one-file run of it runs instead",
    "sorvane-registro importar ~/dados/cnpj-2026-12": "needs a month of the Receita Federal's files, downloaded",
    "dask scheduler --port 8786": "a server that runs until stopped, on a cluster's host",
    "dask worker tcp://verificador-1.interno:8786 --nworkers auto --nthreads 1": "a server on a cluster's host",
    "sorvane-verificar /srv/contratos -r --provider local --registry /srv/sorvane/registro.db --cluster "
    "tcp://verificador-1.interno:8786 --output resultados.jsonl": "needs the cluster of the two lines before",
    "python bench/bench_batch.py": "400 verifications, minutes",
    "git worktree add --detach ../sorvane-before c34e51c": "an old commit's sources, for the call-cost comparison",
    "cp -a .venv ../sorvane-before/.venv": "an environment for the old build of the line before",
    "(cd ../sorvane-before && bash tools/test.sh --co -q)": "builds the old sources (minutes)",
    "python bench/call_cost.py --before ../sorvane-before/.venv/bin/python --repeat 2":
        "needs valgrind and the old build of the lines before; four processes under callgrind, minutes",
}
# A benchmark that misses its target on a loaded machine is a measurement, not a broken command.
STATUSES = {"python bench/run.py address": (0, 1)}


def readme_steps():
    """(kind, text) in README order: "sh" for a command line, "python" for a program."""
    steps = []
    for lang, body in re.findall(r"^```(\w*)\n(.*?)^```$", (ROOT / "README.md").read_text(encoding="utf-8"),
                                 re.M | re.S):
        if lang == "python":
            steps.append(("python", body))
        elif lang == "sh":
            steps += [("sh", line.strip()) for line in body.splitlines() if line.strip()]
    return steps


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


def test_readme_commands_run_as_written_in_order(tmp_path):
    steps = readme_steps()
    commands = [command(text) for kind, text in steps if kind == "sh"]
    assert set(NOT_RUN) <= set(commands), "NOT_RUN lists commands the README no longer has"
    runs = [(kind, text) for kind, text in steps if kind == "python" or command(text) not in NOT_RUN]
    assert any(text.startswith("sorvane-verificar") for _, text in runs)

    root = checkout(tmp_path)
    status_file = tmp_path / "status"
    script = [f'exec 3>"{status_file}"', f'cd "{root}"']
    for n, (kind, text) in enumerate(runs):
        script.append(f"echo '>>> step {n}'")
        if kind == "python":
            script.append(f"{{ python - <<'SORVANE_README_PY'\n{text}SORVANE_README_PY\n}}")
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
