#!/usr/bin/env bash
# Installs what the project needs, builds it with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup-deps.sh

# The page is built first: the C++ build embeds frontend/dist.
(cd frontend && npm ci --no-audit --no-fund && npm run build)

build=build/test
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTAVRIN_SANITIZE=ON -DTAVRIN_BENCH=OFF >/dev/null
cmake --build "$build" -j"$(nproc)"

export ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1"
export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="suppressions=$PWD/scripts/ubsan.supp:print_stacktrace=1:halt_on_error=1"

# Tests that need a session bus (the secret store) get a private one.
dbus-run-session -- ctest --test-dir "$build" -j"$(nproc)" --output-on-failure --timeout 900

# The page's unit tests and its browser tests (Debian's chromium). The unit
# tests compare the preview's answers with the real ones that ctest's
# app.e2e.Records wrote; they fail when the file is missing.
export TAVRIN_PAGE_RECORDS="$PWD/$build/page-records.json"
(cd frontend && npm test && npm run test:browser)
