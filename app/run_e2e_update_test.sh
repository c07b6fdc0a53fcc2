#!/usr/bin/env bash
# Self-update of the real application through its page (e2e_update_test.py)
# on a private X server (xvfb-run) inside a private session bus. Exits 77
# (skipped) when a needed program is missing.
#   run_e2e_update_test.sh TAVRIN_TESTCUR TAVRIN_NEXT NEXT_VERSION SEED DEVHUB ARTIFACTS_DIR
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
artifacts=${TAVRIN_ARTIFACTS:-$6}

if [ "${TAVRIN_GUI_INNER:-}" != 1 ]; then
  for p in xvfb-run dbus-run-session python3; do
    if ! command -v "$p" >/dev/null 2>&1; then
      echo "skipped: $p is not installed (scripts/setup-deps.sh installs it)"
      exit 77
    fi
  done
  export TAVRIN_GUI_INNER=1
  exec dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" "$0" "$1" "$2" "$3" "$4" "$5" "$artifacts"
fi

# WebKitGTK has no RTTI: see scripts/ubsan.supp.
supp="$here/../scripts/ubsan.supp"
case "${UBSAN_OPTIONS:-}" in
  *suppressions=*) ;;
  *) export UBSAN_OPTIONS="suppressions=$supp${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}" ;;
esac
dbus-update-activation-environment DISPLAY XAUTHORITY >/dev/null 2>&1 || true

python3 "$here/e2e_update_test.py" "$1" "$2" "$3" "$4" "$5" "$artifacts"
