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

# WebKitGTK has no RTTI: see scripts/ubsan.supp.
supp="$(cd "$(dirname "$0")/../.." && pwd)/scripts/ubsan.supp"
case "${UBSAN_OPTIONS:-}" in
  *suppressions=*) ;;
  *) export UBSAN_OPTIONS="suppressions=$supp${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}" ;;
esac
# Services the bus starts on demand (the notification server) see the display.
dbus-update-activation-environment DISPLAY XAUTHORITY >/dev/null 2>&1 || true

mkdir -p "$artifacts"
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

if command -v dbus-monitor >/dev/null 2>&1; then
  dbus-monitor --session "type='method_call',interface='org.freedesktop.Notifications',member='Notify'" \
    >"$work/notify.log" 2>&1 &
  pids+=($!)
  export TAVRIN_NOTIFY_LOG="$work/notify.log"
fi
if command -v trayer >/dev/null 2>&1; then
  trayer --edge top --align right --widthtype request --height 24 --SetDockType false >/dev/null 2>&1 &
  pids+=($!)
fi
if command -v dunst >/dev/null 2>&1; then
  printf '[global]\n    timeout = 0\n' >"$work/dunstrc"
  dunst -config "$work/dunstrc" >"$work/dunst.log" 2>&1 &
  pids+=($!)
fi

# Wait for the helpers to be up (the tray host's window, the notification server's name).
for _ in $(seq 1 100); do
  ok=1
  command -v trayer >/dev/null && ! xwininfo -root -tree 2>/dev/null | grep -q '"panel"' && ok=0
  command -v dunst >/dev/null && ! dbus-send --session --print-reply --dest=org.freedesktop.DBus / \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.Notifications 2>/dev/null | grep -q true && ok=0
  [ $ok = 1 ] && break
  sleep 0.1
done

export TAVRIN_ARTIFACTS="$artifacts"
"$bin" --gtest_filter='ShellGtkGUI.*'
rc=$?
[ $rc = 0 ] || { echo "--- dunst:"; cat "$work/dunst.log" 2>/dev/null; }
[ -f "$artifacts/shell-main.png" ] && echo "screenshot: $artifacts/shell-main.png"
exit $rc
