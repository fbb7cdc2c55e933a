"""The plain C++ core (native/core) on its own: core_test.cpp compiled with the
system C++ compiler, without Python headers or libpython, and run."""
import pathlib
import shutil
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]


def test_core_unit_tests(tmp_path):
    cxx = shutil.which("g++")
    assert cxx, "g++ not found: install the Debian package 'g++' (tools/system-packages.txt)"
    # The Unicode tables the modules are built with, from this interpreter's database.
    subprocess.run([sys.executable, str(ROOT / "tools" / "gen_unicode_tables.py"),
                    str(tmp_path / "unicode_tables.inc")], check=True, timeout=300)
    exe = tmp_path / "core_test"
    sources = sorted(map(str, (ROOT / "native" / "core").glob("*.cpp")))
    build = subprocess.run(
        [cxx, "-std=c++20", "-O1", "-Wall", "-Wextra", "-Werror", f"-I{ROOT / 'native'}", f"-I{tmp_path}",
         str(ROOT / "tests" / "core" / "core_test.cpp"), *sources, "-o", str(exe)],
        capture_output=True, text=True, timeout=600)
    assert build.returncode == 0, build.stderr
    run = subprocess.run([str(exe)], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert "all checks passed" in run.stdout
