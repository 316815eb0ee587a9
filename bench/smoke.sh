#!/usr/bin/env bash
# A short run of one benchmark with tiny settings, for the test suite: it
# checks that the benchmark still produces the figures its tables are made
# of, never how good they are (the machine running the tests is shared).
#
# Usage: bench/smoke.sh encode|capture|idle|glass|shaped|app
# Environment: BUILD (build dir, default build).
# Exits 0 when the figures came, 77 when the run cannot be made here (the
# shaped link needs root), 1 otherwise.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export BUILD=${BUILD:-$here/../build}
kind=${1:?encode, capture, idle, glass, shaped or app}
# Every benchmark pins its processes; a small machine has only its own CPUs.
all_cpus="0-$(($(nproc) - 1))"
export PIPE_CPUS=$all_cpus PAINTER_CPUS=$all_cpus VIEWER_CPUS=$all_cpus APP_CPUS=$all_cpus
work=$(mktemp -d /tmp/torvex-bench-smoke.XXXXXX)
trap 'rm -rf "$work"' EXIT
log=$work/log

bad() {
  echo "bench smoke $kind: $*" >&2
  echo "--- output of the run:" >&2
  cat "$log" >&2
  exit 1
}
# count PATTERN FILE: lines of FILE matching the extended regex PATTERN.
count() { grep -Ec -- "$1" "$2" || true; }
num='[0-9]+(\.[0-9]+)?'

case $kind in
  encode)
    ROUNDS=1 ENC_SECONDS=1 CONTENTS=static OUT=$work/raw "$here/run.sh" encode >"$log" 2>&1 || bad "run.sh failed"
    for p in torvex stock stock-1thread; do
      (($(count "^RESULT pipeline=$p content=static .*drained=1 .*lat_capture_median=$num .*encoded=[1-9]" "$work/raw") == 1)) ||
        bad "no drained RESULT line with encoded frames for $p"
      (($(count "^$p +$num \[" "$log") == 1)) || bad "no figures row for $p"
    done
    (($(count "^ratio torvex/stock per round: latency median $num \[.*CPU proc\+X $num \[" "$log") == 1)) ||
      bad "no ratio line"
    ;;
  capture)
    ROUNDS=1 CAP_SECONDS=1 CONTENTS=static OUT=$work/raw "$here/run.sh" capture >"$log" 2>&1 || bad "run.sh failed"
    for s in torvex ximagesrc; do
      for m in cost cpu; do
        (($(count "^RESULT source=$s mode=$m content=static .*failed=0 " "$work/raw") == 1)) ||
          bad "no RESULT line for $s $m"
      done
      (($(count "^$s +$num \[.* $num \[" "$log") == 1)) || bad "no figures row for $s"
    done
    (($(count "^ratio torvex/ximagesrc per round: cost median $num \[.*paced CPU proc\+X $num \[" "$log") == 1)) ||
      bad "no ratio line"
    ;;
  idle)
    "$here/idle/run.sh" 1 1 >"$log" 2>&1 || bad "run.sh failed"
    (($(count "^round 1: seconds=$num grabs=[0-9]+ grabs_per_s=$num cpu_process=$num cpu_x=$num cpu_total=$num" "$log") == 1)) ||
      bad "no figures line for the round"
    for f in grabs_per_s cpu_process cpu_x cpu_total; do
      (($(count "^$f +$num \[" "$log") == 1)) || bad "no median of $f"
    done
    ;;
  glass)
    WARMUP=2 PART=1 OUT=$work/raw "$here/glass/run.sh" 1 3 >"$log" 2>&1 || bad "run.sh failed"
    (($(count '^ROUND 0 RESULT \{' "$work/raw") == 2)) || bad "not one RESULT per sender"
    (($(count 'FAILED' "$work/raw") == 0)) || bad "a sender failed"
    (($(count "^\| glass-to-glass median ms \| $num \| $num \|$" "$log") == 1)) || bad "no glass-to-glass row"
    (($(count "^\| $num \| $num \| $num \| $num \| $num \|$" "$log") == 1)) || bad "no ratio row"
    ;;
  shaped)
    [[ $(id -u) == 0 ]] || { echo "bench smoke shaped: needs root (network namespaces and tc)" >&2; exit 77; }
    ROUNDS=1 PHASES="2:8,2:2,2:8" OUT=$work "$here/shaped/run.sh" >"$log" 2>&1 || bad "run.sh failed"
    for side in host anchor anchor720; do
      [[ -s $work/$side-r1.json ]] || bad "no figures of $side"
    done
    (($(count "^\| whole run \| queueing delay p95 ms \| $num \[" "$work/summary.md") == 1)) || bad "no whole-run row"
    ;;
  app)
    # The session on the shell's feed rather than a browser's: no picture.
    VIEWER=feed SETTLE=1 OUT=$work/raw "$here/app/run.sh" 1 1 >"$log" 2>&1 || bad "run.sh failed"
    for state in code serving viewed-shown viewed-closed; do
      for proc in shell web1 app xserver; do
        (($(count "^RESULT round=1 state=$state proc=$proc cpu=$num pss_mb=$num rss_mb=$num$" "$work/raw") == 1)) ||
          bad "no RESULT line for $proc in $state"
        (($(count "^$state +$proc +$num \[.*\] +$num \[.*\] +$num \[" "$log") == 1)) || bad "no figures row for $proc in $state"
      done
    done
    (($(count "^ratio app CPU viewed-shown/viewed-closed per round: $num \[" "$log") == 1)) || bad "no ratio line"
    ;;
  *) echo "unknown benchmark $kind" >&2; exit 2 ;;
esac
echo "bench smoke $kind: figures produced"
