#!/usr/bin/env bash
# Builds the application against a dev hub on this computer and runs both.
#
#   scripts/run.sh              the dev hub and the application
#   scripts/run.sh --version    builds and prints the application's version
#
# The dev hub listens on 127.0.0.1:${TAVRIN_DEVHUB_PORT:-18930}, which is
# built into the application as its hub address; e-mail sign-in codes appear
# on the dev hub's output (build/release/devhub.log). Without a display the
# application runs under xvfb-run for ${TAVRIN_RUN_SECONDS:-15} s, and a
# screenshot of it is saved as build/release/screenshot.png. TAVRIN_JOBS caps
# the parallel compile jobs.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup-deps.sh

# The page is built first: the executable embeds frontend/dist.
if [ ! -f frontend/node_modules/.package-lock.json ] || [ frontend/package-lock.json -nt frontend/node_modules/.package-lock.json ]; then
  (cd frontend && npm ci --no-audit --no-fund)
fi
(cd frontend && npm run build >/dev/null)

build=build/release
port="${TAVRIN_DEVHUB_PORT:-18930}"
hub="http://127.0.0.1:$port"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRIN_TESTS=OFF -DTAVRIN_BENCH=OFF \
  -DTAVRIN_HUB_URL="$hub" >/dev/null

if [ "${1:-}" = "--version" ]; then
  cmake --build "$build" -j"${TAVRIN_JOBS:-$(nproc)}" --target tavrin
  exec "$build/app/tavrin" --version
fi

cmake --build "$build" -j"${TAVRIN_JOBS:-$(nproc)}" --target tavrin tavrin-devhub

"$build/devhub/tavrin-devhub" --port="$port" >"$build/devhub.log" 2>&1 &
devhub=$!
trap 'kill "$devhub" 2>/dev/null || true; wait "$devhub" 2>/dev/null || true' EXIT
for _ in $(seq 50); do
  grep -q "^dev hub: http" "$build/devhub.log" && break
  kill -0 "$devhub" 2>/dev/null || { cat "$build/devhub.log"; exit 1; }
  sleep 0.1
done
cat "$build/devhub.log"

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  "$build/app/tavrin" "$@"
  exit $?
fi

shot="$PWD/$build/screenshot.png"
rm -f "$shot"
echo "no display: running under xvfb-run for ${TAVRIN_RUN_SECONDS:-15} s"
xvfb-run -a -s "-screen 0 1920x1080x24" bash -c '
  "$1" "${@:4}" &
  app=$!
  sleep "$3"
  if kill -0 "$app" 2>/dev/null; then
    import -window root "$2" && echo "screenshot: $2"
    kill "$app"
  fi
  wait "$app"
' run "$PWD/$build/app/tavrin" "$shot" "${TAVRIN_RUN_SECONDS:-15}" "$@" || true
[ -f "$shot" ] || echo "no screenshot: the application ended before it was taken (see its log)"
