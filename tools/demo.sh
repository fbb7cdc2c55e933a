#!/usr/bin/env bash
# The main job on a fresh machine, offline: sets up the environment, imports the sample
# registry (Receita Federal open-data format) into a local SQLite snapshot, renders the
# sample contract to PDF and verifies it with the rule-based local extractor, printing
# the full verification report. Needs no network access and no API key.
#   bash tools/demo.sh [sorvane-verificar options, e.g. --json or --quiet]
# With SORVANE_DEMO_SCAN=1 the contract is verified as a degraded 300 dpi scan instead
# (image-only PDF, tools/scan_pdf.py), read by OCR (Debian's tesseract-ocr-por needed).
# The files go to build/demo (or $SORVANE_DEMO_DIR); the exit status is the verifier's.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
source tools/_env.sh
sv_venv
sv_install demo
bin=$(dirname "$SV_PY")
work=${SORVANE_DEMO_DIR:-$root/build/demo}
mkdir -p "$work"
rm -f "$work/registro.db"
"$bin/sorvane-registro" importar examples/registro --db "$work/registro.db"
"$SV_PY" examples/make_sample_pdf.py "$work/contrato.pdf" >/dev/null
pdf=$work/contrato.pdf
if [ "${SORVANE_DEMO_SCAN:-}" = 1 ]; then
  "$SV_PY" tools/scan_pdf.py "$work/contrato.pdf" "$work/contrato_escaneado.pdf" >/dev/null
  pdf=$work/contrato_escaneado.pdf
fi
status=0
"$bin/sorvane-verificar" --provider local --registry "$work/registro.db" "$pdf" "$@" || status=$?
echo "exit status: $status"
exit $status
