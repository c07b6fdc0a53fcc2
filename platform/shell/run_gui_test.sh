#!/usr/bin/env bash
# Runs the window shell's GUI tests on a private X server (xvfb-run) inside a
# private session bus, with trayer as tray host, dunst as notification server
# and dbus-monitor recording the Notify calls. Exits 77 (skipped) when a
# needed program is missing.
#   run_gui_test.sh TEST_BINARY ARTIFACTS_DIR
set -uo pipefail
bin=$1
artifacts=${TAVRIN_ARTIFACTS:-$2}

if [ "${TAVRIN_GUI_INNER:-}" != 1 ]; then
  for p in xvfb-run dbus-run-session; do
    if ! command -v "$p" >/dev/null 2>&1; then
      echo "skipped: $p is not installed (scripts/setup-deps.sh installs it)"
      exit 77
    fi
  done
  export TAVRIN_GUI_INNER=1
  exec dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" "$0" "$bin" "$artifacts"
fi

mkdir -p "$artifacts"
source "$(cd "$(dirname "$0")/../.." && pwd)/scripts/gui-desktop.sh"

if command -v dbus-monitor >/dev/null 2>&1; then
  dbus-monitor --session "type='method_call',interface='org.freedesktop.Notifications',member='Notify'" \
    >"$work/notify.log" 2>&1 &
  pids+=($!)
  export TAVRIN_NOTIFY_LOG="$work/notify.log"
fi
start_desktop

export TAVRIN_ARTIFACTS="$artifacts"
"$bin" --gtest_filter='ShellGtkGUI.*'
rc=$?
[ $rc = 0 ] || { echo "--- dunst:"; cat "$work/dunst.log" 2>/dev/null; }
[ -f "$artifacts/shell-main.png" ] && echo "screenshot: $artifacts/shell-main.png"
exit $rc
