#!/usr/bin/env bash
# disk-engine.sh up BASE SIZE_MIB [GROUP] | down BASE
# A private Docker engine whose data-root is a tmpfs of SIZE_MIB MiB mounted
# at BASE/data, listening on BASE/engine.sock: a small disk the test can fill
# from outside. With GROUP (a name or a number) the socket belongs to that
# group, as a machine's engine socket belongs to its docker group, and BASE
# can be passed through by anyone; the engine itself keeps its data-root
# root's alone (0710 root:root), as every rootful Docker since 20.10.9 does.
# It makes no iptables rules, and its default bridge is a bridge device of
# its own made here (a dockerd with no default bridge, "bridge": "none",
# deletes docker0 as it starts, and with it the default network of the CTest
# fixture's engine); its addresses (the bridge's and the pool of the
# workspace networks it is asked for) come from a range picked from BASE, so
# that two of them side by side share none. So it sits beside the fixture's
# engine without touching docker0. Pulls of anything not on loopback fail at
# once (a proxy that is not there). `down` stops it, unmounts and removes
# BASE and deletes its bridge.
set -euo pipefail
die() { echo "disk-engine: $*" >&2; exit 1; }
cmd=${1:-}; BASE=${2:-}
[[ -n "$cmd" && "$BASE" == /* && ${#BASE} -lt 60 ]] || die "usage: disk-engine.sh up|down /SHORT/BASE [SIZE_MIB]"
SOCK="$BASE/engine.sock"
ping_ok() { curl -fsS --max-time 2 --unix-socket "$SOCK" http://engine/_ping >/dev/null 2>&1; }

case "$cmd" in
up)
  size=${3:?size in MiB}
  group=${4:-}
  mkdir -p "$BASE/data" "$BASE/exec"
  sum=$(printf '%s' "$BASE" | cksum | cut -d' ' -f1)
  net=$((sum % 20 + 220))
  bridge="tdk$((sum % 100000000))"
  if ! ip link show "$bridge" >/dev/null 2>&1; then
    ip link add name "$bridge" type bridge
    ip addr add "10.$net.255.1/24" dev "$bridge"
  fi
  ip link set "$bridge" up
  echo "$bridge" > "$BASE/bridge"
  group_line=
  if [[ -n "$group" ]]; then
    chmod 0755 "$BASE"
    group_line=$'\n'"  \"group\": \"$group\","
  fi
  mountpoint -q "$BASE/data" || mount -t tmpfs -o "size=${size}m,mode=0711" torvex-disk "$BASE/data"
  cat > "$BASE/daemon.json" <<JSON
{
  "data-root": "$BASE/data",
  "exec-root": "$BASE/exec",
  "pidfile": "$BASE/dockerd.pid",
  "hosts": ["unix://$SOCK"],$group_line
  "storage-driver": "overlay2",
  "exec-opts": ["native.cgroupdriver=cgroupfs"],
  "log-driver": "json-file",
  "bridge": "$bridge",
  "iptables": false,
  "ip6tables": false,
  "ip-forward": false,
  "default-address-pools": [{"base": "10.$net.0.0/17", "size": 24}],
  "features": {"buildkit": false}
}
JSON
  env HTTP_PROXY=http://127.0.0.1:9 HTTPS_PROXY=http://127.0.0.1:9 http_proxy=http://127.0.0.1:9 \
      https_proxy=http://127.0.0.1:9 NO_PROXY=localhost,127.0.0.0/8,::1 no_proxy=localhost,127.0.0.0/8,::1 \
      setsid dockerd --config-file "$BASE/daemon.json" </dev/null >>"$BASE/engine.log" 2>&1 &
  echo $! > "$BASE/engine.pid"
  for _ in $(seq 1 300); do
    ping_ok && exit 0
    kill -0 "$(cat "$BASE/engine.pid")" 2>/dev/null || { tail -5 "$BASE/engine.log" >&2; die "dockerd exited"; }
    sleep 0.1
  done
  die "dockerd did not answer within 30 s"
  ;;
down)
  if [[ -s "$BASE/engine.pid" ]]; then
    pid=$(cat "$BASE/engine.pid")
    if [[ "$(readlink "/proc/$pid/exe" 2>/dev/null)" == */dockerd ]]; then
      kill "$pid" 2>/dev/null || true
      for _ in $(seq 1 200); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      kill -9 "$pid" 2>/dev/null || true
    fi
  fi
  # What the engine left mounted under its directories, innermost first.
  grep -o " $BASE/[^ ]*" /proc/self/mounts | sort -r | while read -r m; do umount -l "$m" 2>/dev/null || true; done
  mountpoint -q "$BASE/data" && umount -l "$BASE/data"
  if [[ -s "$BASE/bridge" ]]; then ip link del "$(cat "$BASE/bridge")" 2>/dev/null || true; fi
  rm -rf "$BASE"
  ;;
*) die "unknown command $cmd" ;;
esac
