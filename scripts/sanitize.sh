#!/usr/bin/env bash
# sanitize.sh [-j JOBS] [CTEST_ARG...]
# Builds the whole suite with AddressSanitizer and UndefinedBehaviorSanitizer
# (-DTORVEX_SANITIZE=address,undefined) in a tree of its own
# ($TORVEX_SANITIZE_BUILD_DIR, default build-asan) and runs it, with one rerun
# of a failed test as in scripts/test.sh. CTEST_ARGs pick tests (-L base).
# A report from either sanitizer fails its test: a program stops at the first
# undefined behaviour (-fno-sanitize-recover=all) and ASan exits non-zero on
# an error or a leak (LeakSanitizer is on by default). The build is the long
# part: docs/testing.md says how long it takes.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=${TORVEX_SANITIZE_BUILD_DIR:-"$root/build-asan"}
jobs=$(nproc)
if [[ "${1:-}" == -j ]]; then jobs=${2:?-j wants a number}; shift 2; fi

# The browser driver of the connection tests, as scripts/test.sh installs it.
viewer=torvex-server/tests/connection/viewer
if ! (cd "$viewer" && npm ls --depth=0 > /dev/null 2>&1); then
  (cd "$viewer" && npm ci --no-audit --no-fund)
fi

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTORVEX_SANITIZE=address,undefined -DTORVEX_BENCH=OFF
cmake --build "$build" -j "$jobs"
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
# Leaks in other projects' code that are not ours to mend (reasons in the file).
export LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
exec scripts/ctest-rerun.sh "$build" --output-on-failure -j "$jobs" --timeout 900 "$@"
