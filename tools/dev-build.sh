#!/usr/bin/env bash
# Development build: compiles the native modules next to the Python sources in src/,
# so that `PYTHONPATH=src pytest` runs against them. Usage:
#   tools/dev-build.sh [BUILD_DIR] [cmake --build args...]   (e.g. --target sorvane_extraction)
# Set SORVANE_SANITIZE=ON for an ASan+UBSan build.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/dev}
shift || true
py=${PYTHON:-python}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} \
  -DPython_EXECUTABLE="$(command -v "$py")" -DSORVANE_INPLACE=ON \
  -DSORVANE_SANITIZE=${SORVANE_SANITIZE:-OFF} >/dev/null
cmake --build "$build" "$@"
