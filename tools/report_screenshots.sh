#!/usr/bin/env bash
# Screenshots of the HTML reports for the README, made by the tools themselves: verifies
# the three sample contracts offline (as tools/demo.sh does) with --html, then has headless
# Chromium photograph one document's report and the batch index, and writes them, shrunk to
# a small palette, to docs/report.png and docs/index.png.
#   bash tools/report_screenshots.sh
# The reports are left in build/screenshots (or $SORVANE_SCREENSHOTS_DIR).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
source tools/_env.sh
sv_system_packages
sv_venv
sv_install test
work=${SORVANE_SCREENSHOTS_DIR:-$root/build/screenshots}
rm -rf "$work"
mkdir -p "$work" docs
"$SV_PY" tools/report_screenshots.py "$work" docs
