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
