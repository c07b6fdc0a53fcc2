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

# WebKitGTK has no RTTI: see scripts/ubsan.supp.
supp="$here/../scripts/ubsan.supp"
case "${UBSAN_OPTIONS:-}" in
  *suppressions=*) ;;
  *) export UBSAN_OPTIONS="suppressions=$supp${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}" ;;
esac
dbus-update-activation-environment DISPLAY XAUTHORITY >/dev/null 2>&1 || true

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

trayer --edge top --align right --widthtype request --height 24 --SetDockType false >/dev/null 2>&1 &
pids+=($!)
if command -v dunst >/dev/null 2>&1; then
  printf '[global]\n    timeout = 0\n' >"$work/dunstrc"
  dunst -config "$work/dunstrc" >"$work/dunst.log" 2>&1 &
  pids+=($!)
fi
for _ in $(seq 1 100); do
  xwininfo -root -tree 2>/dev/null | grep -q '"panel"' && break
  sleep 0.1
done

# TAVRIN_E2E_SCRIPT picks another end-to-end script of this folder.
python3 "$here/${TAVRIN_E2E_SCRIPT:-e2e_gui_test.py}" "$1" "$2" "$artifacts"
