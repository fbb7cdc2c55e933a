#!/usr/bin/env bash
# Builds the native modules with AddressSanitizer and UndefinedBehaviorSanitizer into a
# staging copy of the package and runs the test suite against it.
#   tools/sanitize.sh [pytest args...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
py=${PYTHON:-python}
build=$root/build/asan
stage=$build/pkg
rm -rf "$stage" && mkdir -p "$stage"
cp -r "$root/src/sorvane" "$stage/"
find "$stage" -name '*.so' -delete
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DPython_EXECUTABLE="$(command -v "$py")" -DSORVANE_INPLACE=ON -DSORVANE_SANITIZE=ON \
  -DSORVANE_OUTPUT_ROOT="$stage" >/dev/null
cmake --build "$build"
asan=$(${CXX:-c++} -print-file-name=libasan.so)
ubsan=$(${CXX:-c++} -print-file-name=libubsan.so)
cd "$root"
# The interpreter itself is not built with ASan: leaks at exit are its own, so only
# memory errors and undefined behaviour are reported (and are fatal).
LD_PRELOAD="$asan $ubsan" \
ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:strict_string_checks=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
PYTHONPATH="$stage" PYTHONMALLOC=malloc \
  "$py" -m pytest -q -p no:cacheprovider "$@"
