"""The plain C++ core (native/core) on its own: core_test.cpp compiled with the
system C++ compiler, without Python headers or libpython, and run."""
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


# The core is also built with AddressSanitizer and UndefinedBehaviorSanitizer: an
# out-of-bounds read or an overflow in a rule fails the run even when its result is right.
SANITIZE = ["-g", "-fsanitize=address,undefined", "-fno-sanitize-recover=undefined", "-fno-omit-frame-pointer"]


@pytest.mark.parametrize("flags", [[], SANITIZE], ids=["plain", "sanitized"])
def test_core_unit_tests(tmp_path, flags):
    cxx = shutil.which("g++")
    assert cxx, "g++ not found: install the Debian package 'g++' (tools/system-packages.txt)"
    # The Unicode tables the modules are built with, from this interpreter's database.
    subprocess.run([sys.executable, str(ROOT / "tools" / "gen_unicode_tables.py"),
                    str(tmp_path / "unicode_tables.inc")], check=True, timeout=300)
    exe = tmp_path / "core_test"
    sources = sorted(map(str, (ROOT / "native" / "core").glob("*.cpp")))
    build = subprocess.run(
        [cxx, "-std=c++20", "-O1", "-Wall", "-Wextra", "-Werror", f"-I{ROOT / 'native'}", f"-I{tmp_path}", *flags,
         str(ROOT / "tests" / "core" / "core_test.cpp"), *sources, "-o", str(exe)],
        capture_output=True, text=True, timeout=600)
    assert build.returncode == 0, build.stderr
    env = {**os.environ, "ASAN_OPTIONS": "detect_leaks=1:abort_on_error=1", "UBSAN_OPTIONS": "print_stacktrace=1"}
    env.pop("LD_PRELOAD", None)
    run = subprocess.run([str(exe)], capture_output=True, text=True, timeout=120, env=env)
    assert run.returncode == 0, run.stderr
    assert "all checks passed" in run.stdout
