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

# Most tests spend their time waiting on child programs, servers and
# timers, so the run keeps two tests per core going. The real-app GUI runs
# (resource "gui") are heavier: at most one for every two cores.
cores=$(nproc)
gui=$(( cores / 2 > 0 ? cores / 2 : 1 ))
spec="$PWD/$build/resources.json"
printf '{"version":{"major":1,"minor":0},"local":[{"gui":[{"id":"x","slots":%d}]}]}\n' "$gui" > "$spec"

# The page's browser cases (Debian's chromium, on the preview back end) need
# nothing of the C++ build: they run beside ctest, whose tests mostly wait.
(cd frontend && npm run test:browser) > "$build/page-browser.log" 2>&1 &
browser=$!

# Tests that need a session bus (the secret store) get a private one. Every
# wait in a test ends on its condition, with a 5-minute hang guard; the time
# limit of a suite leaves room for the suite on a machine ten times slower
# than usual plus a guard or two spent (the real-app runs set their own).
set +e
dbus-run-session -- ctest --test-dir "$build" -j"$(( cores * 2 ))" --resource-spec-file "$spec" \
  --output-on-failure --timeout 1800
ctest_status=$?
wait "$browser"
browser_status=$?
set -e
cat "$build/page-browser.log"
[ "$ctest_status" -eq 0 ] || { echo "test.sh: ctest failed" >&2; exit "$ctest_status"; }
[ "$browser_status" -eq 0 ] || { echo "test.sh: the page's browser cases failed" >&2; exit "$browser_status"; }

# The page's unit tests (in three time zones) compare the preview's answers
# with the real ones that ctest's app.e2e.Records wrote; they fail when the
# file is missing.
export TAVRIN_PAGE_RECORDS="$PWD/$build/page-records.json"
(cd frontend && npm test)
