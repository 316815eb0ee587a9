#!/usr/bin/env bash
# engine-up.sh SOCKET
# Starts a private Docker engine (Debian's docker.io: dockerd with its own
# containerd and runc) listening on the Unix socket SOCKET, with every file of
# its own under the socket's directory, and makes sure the local image
# local/busybox:latest exists (imported from busybox-static: there is no
# registry). Prints SOCKET on success.
#
# It never reads /etc/docker's daemon.json and never touches an engine at
# /var/run/docker.sock. Running it again while the engine answers only checks
# the image. Packages come from scripts/install-deps.sh; nothing is installed here.
#
# Files (BASE = directory of SOCKET):
#   BASE/daemon.json  configuration       BASE/engine.pid  dockerd's PID
#   BASE/engine.log   dockerd's output    BASE/data        data-root
#   BASE/host-state   the machine's forwarding settings from before the start
#   EXEC              exec-root: BASE/exec, or /run/te-<hash> when BASE is long,
#                     because containerd's sockets live there and Unix socket
#                     paths are limited to 107 bytes
# Stop it with engine-down.sh SOCKET [--purge].
#
# dockerds of one machine share the default bridge docker0 and its address:
# run one such engine at a time (Podman's beside it is fine).
#
# ENGINE_STORAGE_DRIVER (default overlay2; falls back to vfs if overlay2 fails),
# ENGINE_BIP (default 10.213.0.1/24) and ENGINE_POOL (default 10.214.0.0/16)
# override the defaults.
set -euo pipefail

die() { echo "engine-up: $*" >&2; exit 1; }
log() { echo "engine-up: $*" >&2; }
. "$(dirname "$0")/engine-lib.sh"

[[ $# -eq 1 && -n "$1" ]] || die "usage: engine-up.sh SOCKET"
SOCK=$(engine_socket "$1" /var/run/docker.sock /run/docker.sock) || exit 1
BASE=$(dirname "$SOCK")
PIDFILE="$BASE/engine.pid"
LOG="$BASE/engine.log"
CONF="$BASE/daemon.json"
DATA="$BASE/data"
if ((${#BASE} <= 60)); then EXEC="$BASE/exec"; else EXEC="/run/te-$(echo -n "$BASE" | md5sum | cut -c1-10)"; fi
BIP=${ENGINE_BIP:-10.213.0.1/24}
POOL=${ENGINE_POOL:-10.214.0.0/16}

engine_tools dockerd containerd runc curl tar md5sum
ping_ok() { engine_ping "$SOCK"; }
running() { engine_running "$1"; }
alive() { engine_ours "$PIDFILE" dockerd; }

write_conf() {
  cat > "$CONF" <<JSON
{
  "data-root": "$DATA",
  "exec-root": "$EXEC",
  "pidfile": "$BASE/dockerd.pid",
  "hosts": ["unix://$SOCK"],
  "storage-driver": "$1",
  "exec-opts": ["native.cgroupdriver=cgroupfs"],
  "log-driver": "json-file",
  "bip": "$BIP",
  "default-address-pools": [{"base": "$POOL", "size": 24}],
  "features": {"buildkit": false}
}
JSON
}

start_dockerd() {  # $1: storage driver. Succeeds once /_ping answers.
  write_conf "$1"
  rm -f "$SOCK" "$BASE/dockerd.pid"
  local t0; t0=$(date +%s%N)
  # env and setsid exec in turn, so the recorded PID is dockerd's own.
  env "${ENGINE_NO_EGRESS[@]}" setsid dockerd --config-file "$CONF" </dev/null >>"$LOG" 2>&1 &
  echo $! > "$PIDFILE"
  for _ in $(seq 1 600); do
    if ping_ok; then
      # engine-down.sh stops the engine by this PID: it must be dockerd's.
      if [[ "$(readlink "/proc/$(cat "$PIDFILE")/exe" 2>/dev/null)" != */dockerd ]]; then
        log "the recorded PID $(cat "$PIDFILE") is not dockerd's"; return 1
      fi
      log "dockerd up (pid $(cat "$PIDFILE"), storage $1) in $(( ($(date +%s%N) - t0) / 1000000 )) ms"
      return 0
    fi
    if ! running "$(cat "$PIDFILE")"; then
      log "dockerd exited (storage $1); last lines of $LOG:"; tail -5 "$LOG" >&2
      rm -f "$PIDFILE"; return 1
    fi
    sleep 0.1
  done
  log "dockerd did not answer /_ping within 60 s"
  kill "$(cat "$PIDFILE")" 2>/dev/null || true
  return 1
}

mkdir -p "$BASE" "$DATA" "$EXEC"
# dockerd turns on IPv4 forwarding and sets the FORWARD chain's policy to DROP;
# keep the machine's values so that engine-down.sh --purge can put them back.
if [[ ! -s "$BASE/host-state" ]]; then
  {
    echo "ip_forward=$(cat /proc/sys/net/ipv4/ip_forward 2>/dev/null)"
    echo "forward_policy=$(iptables -S FORWARD 2>/dev/null | awk '$1 == "-P" {print $3; exit}')"
  } > "$BASE/host-state"
fi
if alive && ping_ok; then
  log "already running (pid $(cat "$PIDFILE"))"
else
  engine_stop_stale "$PIDFILE" dockerd dockerd 100
  rm -f "$PIDFILE"
  # A containerd pid file left by a killed dockerd makes the next start wait ~10 s.
  cpid=$(cat "$EXEC/containerd/containerd.pid" 2>/dev/null || true)
  if [[ -n "$cpid" ]] && ! running "$cpid"; then rm -f "$EXEC/containerd/containerd.pid"; fi
  driver=${ENGINE_STORAGE_DRIVER:-overlay2}
  if ! start_dockerd "$driver"; then
    [[ "$driver" != vfs ]] || exit 1
    log "retrying with storage driver vfs"
    start_dockerd vfs || exit 1
  fi
fi

if engine_image_present "$SOCK"; then
  log "image $ENGINE_IMAGE present"
else
  T=$(mktemp -d "$BASE/image.XXXXXX")
  trap 'rm -rf "$T"' EXIT
  engine_busybox_tar "$T"
  engine_import "$SOCK" "$T" || die "image import failed: $(cat "$T/import.out" 2>/dev/null)"
  engine_image_present "$SOCK" || die "image import failed: $(cat "$T/import.out")"
  log "imported $ENGINE_IMAGE"
fi
echo "$SOCK"
