# Shared set-up of the project's scripts: finds a suitable interpreter and makes the
# project's virtual environment (.venv) with it. Sourced, not run.
sv_find_python() {
  local c
  for c in python3.12 /root/.pyenv/versions/3.12*/bin/python3.12 /usr/local/bin/python3.12 \
           /usr/bin/python3.12 python3.13 python3.11 python3.10 python3; do
    if command -v "$c" >/dev/null 2>&1 && \
       "$c" -c 'import sys, venv; sys.exit(sys.version_info < (3, 10))' >/dev/null 2>&1; then
      command -v "$c"
      return 0
    fi
  done
  echo "no Python 3.10+ interpreter found" >&2
  return 1
}

sv_venv() {
  local venv=${SORVANE_VENV:-$root/.venv}
  if [ ! -x "$venv/bin/python" ]; then
    local base
    base=$(sv_find_python)
    "$base" -m venv "$venv"
    "$venv/bin/python" -m pip install --quiet --upgrade pip
  fi
  SV_PY=$venv/bin/python
}

# sv_install EXTRAS: installs the package built from this tree, with those extras, into
# the virtual environment, quietly. Skipped when the same sources were already installed
# there with the same extras (a digest of the sources is kept in the environment), so
# running a script again costs no rebuild.
sv_install() {
  local extras=$1 venv stamp digest log
  venv=$("$SV_PY" -c 'import sys; print(sys.prefix)')
  stamp=$venv/.sorvane-installed
  digest=$("$SV_PY" - "$extras" <<'PY'
import hashlib, os, sys
h = hashlib.sha256(sys.argv[1].encode())
files = ["pyproject.toml", "CMakeLists.txt", "tools/gen_unicode_tables.py"]
for top in ("native", "src"):
    for d, dirs, names in os.walk(top):
        dirs[:] = sorted(x for x in dirs if x != "__pycache__")
        files += [os.path.join(d, n) for n in sorted(names) if not n.endswith((".so", ".pyc"))]
for f in files:
    h.update(f.encode() + b"\0")
    with open(f, "rb") as fh:
        h.update(hashlib.sha256(fh.read()).digest())
print(h.hexdigest())
PY
)
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$digest" ]; then
    return 0
  fi
  rm -f "$stamp"
  log=$(mktemp)
  "$SV_PY" -m pip install --quiet ".[$extras]" >"$log" 2>&1 || { cat "$log"; rm -f "$log"; return 1; }
  rm -f "$log"
  echo "$digest" >"$stamp"
}
