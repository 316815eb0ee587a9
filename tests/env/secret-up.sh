#!/usr/bin/env bash
# secret-up.sh [--locked] DIR
# Starts a private D-Bus session bus (socket DIR/bus; nothing is activated on
# it) with gnome-keyring-daemon's secrets component, keyrings in DIR/data, and
# prints what clients need:
#   export DBUS_SESSION_BUS_ADDRESS=unix:path=DIR/bus
#   export XDG_RUNTIME_DIR=DIR/run
#   export XDG_DATA_HOME=DIR/data
# (also in DIR/secret.env). The login keyring is unlocked with the password in
# $KEYRING_PASSWORD (default torvex-test-keyring); with --locked it exists but
# stays locked. Stop it with secret-down.sh DIR.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

locked=0
if [[ "${1:-}" == --locked ]]; then locked=1; shift; fi
dir=$(te_dir "${1:-}")
password=${KEYRING_PASSWORD:-torvex-test-keyring}
te_pid "$dir" dbus >/dev/null && te_die "a bus already runs for $dir"
mkdir -p "$dir/run" "$dir/data" "$dir/home"
chmod 700 "$dir/run" "$dir/data" "$dir/home"
# Read before the cd: $0 may be a relative path.
conf=$(<"$(dirname "$0")/secret-bus.conf")
cd "$dir"
bus="unix:path=$dir/bus"
# The bus configuration is secret-bus.conf (SecretService builds the same
# file in), with the socket's path in place of %SOCKET%.
socket=$(sed -e 's/&/\&amp;/g; s/</\&lt;/g; s/>/\&gt;/g' <<<"$dir/bus")
printf '%s\n' "${conf//%SOCKET%/"$socket"}" > "$dir/bus.conf"
te_start "$dir" dbus env -u DISPLAY dbus-daemon --config-file="$dir/bus.conf" --nofork --nopidfile
bus_ready() {
  DBUS_SESSION_BUS_ADDRESS=$bus dbus-send --session --print-reply --dest=org.freedesktop.DBus \
    /org/freedesktop/DBus org.freedesktop.DBus.GetId >/dev/null 2>&1
}
te_wait 60 bus_ready || { te_log_tail "$dir" dbus; te_stop "$dir" dbus; te_die "dbus-daemon did not start"; }

# start_keyring [PASSWORD]: --unlock reads the password from stdin to its end.
start_keyring() {
  local args=(gnome-keyring-daemon --foreground --components=secrets)
  (($#)) && args+=(--unlock)
  local input=/dev/null
  if (($#)); then printf '%s' "$1" > "$dir/.password"; input="$dir/.password"; fi
  # te_start gives the service /dev/null as stdin; the password comes through cat.
  te_start "$dir" keyring env -u DISPLAY -u GNOME_KEYRING_CONTROL DBUS_SESSION_BUS_ADDRESS="$bus" \
    HOME="$dir/home" XDG_DATA_HOME="$dir/data" XDG_RUNTIME_DIR="$dir/run" XDG_CONFIG_HOME="$dir/home/.config" \
    sh -c 'exec "$@" < "$0"' "$input" "${args[@]}"
  local pid
  pid=$(cat "$dir/keyring.pid")
  keyring_ready() {
    DBUS_SESSION_BUS_ADDRESS=$bus dbus-send --session --print-reply --dest=org.freedesktop.secrets \
      /org/freedesktop/secrets org.freedesktop.Secret.Service.ReadAlias string:default 2>/dev/null |
      grep -q /org/freedesktop/secrets/collection/login
  }
  if ! te_wait 60 eval "! te_alive $pid || keyring_ready" || ! te_alive "$pid"; then
    rm -f "$dir/.password"
    te_log_tail "$dir" keyring; te_stop "$dir" keyring; te_stop "$dir" dbus; te_die "gnome-keyring-daemon did not start"
  fi
  rm -f "$dir/.password"
}

start_keyring "$password"
if ((locked)); then
  te_wait 60 test -e "$dir/data/keyrings/login.keyring" || te_die "no login keyring written"
  te_stop "$dir" keyring
  start_keyring
fi
te_env_file "$dir/secret.env" "DBUS_SESSION_BUS_ADDRESS=$bus" "XDG_RUNTIME_DIR=$dir/run" "XDG_DATA_HOME=$dir/data"
