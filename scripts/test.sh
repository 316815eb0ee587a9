#!/usr/bin/env bash
# Builds everything and runs the whole test suite, then builds the fuzz targets
# in a second tree (clang) and replays their seed corpora. Exits non-zero on
# any failure.
#
# A failing test gets one rerun so that the rest of the run still says
# something; a test that fails both times fails the run, and the end of the
# run names every test that passed only on its rerun (scripts/ctest-rerun.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=${TORVEX_BUILD_DIR:-"$root/build"}
jobs=$(nproc)
# Paths relative to the checkout in the compile cache, so another clone of the
# tree (CI's) reuses what this one compiled.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}

# The browser driver of the connection tests lives beside them; a fresh clone
# has not installed it yet, and an older checkout may lack a package its lock
# file has since gained (npm ls says so).
viewer=torvex-server/tests/connection/viewer
if ! (cd "$viewer" && npm ls --depth=0 > /dev/null 2>&1); then
  (cd "$viewer" && npm ci --no-audit --no-fund)
fi

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$jobs"

status=0
summary=$(mktemp)
trap 'rm -f "$summary"' EXIT
scripts/ctest-rerun.sh "$build" --output-on-failure -j "$jobs" --timeout 600 | tee "$summary" || status=1

# The fuzz targets, built with clang in a tree of their own (only the targets
# and the instrumented libraries they link); each replays its seeds once.
fuzz_start=$SECONDS
if fuzz_build=$(scripts/fuzz-build.sh "$jobs"); then
  ctest --test-dir "$fuzz_build" --output-on-failure -j "$jobs" -L fuzz || status=1
else
  echo "test.sh: the fuzz targets do not build" >&2
  status=1
fi
echo "test.sh: fuzz targets built and replayed in $((SECONDS - fuzz_start)) s"

# The rerun summary again, last, where it is seen.
grep -E '^(passed only on rerun|failed twice): ' "$summary" || true
exit "$status"
