#!/usr/bin/env bash
# xvfb-up.sh [--no-shm] [--size WxH] DIR
# Starts Xvfb (MIT-SHM, RANDR, XTEST, XFIXES; default 1920x1080x24) on a free
# display with its files in DIR and prints the display (":N").
# --no-shm starts it with -extension MIT-SHM.
# Files: DIR/xvfb.log, xvfb.pid, xvfb.display. Stop it with xvfb-down.sh DIR.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

size=1920x1080
shm=()
while [[ "${1:-}" == --* ]]; do
  case "$1" in
    --no-shm) shm=(-extension MIT-SHM); shift ;;
    --size) size=${2:?--size WxH}; shift 2 ;;
    *) te_die "unknown option $1" ;;
  esac
done
[[ "$size" =~ ^[0-9]+x[0-9]+$ ]] || te_die "--size wants WxH"
dir=$(te_dir "${1:-}")
te_pid "$dir" xvfb >/dev/null && te_die "an Xvfb already runs for $dir"
cd "$dir"
te_start_x "$dir" xvfb Xvfb -screen 0 "${size}x24" -nolisten tcp -noreset "${shm[@]}"
