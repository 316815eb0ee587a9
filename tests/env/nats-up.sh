#!/usr/bin/env bash
# nats-up.sh [--websocket] DIR [CONF]
# Starts nats-server on a free 127.0.0.1 port with its files in DIR and prints
# its URL ("nats://127.0.0.1:PORT"), and with --websocket the WebSocket URL
# ("ws://127.0.0.1:PORT") on a second line. CONF, if given, is added to the
# configuration (accounts, users, permissions, authorization …).
# Files: DIR/nats.conf, nats.log, nats.pid, nats.url, nats.ws-url.
# Stop it with nats-down.sh DIR.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

websocket=0
if [[ "${1:-}" == --websocket ]]; then websocket=1; shift; fi
dir=$(te_dir "${1:-}")
conf_extra=${2:-}
[[ -z "$conf_extra" || -r "$conf_extra" ]] || te_die "cannot read $conf_extra"
te_pid "$dir" nats >/dev/null && te_die "a nats-server already runs for $dir"

name="torvex-$(basename "$dir")-$$"
for attempt in 1 2 3 4 5 6 7 8; do
  port=$(te_free_port)
  {
    echo "server_name: \"$name\""
    if ((websocket)); then
      ws_port=$(te_free_port)
      printf 'websocket {\n  host: "127.0.0.1"\n  port: %s\n  no_tls: true\n}\n' "$ws_port"
    fi
    [[ -n "$conf_extra" ]] && cat "$conf_extra"
  } > "$dir/nats.conf"
  te_start "$dir" nats nats-server -a 127.0.0.1 -p "$port" -c "$dir/nats.conf"
  pid=$(cat "$dir/nats.pid")
  ours() { te_tcp_open "$port" && { ((!websocket)) || te_tcp_open "$ws_port"; }; }
  if te_wait 60 eval "! te_alive $pid || ours" && te_alive "$pid"; then
    echo "nats://127.0.0.1:$port" > "$dir/nats.url"
    cat "$dir/nats.url"
    if ((websocket)); then
      echo "ws://127.0.0.1:$ws_port" > "$dir/nats.ws-url"
      cat "$dir/nats.ws-url"
    fi
    exit 0
  fi
  te_stop "$dir" nats
  grep -q "address already in use" "$dir/nats.log" || { te_log_tail "$dir" nats; te_die "nats-server failed"; }
done
te_die "no free port after several attempts"
