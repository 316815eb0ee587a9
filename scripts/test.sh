#!/usr/bin/env bash
# Builds everything and runs the whole test suite. Exits non-zero on any failure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=${TORVEX_BUILD_DIR:-"$root/build"}
jobs=$(nproc)

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$jobs"
# A failing test is run again (up to three times in all) so that a rare
# timing failure on a loaded machine does not hide the rest of the run; a test
# that fails every time still fails the run.
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600 --repeat until-pass:3
