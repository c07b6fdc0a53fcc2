#!/usr/bin/env bash
# Installs what the project needs, builds the application and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup-deps.sh

build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRIN_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target tavrin

exec "$build/app/tavrin" "${@:---version}"
