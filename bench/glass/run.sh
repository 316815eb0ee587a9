#!/usr/bin/env bash
# Glass to glass: the host's sender and the stock sender, one process each,
# over ROUNDS rounds, the order alternated between rounds (the first of
# SENDERS first in even rounds, the last first in odd ones). SENDERS="hostaccess
# stock" compares the whole host served through host access with the stock
# sender; the host access run is in a network namespace of its own (loopback
# only), as the host gathers candidates on every interface it has. Each process (and the X server it
# captures) is pinned to PIPE_CPUS, its painter thread to PAINTER_CPUS and the
# viewer (Node, headless Chromium) to VIEWER_CPUS. Prints per sender the median
# of the rounds with their spread [min-max] and the per-round ratios
# torvex/stock (summary.js beside this file).
#
# Usage: bench/glass/run.sh [ROUNDS [SECONDS]]        (default 3 rounds of 120 s)
#        bench/glass/run.sh summary RESULTS_FILE      (the tables of an earlier run)
# Environment: BUILD (build dir, default build), WARMUP (10 s before each
#   measured run), PIPE_CPUS (1-4), PAINTER_CPUS (5), VIEWER_CPUS (6-7),
#   OUT (the raw results, default a temp file; named at the end),
#   SENDERS (default "torvex stock"), PART (seconds of the first and last part, 30).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [[ ${1:-} == summary ]]; then
  exec node "$here/summary.js" "${2:?the results file}"
fi
ROUNDS=${1:-3}
SECONDS_PER_RUN=${2:-120}
BUILD=${BUILD:-$here/../../build}
WARMUP=${WARMUP:-10}
PIPE_CPUS=${PIPE_CPUS:-1-4}
PAINTER_CPUS=${PAINTER_CPUS:-5}
VIEWER_CPUS=${VIEWER_CPUS:-6-7}
OUT=${OUT:-$(mktemp /tmp/torvex-glass.XXXXXX)}
SENDERS=${SENDERS:-torvex stock}
PART=${PART:-30}
read -r -a senders <<<"$SENDERS"
bench=$BUILD/bench/torvex_glass_bench
[[ -x $bench ]] || { echo "missing $bench: build the target torvex_glass_bench first" >&2; exit 2; }
[[ -d $here/../../torvex-server/tests/connection/viewer/node_modules/playwright-core ]] || {
  echo "missing playwright-core: run npm ci in torvex-server/tests/connection/viewer" >&2; exit 2; }

: >"$OUT"
echo "# $(date -u +%FT%TZ) loadavg $(cut -d' ' -f1-3 /proc/loadavg) at start; $(nproc) cores;" \
     "sender on CPUs $PIPE_CPUS, painter on $PAINTER_CPUS, viewer on $VIEWER_CPUS;" \
     "$ROUNDS rounds of ${SECONDS_PER_RUN} s after ${WARMUP} s of warm-up" >>"$OUT"
for ((r = 0; r < ROUNDS; r++)); do
  if ((r % 2 == 0)); then order="${senders[*]}"; else order=$(printf '%s\n' "${senders[@]}" | tac | xargs); fi
  for s in $order; do
    echo "  round $((r + 1)) $s" >&2
    wrap=()
    # A veth end with a default route inside the namespace: the host gathers
    # no candidates on loopback; nothing sent to the gateway leaves it.
    if [[ $s == hostaccess ]]; then
      wrap=(unshare --net sh -c 'ip link set lo up && ip link add torvexb0 type veth peer name torvexb0p &&
        ip addr add 198.18.0.1/30 dev torvexb0 && ip link set torvexb0 up && ip link set torvexb0p up &&
        ip route add default via 198.18.0.2 dev torvexb0 && exec "$@"' sh)
    fi
    if line=$(taskset -c "$PIPE_CPUS" "${wrap[@]}" "$bench" "$s" "$SECONDS_PER_RUN" --warmup "$WARMUP" --part "$PART" \
                --painter-cpus "$PAINTER_CPUS" --viewer-cpus "$VIEWER_CPUS" 2>/dev/null | grep '^RESULT '); then
      echo "ROUND $r $line" >>"$OUT"
    else
      echo "ROUND $r FAILED $s" >>"$OUT"
      echo "  run failed: $s (rerun it alone to see why: $bench $s 20)" >&2
    fi
  done
done
echo "# $(date -u +%FT%TZ) loadavg $(cut -d' ' -f1-3 /proc/loadavg) at the end" >>"$OUT"
node "$here/summary.js" "$OUT"
echo
echo "# raw results: $OUT"
