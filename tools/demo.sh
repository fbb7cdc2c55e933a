#!/usr/bin/env bash
# The main job on a fresh machine, offline: sets up the environment, imports the sample
# registry (Receita Federal open-data format) into a local SQLite snapshot, renders the
# sample contract to PDF and verifies it with the rule-based local extractor, printing
# the full verification report. Needs no network access and no API key.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
source tools/_env.sh
sv_venv
log=$(mktemp)
"$SV_PY" -m pip install --quiet ".[test]" >"$log" 2>&1 || { cat "$log"; exit 1; }
bin=$(dirname "$SV_PY")
work=${SORVANE_DEMO_DIR:-$root/build/demo}
mkdir -p "$work"
"$bin/sorvane-registro" importar examples/registro --db "$work/registro.db"
"$SV_PY" examples/make_sample_pdf.py "$work/contrato.pdf"
status=0
SORVANE_PROVIDER=local "$bin/sorvane-verificar" --provider local --registry "$work/registro.db" \
  "$work/contrato.pdf" "$@" || status=$?
echo "exit status: $status"
exit $status
