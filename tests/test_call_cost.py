"""The per-call instruction benchmark (bench/call_cost.py) covers every native callable,
and each of its calls runs in this build, so a long callgrind run does not end in a gap."""
import importlib
import importlib.util
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tools"))
import gen_stubs  # noqa: E402


def bench():
    spec = importlib.util.spec_from_file_location("call_cost", ROOT / "bench" / "call_cost.py")
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


def test_every_native_callable_has_a_case():
    cc = bench()
    covered = set()
    for target, _, _ in cc.CASES:
        alias, _, rest = target.partition(".")
        covered.add(f"{cc.MODULES[alias]}.{rest}")
    live = set()
    for module in gen_stubs.MODULES:
        mod = importlib.import_module(module)
        live |= {f"{module}.{name}" for name in gen_stubs.native_functions(mod)}
        for cls_name, cls in vars(mod).items():
            if isinstance(cls, type) and cls.__module__ == module:
                for name in gen_stubs.native_members(cls):
                    # The constructor is measured by calling the class.
                    live.add(f"{module}.{cls_name}" if name == "__init__" else f"{module}.{cls_name}.{name}")
    assert set(gen_stubs.MODULES) == set(cc.MODULES.values())
    assert live - covered == set()


def test_every_case_runs_natively():
    proc = subprocess.run([sys.executable, str(ROOT / "bench" / "call_cost.py"), "--check"],
                          capture_output=True, text=True, timeout=300)
    lines = [line for line in proc.stdout.splitlines() if line.startswith(("ok\t", "BROKEN\t"))]
    assert len(lines) == len(bench().CASES)
    assert proc.returncode == 0, "\n".join(line for line in lines if line.startswith("BROKEN")) + proc.stderr[-2000:]
