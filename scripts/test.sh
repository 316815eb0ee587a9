#!/usr/bin/env bash
# Builds everything and runs the whole test suite, builds the fuzz targets in
# a second tree (clang) beside it and replays their seed corpora. Exits
# non-zero on any failure.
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

# Each phase says what it cost at the end of the run, so that a slow run
# shows where its time went.
build_start=$SECONDS
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$jobs"
build_time=$((SECONDS - build_start))

summary=$(mktemp)
# The fuzz targets, built with clang in a tree of their own (only the targets
# and the instrumented libraries they link; unoptimised, since here they only
# replay their seeds), beside the tests and at the
# lowest priority: the tests leave most of the machine's time idle (they wait
# on daemons, containers and timers), and the compile takes only that. Nice
# alone does not do it where the kernel groups processes by session (its
# automatic task groups): it ranks the compile only inside this script's
# group, which competes evenly with the group of each browser the tests start
# in a session of its own. So the compile gets a session, and a group, of its
# own, niced as a whole.
fuzz_start=$SECONDS
fuzz_log=$(mktemp)
fuzz_tree=$(mktemp)
fuzz_done=$(mktemp)
trap 'rm -f "$summary" "$fuzz_log" "$fuzz_tree" "$fuzz_done"' EXIT
fuzz_epoch=$(date +%s)
setsid --wait bash -c 'echo 19 > /proc/self/autogroup 2> /dev/null || true
  nice -n 19 scripts/fuzz-build.sh --replay "$1"; rc=$?; date +%s > "$2"; exit "$rc"' \
  fuzz-build "$jobs" "$fuzz_done" > "$fuzz_tree" 2> "$fuzz_log" &
fuzz_pid=$!

# More tests at once than cores on a small machine, for the same reason;
# the browser tests run one at a time, first (their CMake properties say so).
test_jobs=$((jobs < 6 ? 6 : jobs))
status=0
scripts/ctest-rerun.sh "$build" --output-on-failure -j "$test_jobs" --timeout 600 | tee "$summary" || status=1
test_time=$((SECONDS - fuzz_start))

# Each fuzz target replays its seeds once.
if wait "$fuzz_pid"; then
  fuzz_built=$(($(cat "$fuzz_done") - fuzz_epoch))
  replay_start=$SECONDS
  ctest --test-dir "$(cat "$fuzz_tree")" --output-on-failure -j "$jobs" -L fuzz || status=1
  replay_time=$((SECONDS - replay_start))
else
  tail -n 50 "$fuzz_log" >&2
  echo "test.sh: the fuzz targets do not build" >&2
  status=1
fi
echo "test.sh: build ${build_time} s; tests ${test_time} s; fuzz targets built ${fuzz_built:-?} s" \
  "after the tests began, their seeds replayed in ${replay_time:-?} s; ${SECONDS} s in all"

# The rerun summary again, last, where it is seen.
grep -E '^(passed only on rerun|failed twice): ' "$summary" || true
exit "$status"
