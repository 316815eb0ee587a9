#!/usr/bin/env bash
# The desktop capture with no viewer: ROUNDS runs of torvex_idle_bench, one
# process each (it and the X server it starts pinned to PIPE_CPUS), and the
# median of the rounds with their spread [min-max].
#
# Usage: bench/idle/run.sh [ROUNDS [SECONDS]]     (default 3 rounds of 30 s)
# Environment: BUILD (build dir, default build), PIPE_CPUS (1-4).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
ROUNDS=${1:-3}
SECONDS_PER_RUN=${2:-30}
BUILD=${BUILD:-$here/../../build}
PIPE_CPUS=${PIPE_CPUS:-1-4}
bench=$BUILD/bench/torvex_idle_bench
[[ -x $bench ]] || { echo "missing $bench: build the target torvex_idle_bench first" >&2; exit 2; }

# stats: numbers on stdin -> "median [min-max]".
stats() {
  sort -g | awk '{v[NR]=$1} END {if (NR==0) {print "-"; exit} m=(NR%2)?v[(NR+1)/2]:(v[NR/2]+v[NR/2+1])/2;
    printf "%.*f [%.*f-%.*f]\n", p, m, p, v[1], p, v[NR]}' p="${PREC:-3}"
}
field() { sed -n "s/.*\b$1=\([0-9.]*\).*/\1/p"; }

echo "# $(date -u +%FT%TZ) loadavg $(cut -d' ' -f1-3 /proc/loadavg) at start; $ROUNDS rounds of $SECONDS_PER_RUN s on CPUs $PIPE_CPUS"
lines=()
for ((r = 1; r <= ROUNDS; r++)); do
  line=$(taskset -c "$PIPE_CPUS" "$bench" --seconds "$SECONDS_PER_RUN" 2>/dev/null | grep '^seconds=')
  echo "round $r: $line"
  lines+=("$line")
done
echo "# $(date -u +%FT%TZ) loadavg $(cut -d' ' -f1-3 /proc/loadavg) at the end"
for f in grabs_per_s cpu_process cpu_x cpu_total; do
  printf '%-12s %s\n' "$f" "$(printf '%s\n' "${lines[@]}" | field "$f" | stats)"
done
