#!/usr/bin/env bash
# Development build: compiles the native modules next to the Python sources in src/,
# so that `PYTHONPATH=src pytest` runs against them. Usage:
#   tools/dev-build.sh [BUILD_DIR] [cmake --build args...]   (e.g. --target sorvane_extraction)
# Set SORVANE_SANITIZE=ON for an ASan+UBSan build.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/dev}
shift || true
py=$(command -v "${PYTHON:-python}")
# An absolute path: a relative PATH entry (PATH=.venv/bin:...) would otherwise let CMake
# pick another interpreter and build the modules for the wrong Python.
case $py in /*) ;; *) py=$PWD/$py ;; esac
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} \
  -DPython_EXECUTABLE="$py" -DSORVANE_INPLACE=ON \
  -DSORVANE_SANITIZE=${SORVANE_SANITIZE:-OFF} >/dev/null
cmake --build "$build" "$@"
