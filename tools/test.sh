#!/usr/bin/env bash
# Sets up everything on a fresh machine and runs the test suite:
# a virtual environment with CPython 3.12 (or the newest python3 >= 3.10), the package
# built from source with its test extras, then pytest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
source tools/_env.sh
sv_system_packages
sv_venv
sv_install test
status=0
"$SV_PY" -m pytest -q "$@" || status=$?
# pytest's 5 means no test ran: that is a failure here too.
exit $status
