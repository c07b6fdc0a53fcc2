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

# Starts the tray host and the notification server and waits until both are
# up (the tray host's window, the notification server's bus name).
start_desktop() {
  if command -v trayer >/dev/null 2>&1; then
    # Kept running: a tray host that goes away comes back, and the icons
    # dock into it again. The loop's end (cleanup) ends the running one too.
    ( trap 'kill "$tray" 2>/dev/null; exit' TERM
      while :; do
        trayer --edge top --align right --widthtype request --height 24 --SetDockType false >/dev/null 2>&1 &
        tray=$!
        wait "$tray"
        sleep 0.5
      done ) &
    pids+=($!)
  fi
  if command -v dunst >/dev/null 2>&1; then
    printf '[global]\n    timeout = 0\n' >"$work/dunstrc"
    # Started again when it ends, a few times: dunst sometimes aborts as it
    # starts on a busy machine, and the wait below would then sit out its
    # whole bound.
    ( trap 'kill "$server" 2>/dev/null; exit' TERM
      for _ in 1 2 3 4 5; do
        dunst -config "$work/dunstrc" >>"$work/dunst.log" 2>&1 &
        server=$!
        wait "$server"
        sleep 0.5
      done ) &
    pids+=($!)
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
