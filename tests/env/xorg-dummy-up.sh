#!/usr/bin/env bash
# xorg-dummy-up.sh DIR
# Starts Xorg with the dummy video driver (output DUMMY0, 3840x2160 virtual
# screen, modes can be added and switched with xrandr) on a free display with
# its files in DIR and prints the display (":N"). Needs root.
# Files: DIR/xorg.conf (a copy of xorg-dummy.conf), xorg.conf.d/ (empty),
# xorg.server.log (its log), xorg.log (its output), xorg.pid, xorg.display.
# Stop it with xorg-dummy-down.sh DIR.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

dir=$(te_dir "${1:-}")
te_pid "$dir" xorg >/dev/null && te_die "an Xorg already runs for $dir"
mkdir -p "$dir/xorg.conf.d"
cp "$(dirname "$0")/xorg-dummy.conf" "$dir/xorg.conf"
cd "$dir"
# xorg.log takes its stdout/stderr, xorg.server.log its own log.
te_start_x "$dir" xorg Xorg -config "$dir/xorg.conf" -configdir "$dir/xorg.conf.d" -noreset -nolisten tcp \
  -sharevts -novtswitch -logfile "$dir/xorg.server.log"
