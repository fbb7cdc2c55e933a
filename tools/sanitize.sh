#!/usr/bin/env bash
# Builds the native modules with AddressSanitizer and UndefinedBehaviorSanitizer into a
# staging copy of the package and runs the test suite against it.
#   tools/sanitize.sh [pytest args...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
py=$(command -v "${PYTHON:-python}")
# An absolute path: a relative PATH entry (PATH=.venv/bin:...) would otherwise let CMake
# pick another interpreter and build the modules for the wrong Python.
case $py in /*) ;; *) py=$PWD/$py ;; esac
build=$root/build/asan
stage=$build/pkg
rm -rf "$stage" && mkdir -p "$stage"
cp -r "$root/src/sorvane" "$stage/"
find "$stage" -name '*.so' -delete
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DPython_EXECUTABLE="$py" -DSORVANE_INPLACE=ON -DSORVANE_SANITIZE=ON \
  -DSORVANE_OUTPUT_ROOT="$stage" >/dev/null
cmake --build "$build"
asan=$(${CXX:-c++} -print-file-name=libasan.so)
ubsan=$(${CXX:-c++} -print-file-name=libubsan.so)
# The runtime is preloaded into Python processes only (the suite and the Python
# processes it starts, which load the sanitized modules). Other programs the suite
# starts (Chromium, tesseract, a shell script...) are not built for it and run without
# it; a Python that such a program starts in turn gets it back before it imports anything.
cat > "$stage/sitecustomize.py" <<'PY'
import os
import shlex
import shutil
import subprocess
import sys

_RUNTIME = ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")
_KEPT = "SORVANE_SANITIZER_"  # the runtime's settings, carried past a program without it
_PYTHON = os.path.realpath(sys.executable)
# The OCR process runs no module of ours, but tesserocr (a binding we use, not ours) frees
# with free() the text libtesseract made with new[]: that check is off there only.
_OCR_WORKER = "sorvane.ocr_worker"

if os.environ.get(_KEPT + "LD_PRELOAD") and "LD_PRELOAD" not in os.environ:
    _env = dict(os.environ)
    for _name in _RUNTIME:
        _value = _env.pop(_KEPT + _name, None)
        if _value is not None:
            _env[_name] = _value
    os.execve(sys.executable, sys.orig_argv, _env)

_popen_init = subprocess.Popen.__init__


def _program(args, executable, shell):
    if executable:
        return executable
    if isinstance(args, (str, bytes, os.PathLike)):
        args = shlex.split(os.fsdecode(args)) if shell else [args]
    return os.fsdecode(args[0]) if args else ""


def _init(self, args, *rest, **kw):
    if not rest:
        prog = _program(args, kw.get("executable"), kw.get("shell", False))
        path = shutil.which(prog, path=(kw.get("env") or os.environ).get("PATH")) or prog
        env = dict(os.environ if kw.get("env") is None else kw["env"])
        if os.path.realpath(path) != _PYTHON:
            for name in _RUNTIME:
                value = env.pop(name, None)
                if value is not None:
                    env[_KEPT + name] = value
            kw["env"] = env
        elif isinstance(args, (list, tuple)) and _OCR_WORKER in map(os.fsdecode, args):
            env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":alloc_dealloc_mismatch=0"
            kw["env"] = env
    _popen_init(self, args, *rest, **kw)


subprocess.Popen.__init__ = _init
PY
cd "$root"
# The interpreter itself is not built with ASan: leaks at exit are its own, so only
# memory errors and undefined behaviour are reported (and are fatal).
LD_PRELOAD="$asan $ubsan" \
ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:strict_string_checks=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
PYTHONPATH="$stage" PYTHONMALLOC=malloc \
  "$py" -m pytest -q -p no:cacheprovider "$@"
