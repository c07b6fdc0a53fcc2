#!/usr/bin/env bash
# The real application end to end (e2e_gui_test.py, or TAVRIN_E2E_SCRIPT) on a private X server
# (xvfb-run) inside a private session bus, with trayer as tray host and dunst
# as notification server. Exits 77 (skipped) when a needed program is missing.
#   run_e2e_gui_test.sh TAVRIN DEVHUB ARTIFACTS_DIR
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
artifacts=${TAVRIN_ARTIFACTS:-$3}

if [ "${TAVRIN_GUI_INNER:-}" != 1 ]; then
  for p in xvfb-run dbus-run-session python3 trayer; do
    if ! command -v "$p" >/dev/null 2>&1; then
      echo "skipped: $p is not installed (scripts/setup-deps.sh installs it)"
      exit 77
    fi
  done
  export TAVRIN_GUI_INNER=1
  exec dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" "$0" "$1" "$2" "$artifacts"
fi

source "$here/../scripts/gui-desktop.sh"
start_desktop

# TAVRIN_E2E_SCRIPT picks another end-to-end script of this folder.
python3 "$here/${TAVRIN_E2E_SCRIPT:-e2e_gui_test.py}" "$1" "$2" "$artifacts"
