#!/usr/bin/env bash
# pulse-up.sh DIR
# Starts a private PulseAudio daemon whose only device is the null sink
# "nullsink" (default sink; its monitor "nullsink.monitor" is the default
# source), with its runtime dir DIR/run (0700), and prints what clients need:
#   export PULSE_SERVER=unix:DIR/run/pulse/native
#   export XDG_RUNTIME_DIR=DIR/run
# (also in DIR/pulse.env). Clients need no cookie. Stop it with pulse-down.sh DIR.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

dir=$(te_dir "${1:-}")
te_pid "$dir" pulse >/dev/null && te_die "a pulseaudio already runs for $dir"
mkdir -p "$dir/run/pulse" "$dir/home"
chmod 700 "$dir/run" "$dir/run/pulse"
socket="$dir/run/pulse/native"
cd "$dir"
# No D-Bus for it: with a DISPLAY set, libdbus would autolaunch a session bus
# that outlives the daemon.
te_start "$dir" pulse env -u PULSE_RUNTIME_PATH -u PULSE_STATE_PATH -u PULSE_SERVER -u DISPLAY \
  HOME="$dir/home" XDG_RUNTIME_DIR="$dir/run" XDG_CONFIG_HOME="$dir/home/.config" \
  XDG_STATE_HOME="$dir/home/.local/state" \
  DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/no-bus" DBUS_SYSTEM_BUS_ADDRESS="unix:path=$dir/no-bus" \
  pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --realtime=no --high-priority=no \
  --log-target=stderr \
  --load="module-native-protocol-unix socket=$socket auth-anonymous=1" \
  --load="module-null-sink sink_name=nullsink"
pid=$(cat "$dir/pulse.pid")
if ! te_wait 60 eval "! te_alive $pid || PULSE_SERVER=unix:$(printf %q "$socket") pactl info >/dev/null 2>&1" ||
   ! te_alive "$pid"; then
  te_log_tail "$dir" pulse; te_stop "$dir" pulse; te_die "pulseaudio did not start"
fi
te_env_file "$dir/pulse.env" "PULSE_SERVER=unix:$socket" "XDG_RUNTIME_DIR=$dir/run"
