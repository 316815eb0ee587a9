#!/usr/bin/env bash
# fuzz-build.sh [--replay] [JOBS]: configures a fuzz build tree (clang,
# -DTORVEX_FUZZ=ON) and builds only the fuzz targets and the instrumented
# libraries they link. Prints the tree's path.
#
# The tree for fuzzing ($TORVEX_FUZZ_BUILD_DIR, default build-fuzz) is
# optimised: libFuzzer's rate of executions, and so what a minute of fuzzing
# finds, depends on it. --replay builds the tree that only replays the seeds
# ($TORVEX_FUZZ_REPLAY_DIR, default build-fuzz-replay) unoptimised: each seed
# runs once there, under the same sanitizers, and an unoptimised compile of
# the instrumented libraries takes about half the time. The whole tree is
# built at that one level, as every tree is.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=${TORVEX_FUZZ_BUILD_DIR:-"$root/build-fuzz"}
flags=()
if [[ "${1:-}" == --replay ]]; then
  shift
  build=${TORVEX_FUZZ_REPLAY_DIR:-"$root/build-fuzz-replay"}
  # NDEBUG as in the optimised tree, so that a seed takes the same path.
  flags=(-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O0 -g -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O0 -g -DNDEBUG")
fi
jobs=${1:-$(nproc)}
# The fuzzers need clang's libFuzzer; the rest of the project builds with the
# default compiler in its own tree.
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTORVEX_FUZZ=ON -DTORVEX_BENCH=OFF "${flags[@]}" >&2
cmake --build "$build" -j "$jobs" --target torvex_fuzzers >&2
echo "$build"
