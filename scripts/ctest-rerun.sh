#!/usr/bin/env bash
# ctest-rerun.sh BUILD_DIR [CTEST_ARG...]: runs the tests of BUILD_DIR; the
# failed ones get one rerun. Exits non-zero when a test failed both times (or
# when CTest failed without naming a test). Prints at the end one line per
# test that passed only on its rerun ("passed only on rerun: NAME"): such a
# test is intermittent, which is a fault to find, not a pass.
set -euo pipefail
build=${1:?usage: ctest-rerun.sh BUILD_DIR [CTEST_ARG...]}; shift
failed_log="$build/Testing/Temporary/LastTestsFailed.log"
# The log holds "N:name" lines.
failed_names() { if [[ -f "$failed_log" ]]; then sed 's/^[0-9]*://' "$failed_log" | LC_ALL=C sort -u; fi; }

rm -f "$failed_log"
status=0 first="" second=""
if ! ctest --test-dir "$build" "$@"; then
  first=$(failed_names)
  if [[ -z "$first" ]]; then
    echo "ctest-rerun.sh: ctest failed without naming a failed test" >&2
    exit 1
  fi
  echo "ctest-rerun.sh: running the failed tests once more:" >&2
  printf '  %s\n' "$first" >&2
  # --rerun-failed reads the log (without it, it would run everything) and
  # writes it anew with what failed this time.
  if ! ctest --test-dir "$build" "$@" --rerun-failed; then
    status=1
    second=$(failed_names)
    [[ -n "$second" ]] || second=$first
  fi
fi
# One name a line: parameterised tests' names hold spaces.
if [[ -n "$first" ]]; then
  comm -23 <(printf '%s\n' "$first" | LC_ALL=C sort -u) <(printf '%s\n' "$second" | LC_ALL=C sort -u) |
    while IFS= read -r t; do if [[ -n "$t" ]]; then echo "passed only on rerun: $t"; fi; done
fi
if [[ -n "$second" ]]; then
  printf '%s\n' "$second" | while IFS= read -r t; do echo "failed twice: $t"; done
fi
exit "$status"
