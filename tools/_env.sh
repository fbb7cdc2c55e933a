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
# the virtual environment, quietly. When the same sources were installed there already
# (a digest of them is kept in the environment), nothing is rebuilt: only the extras'
# requirements are made sure of. So running a script again costs seconds, not a build.
sv_install() {
  local extras=$1 venv stamp digest reqs log
  venv=$("$SV_PY" -c 'import sys; print(sys.prefix)')
  stamp=$venv/.sorvane-installed
  digest=$("$SV_PY" - <<'PY'
import hashlib, os
h = hashlib.sha256()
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
  log=$(mktemp)
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$digest" ] && \
     reqs=$("$SV_PY" - "$extras" 2>/dev/null <<'PY'
import sys, tomllib
with open("pyproject.toml", "rb") as fh:
    print("\n".join(tomllib.load(fh)["project"]["optional-dependencies"][sys.argv[1]]))
PY
); then
    if [ -z "$reqs" ] || printf '%s\n' "$reqs" | xargs -d '\n' "$SV_PY" -m pip install --quiet >"$log" 2>&1; then
      rm -f "$log"
      return 0
    fi
  fi
  rm -f "$stamp"
  "$SV_PY" -m pip install --quiet ".[$extras]" >"$log" 2>&1 || { cat "$log"; rm -f "$log"; return 1; }
  rm -f "$log"
  echo "$digest" >"$stamp"
}

# sv_system_packages: installs the Debian packages of tools/system-packages.txt that are
# missing (the real servers, browser and OCR engine the tests drive). Needs root and apt-get;
# elsewhere it only names what is missing, and the tests that need it fail.
sv_system_packages() {
  local list=$root/tools/system-packages.txt missing=() p
  [ -f "$list" ] || return 0
  while read -r p; do
    p=${p%%#*}; p=${p//[[:space:]]/}
    [ -n "$p" ] || continue
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done <"$list"
  [ ${#missing[@]} -gt 0 ] || return 0
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    echo "installing Debian packages: ${missing[*]}" >&2
    export DEBIAN_FRONTEND=noninteractive
    apt-get -o DPkg::Lock::Timeout=600 update -q >/dev/null
    apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends "${missing[@]}" >/dev/null
  else
    echo "missing Debian packages (install them as root): ${missing[*]}" >&2
  fi
}
