#!/usr/bin/env bash
# fuzz-build.sh [JOBS]: configures the fuzz build tree (clang, -DTORVEX_FUZZ=ON;
# $TORVEX_FUZZ_BUILD_DIR, default build-fuzz) and builds only the fuzz targets
# and the instrumented libraries they link. Prints the tree's path.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=${TORVEX_FUZZ_BUILD_DIR:-"$root/build-fuzz"}
jobs=${1:-$(nproc)}
# The fuzzers need clang's libFuzzer; the rest of the project builds with the
# default compiler in its own tree.
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTORVEX_FUZZ=ON -DTORVEX_BENCH=OFF >&2
cmake --build "$build" -j "$jobs" --target torvex_fuzzers >&2
echo "$build"
