#!/usr/bin/env bash
# Installs what the project needs, builds the application and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup-deps.sh

# The page is built first: the executable embeds frontend/dist.
if [ ! -f frontend/node_modules/.package-lock.json ] || [ frontend/package-lock.json -nt frontend/node_modules/.package-lock.json ]; then
  (cd frontend && npm ci --no-audit --no-fund)
fi
(cd frontend && npm run build >/dev/null)

build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRIN_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target tavrin

exec "$build/app/tavrin" "${@:---version}"
