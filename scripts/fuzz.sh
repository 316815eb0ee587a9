#!/usr/bin/env bash
# fuzz.sh [-p PARALLEL] SECONDS [TARGET...]
# Builds the fuzz targets (scripts/fuzz-build.sh) and runs each for SECONDS,
# PARALLEL targets at a time (default 1, one core each), then prints one line
# per target: executions, edges covered, corpus size and findings.
#
# Each target starts from its seeds (read only, in the source tree) plus what
# earlier runs found, kept in <build>/fuzz-run/TARGET/corpus; crashes, leaks
# and timeouts go to <build>/fuzz-run/TARGET/artifacts and the run's log to
# <build>/fuzz-run/TARGET/fuzz.log. Exits non-zero when any target found
# something. Targets: every one listed in <build>/fuzzers.tsv unless named.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
parallel=1
if [[ "${1:-}" == -p ]]; then parallel=${2:?-p wants a number}; shift 2; fi
seconds=${1:?usage: fuzz.sh [-p PARALLEL] SECONDS [TARGET...]}; shift
[[ "$seconds" =~ ^[0-9]+$ && "$parallel" =~ ^[1-9][0-9]*$ ]] || { echo "fuzz.sh: SECONDS and PARALLEL are numbers" >&2; exit 2; }

build=$("$root/scripts/fuzz-build.sh" "$parallel")
declare -A exe seeds
order=()
while IFS=$'\t' read -r name path corpus; do
  exe[$name]=$path; seeds[$name]=$corpus; order+=("$name")
done < "$build/fuzzers.tsv"
if (($#)); then
  for t in "$@"; do [[ -n "${exe[$t]:-}" ]] || { echo "fuzz.sh: no fuzz target $t (have: ${order[*]})" >&2; exit 2; }; done
  order=("$@")
fi

run_one() {
  local name=$1 dir="$build/fuzz-run/$1"
  mkdir -p "$dir/corpus" "$dir/artifacts"
  # -max_len: the largest seed decides otherwise, and the engine's seeds are
  # whole answers. Findings stop a target (libFuzzer's default); the summary
  # names them.
  LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}" \
  "${exe[$name]}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
    -print_final_stats=1 -artifact_prefix="$dir/artifacts/" \
    "$dir/corpus" "${seeds[$name]}" > "$dir/fuzz.log" 2>&1 || true
}

running=0
for name in "${order[@]}"; do
  run_one "$name" &
  if ((++running >= parallel)); then wait -n || true; ((running--)); fi
done
wait

found=0
printf '%-26s %12s %10s %8s %8s %s\n' target execs exec/s cov corpus findings
for name in "${order[@]}"; do
  dir="$build/fuzz-run/$name"
  log="$dir/fuzz.log"
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  corpus=$(find "$dir/corpus" -type f | wc -l)
  findings=$(find "$dir/artifacts" -type f | wc -l)
  ((findings == 0)) || found=1
  printf '%-26s %12s %10s %8s %8s %s\n' "$name" "${execs:-?}" "${rate:-?}" "${cov:-?}" "$corpus" "$findings"
done
exit "$found"
