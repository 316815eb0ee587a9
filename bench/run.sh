#!/usr/bin/env bash
# Runs the benchmarks one pipeline per process, alternating the order between
# rounds, with the pipeline's process (and its X server) pinned to PIPE_CPUS
# and the painter to PAINTER_CPUS, and prints per content the median of the
# rounds with their spread [min-max], and the per-round ratios torvex/stock.
#
# Usage: bench/run.sh [encode|capture|all]       (default all)
#        bench/run.sh summary RESULTS_FILE       (the tables of an earlier run)
# Environment: BUILD (build dir, default build), ROUNDS (3), ENC_SECONDS (4),
#   CAP_SECONDS (2), FPS (30, encode), CAP_FPS (60), ENCODER (first present),
#   PIPE_CPUS (1-4), PAINTER_CPUS (6), CONTENTS ("static object repaint scroll"),
#   OUT (the raw RESULT lines, default a temp file; printed at the end).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
BUILD=${BUILD:-$here/../build}
ROUNDS=${ROUNDS:-3}
ENC_SECONDS=${ENC_SECONDS:-4}
CAP_SECONDS=${CAP_SECONDS:-2}
FPS=${FPS:-30}
CAP_FPS=${CAP_FPS:-60}
PIPE_CPUS=${PIPE_CPUS:-1-4}
PAINTER_CPUS=${PAINTER_CPUS:-6}
CONTENTS=${CONTENTS:-static object repaint scroll}
OUT=${OUT:-$(mktemp /tmp/torvex-bench.XXXXXX)}
what=${1:-all}
summary_only=0
if [[ $what == summary ]]; then
  OUT=${2:?the results file}; summary_only=1; what=all
else
  : >"$OUT"
fi
bin=$BUILD/bench
needed=(torvex_bench_painter)
[[ $what == encode || $what == all ]] && needed+=(torvex_encode_bench)
[[ $what == capture || $what == all ]] && needed+=(torvex_capture_bench)
for b in "${needed[@]}"; do
  [[ -x $bin/$b ]] || { echo "missing $bin/$b: build the target first" >&2; exit 2; }
done

# stats: numbers on stdin -> "median [min-max]".
stats() {
  sort -g | awk '{v[NR]=$1} END {if (NR==0) {print "-"; exit} m=(NR%2)?v[(NR+1)/2]:(v[NR/2]+v[NR/2+1])/2;
    printf "%.*f [%.*f-%.*f]\n", p, m, p, v[1], p, v[NR]}' p="${PREC:-2}"
}
# rotate N WORDS...: the words rotated left by N.
rotate() { local n=$1; shift; local a=("$@"); local k=$(( n % ${#a[@]} )); echo "${a[@]:k}" "${a[@]:0:k}"; }

run() {  # run ROUND KIND ARGS...: one process, its RESULT line tagged with the round.
  local round=$1 kind=$2; shift 2
  local line
  if line=$(taskset -c "$PIPE_CPUS" "$bin/$kind" "$@" --painter-cpus "$PAINTER_CPUS" 2>/dev/null | grep '^RESULT'); then
    echo "$line round=$round" >>"$OUT"
  else
    echo "RESULT failed=1 round=$round args=$kind:$*" >>"$OUT"
    echo "  run failed: $kind $*" >&2
  fi
}

if ((!summary_only)); then
echo "# $(date -u +%FT%TZ) loadavg $(cut -d' ' -f1-3 /proc/loadavg) at start; $(nproc) cores;" \
     "pipeline on CPUs $PIPE_CPUS, painter on $PAINTER_CPUS; $ROUNDS rounds"

if [[ $what == encode || $what == all ]]; then
  enc_args=(--seconds "$ENC_SECONDS" --fps "$FPS")
  [[ -n ${ENCODER:-} ]] && enc_args+=(--encoder "$ENCODER")
  for ((r = 0; r < ROUNDS; r++)); do
    for c in $CONTENTS; do
      for p in $(rotate "$r" torvex stock stock-1thread); do
        echo "  encode round $((r + 1)) $c $p" >&2
        run "$r" torvex_encode_bench --pipeline "$p" --content "$c" "${enc_args[@]}"
      done
    done
  done
fi
if [[ $what == capture || $what == all ]]; then
  for ((r = 0; r < ROUNDS; r++)); do
    for c in $CONTENTS; do
      for s in $(rotate "$r" torvex ximagesrc); do
        for m in cost cpu; do
          echo "  capture round $((r + 1)) $c $s $m" >&2
          run "$r" torvex_capture_bench --source "$s" --mode "$m" --content "$c" --seconds "$CAP_SECONDS" --fps "$CAP_FPS"
        done
      done
    done
  done
fi
echo "# loadavg $(cut -d' ' -f1-3 /proc/loadavg) at the end"
fi

# col FILTER KEY: the KEY values of the RESULT lines matching every word of FILTER.
col() {
  awk -v f="$1" -v k="$2" 'BEGIN { n = split(f, w, " ") }
    { line = " " $0 " "; for (i = 1; i <= n; i++) if (index(line, " " w[i] " ") == 0) next
      for (i = 1; i <= NF; i++) if (index($i, k "=") == 1) { print substr($i, length(k) + 2); break } }' "$OUT"
}
# ratio FILTER_A FILTER_B KEY: per-round A/B of KEY.
ratio() {
  local r a b
  for ((r = 0; r < ROUNDS; r++)); do
    a=$(col "$1 round=$r" "$3" | head -1); b=$(col "$2 round=$r" "$3" | head -1)
    [[ -n $a && -n $b ]] && awk -v a="$a" -v b="$b" 'BEGIN { if (b > 0) printf "%.3f\n", a / b }'
  done
  return 0
}

if [[ $what == encode || $what == all ]]; then
  enc=$(col "" encoder | grep -v '^$' | head -1)
  echo
  echo "## Encoding: $enc, 1920x1080 at $FPS fps, ${ENC_SECONDS} s window per process; median of $ROUNDS rounds [min-max]"
  for p in torvex stock stock-1thread; do
    echo "converter of $p: $(col "pipeline=$p" converter | head -1)"
  done
  for c in $CONTENTS; do
    echo
    echo "### content $c"
    printf '%-14s %-22s %-22s %-22s %-22s %-20s %-14s %-14s %-14s %-14s %-20s %s\n' pipeline \
      "lat(capture ts) med ms" "lat(capture ts) p99 ms" "lat(source pad) med ms" "CPU proc+X %" "CPU painter %" \
      "never produced" "lost<encoder" "lost in enc" "encoded" "kbit/s" "keyframes"
    for p in torvex stock stock-1thread; do
      f="pipeline=$p content=$c"
      printf '%-14s %-22s %-22s %-22s %-22s %-20s %-14s %-14s %-14s %-14s %-20s %s\n' "$p" \
        "$(col "$f" lat_capture_median | stats)" "$(col "$f" lat_capture_p99 | stats)" \
        "$(col "$f" lat_pad_median | stats)" "$(col "$f" cpu_total | PREC=1 stats)" \
        "$(col "$f" cpu_painter | PREC=1 stats)" "$(col "$f" never_produced | PREC=0 stats)" \
        "$(col "$f" lost_before_encoder | PREC=0 stats)" "$(col "$f" lost_in_encoder | PREC=0 stats)" \
        "$(col "$f" encoded | PREC=0 stats)" "$(col "$f" kbps | PREC=0 stats)" "$(col "$f" keyframes | PREC=0 stats)"
    done
    for ref in stock stock-1thread; do
      echo "ratio torvex/$ref per round: latency median $(ratio "pipeline=torvex content=$c" "pipeline=$ref content=$c" lat_capture_median | PREC=3 stats)," \
           "latency p99 $(ratio "pipeline=torvex content=$c" "pipeline=$ref content=$c" lat_capture_p99 | PREC=3 stats)," \
           "CPU proc+X $(ratio "pipeline=torvex content=$c" "pipeline=$ref content=$c" cpu_total | PREC=3 stats)"
    done
  done
fi
if [[ $what == capture || $what == all ]]; then
  echo
  echo "## Capture: 1920x1080 BGRx; cost = unpaced gap between buffers; cpu = paced at $CAP_FPS fps;" \
       "${CAP_SECONDS} s window per process; median of $ROUNDS rounds [min-max]"
  for c in $CONTENTS; do
    echo
    echo "### content $c"
    printf '%-10s %-22s %-22s %-18s %-24s %-24s %-18s %-16s\n' source "cost med ms" "cost p99 ms" "paced fps" \
      "capture ts->pad med ms" "capture ts->pad p99 ms" "paced CPU proc+X %" "CPU painter %"
    for s in torvex ximagesrc; do
      f="source=$s content=$c"
      printf '%-10s %-22s %-22s %-18s %-24s %-24s %-18s %-16s\n' "$s" \
        "$(col "$f mode=cost" gap_median | PREC=3 stats)" "$(col "$f mode=cost" gap_p99 | PREC=3 stats)" \
        "$(col "$f mode=cpu" got_fps | PREC=1 stats)" "$(col "$f mode=cpu" cap_median | PREC=3 stats)" \
        "$(col "$f mode=cpu" cap_p99 | PREC=3 stats)" "$(col "$f mode=cpu" cpu_total | PREC=1 stats)" \
        "$(col "$f mode=cpu" cpu_painter | PREC=1 stats)"
    done
    echo "ratio torvex/ximagesrc per round: cost median $(ratio "source=torvex content=$c mode=cost" "source=ximagesrc content=$c mode=cost" gap_median | PREC=3 stats)," \
         "cost p99 $(ratio "source=torvex content=$c mode=cost" "source=ximagesrc content=$c mode=cost" gap_p99 | PREC=3 stats)," \
         "paced CPU proc+X $(ratio "source=torvex content=$c mode=cpu" "source=ximagesrc content=$c mode=cpu" cpu_total | PREC=3 stats)"
  done
fi
failed=$(grep -c 'failed=1' "$OUT" || true)
echo
echo "# raw results: $OUT ($failed failed runs)"
