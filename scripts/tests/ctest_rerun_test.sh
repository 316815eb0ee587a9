#!/usr/bin/env bash
# Tests of scripts/ctest-rerun.sh against small CTest trees: tests that pass,
# fail once (then pass) or always fail, counting how often each one ran.
set -euo pipefail
rerun="$(cd "$(dirname "$0")/.." && pwd)/ctest-rerun.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# tree DIR KIND...: a CTest tree with one test per KIND (pass, flaky, broken),
# named after it; each test appends a line to DIR/NAME.runs when it runs.
tree() {
  local dir=$1 kind; shift
  mkdir -p "$dir"
  : > "$dir/CTestTestfile.cmake"
  for kind in "$@"; do
    local body
    case "$kind" in
      pass) body='exit 0' ;;
      flaky) body='[ "$(wc -l < "$0")" -gt 1 ]' ;;
      broken) body='exit 1' ;;
    esac
    printf 'add_test(%s sh -c [=[echo run >> "$0"; %s]=] %s)\n' "$kind" "$body" "$dir/$kind.runs" >> "$dir/CTestTestfile.cmake"
  done
}

runs() { [[ -f "$1/$2.runs" ]] && wc -l < "$1/$2.runs" || echo 0; }

# expect NAME WHAT ACTUAL EXPECTED
expect() {
  if [[ "$3" != "$4" ]]; then
    echo "FAIL $1: $2: got [$3], want [$4]"
    failures=$((failures + 1))
  fi
}

# case NAME "KINDS" EXPECTED_STATUS "EXPECTED SUMMARY LINES" "KIND=RUNS..."
case_() {
  local name=$1 kinds=$2 want_status=$3 want_lines=$4 want_runs=$5
  local dir="$work/$name" out status=0
  # shellcheck disable=SC2086
  tree "$dir" $kinds
  out=$("$rerun" "$dir" -j 2 2>/dev/null) || status=$?
  expect "$name" "exit status" "$status" "$want_status"
  expect "$name" "summary" "$(grep -E '^(passed only on rerun|failed twice): ' <<<"$out" | tr '\n' ';')" "$want_lines"
  local kv
  for kv in $want_runs; do expect "$name" "runs of ${kv%=*}" "$(runs "$dir" "${kv%=*}" | tr -d ' ')" "${kv#*=}"; done
}

case_ all-pass "pass" 0 "" "pass=1"
case_ flaky-is-named "pass flaky" 0 "passed only on rerun: flaky;" "pass=1 flaky=2"
case_ broken-fails-the-run "pass flaky broken" 1 "passed only on rerun: flaky;failed twice: broken;" "pass=1 flaky=2 broken=2"

# CTest failing with no failed test to name (a tree with no tests at all is
# not one; an unreadable test file is) must not pass as a clean run.
mkdir -p "$work/no-tree"
printf 'add_test(\n' > "$work/no-tree/CTestTestfile.cmake"
status=0
"$rerun" "$work/no-tree" >/dev/null 2>&1 || status=$?
expect broken-test-file "exit status" "$status" 1

if ((failures)); then exit 1; fi
echo "ctest-rerun.sh: all cases passed"
