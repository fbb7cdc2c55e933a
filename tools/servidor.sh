#!/usr/bin/env bash
# The verification service on the embedded defaults, on a fresh machine: sets up the
# environment with the server's extra, imports the sample registry into build/servidor
# when it is not there yet, and serves on http://127.0.0.1:8000 with the local extractor,
# the server's own data in build/servidor/dados.db. Needs no network access and no key.
#   bash tools/servidor.sh [sorvane-servidor options, e.g. --port 8080]
# A first token to log in with (printed once):
#   .venv/bin/sorvane-servidor token --dados build/servidor/dados.db criar --nome eu --equipe minha --escopo administrar
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
source tools/_env.sh
sv_venv
sv_install server
bin=$(dirname "$SV_PY")
work=${SORVANE_SERVIDOR_DIR:-$root/build/servidor}
mkdir -p "$work"
if [ ! -f "$work/registro.db" ]; then
  "$bin/sorvane-registro" importar examples/registro --db "$work/registro.db"
fi
exec "$bin/sorvane-servidor" --provider local --registry "$work/registro.db" --dados "$work/dados.db" "$@"
