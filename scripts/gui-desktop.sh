# Sourced by the GUI test scripts once they run on their private X server
# inside their private session bus: the UBSan suppressions WebKitGTK needs, a
# work folder removed on exit ($work; background helpers go into $pids), and
# start_desktop, which brings up a tray host (trayer) and a notification
# server (dunst) where they are installed.

# WebKitGTK has no RTTI: see scripts/ubsan.supp.
supp="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/ubsan.supp"
case "${UBSAN_OPTIONS:-}" in
  *suppressions=*) ;;
  *) export UBSAN_OPTIONS="suppressions=$supp${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}" ;;
esac
# Services the bus starts on demand (the notification server) see the display.
dbus-update-activation-environment DISPLAY XAUTHORITY >/dev/null 2>&1 || true

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# Runs a program in the background and starts it again whenever it ends, at
# most TIMES starts (0: as long as the run lasts): respawn TIMES PROGRAM ARGS...
# The loop's end (cleanup) ends the running program too.
respawn() {
  local times=$1
  shift
  ( trap 'kill "$child" 2>/dev/null; exit' TERM
    n=0
    while [ "$times" = 0 ] || [ "$n" -lt "$times" ]; do
      "$@" &
      child=$!
      wait "$child"
      n=$((n + 1))
      sleep 0.5
    done ) &
  pids+=($!)
}

# Starts the tray host and the notification server and waits until both are
# up (the tray host's window, the notification server's bus name).
start_desktop() {
  # A tray host that goes away comes back, and the icons dock into it again.
  command -v trayer >/dev/null 2>&1 &&
    respawn 0 trayer --edge top --align right --widthtype request --height 24 --SetDockType false >/dev/null 2>&1
  if command -v dunst >/dev/null 2>&1; then
    printf '[global]\n    timeout = 0\n' >"$work/dunstrc"
    # dunst sometimes aborts as it starts on a busy machine, and the wait
    # below would then sit out its whole bound: a few starts.
    respawn 5 dunst -config "$work/dunstrc" >>"$work/dunst.log" 2>&1
  fi
  # The bound only ends a hang: a busy machine can take long to start them.
  local ok end=$((SECONDS + 300))
  while [ "$SECONDS" -lt "$end" ]; do
    ok=1
    command -v trayer >/dev/null && ! xwininfo -root -tree 2>/dev/null | grep -q '"panel"' && ok=0
    command -v dunst >/dev/null && ! dbus-send --session --print-reply --dest=org.freedesktop.DBus / \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.Notifications 2>/dev/null | grep -q true && ok=0
    [ $ok = 1 ] && break
    sleep 0.1
  done
}
