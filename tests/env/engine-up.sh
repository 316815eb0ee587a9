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

[[ $# -eq 1 && -n "$1" ]] || die "usage: engine-up.sh SOCKET"
SOCK=$1
case "$SOCK" in /*) ;; *) SOCK="$PWD/$SOCK" ;; esac
((${#SOCK} < 100)) || die "socket path too long for a Unix socket: $SOCK"
[[ "$SOCK" != /var/run/docker.sock && "$SOCK" != /run/docker.sock ]] || die "refusing the system engine's socket"
BASE=$(dirname "$SOCK")
PIDFILE="$BASE/engine.pid"
LOG="$BASE/engine.log"
CONF="$BASE/daemon.json"
DATA="$BASE/data"
if ((${#BASE} <= 60)); then EXEC="$BASE/exec"; else EXEC="/run/te-$(echo -n "$BASE" | md5sum | cut -c1-10)"; fi
BIP=${ENGINE_BIP:-10.213.0.1/24}
POOL=${ENGINE_POOL:-10.214.0.0/16}
API=http://engine/v1.41
IMAGE_REPO=local/busybox
IMAGE_TAG=latest

for tool in dockerd containerd runc curl tar md5sum; do
  command -v "$tool" >/dev/null || die "$tool is missing; run scripts/install-deps.sh"
done
[[ -x /bin/busybox ]] || die "/bin/busybox is missing; run scripts/install-deps.sh (busybox-static)"
# A dynamically linked busybox cannot run inside an image that has no libc.
if ldd /bin/busybox >/dev/null 2>&1; then die "/bin/busybox is not statically linked; install busybox-static"; fi

# The engine runs with a proxy that does not exist, so that a pull of any name
# that is not on loopback fails at once instead of leaving the machine (not even
# a DNS look-up); loopback registries are always reached directly.
NO_EGRESS=(HTTP_PROXY=http://127.0.0.1:9 HTTPS_PROXY=http://127.0.0.1:9 http_proxy=http://127.0.0.1:9
           https_proxy=http://127.0.0.1:9 NO_PROXY=localhost,127.0.0.0/8,::1 no_proxy=localhost,127.0.0.0/8,::1)
ping_ok() { curl -fsS --max-time 2 --unix-socket "$SOCK" http://engine/_ping >/dev/null 2>&1; }
# Alive and not a zombie (some sandboxes' PID 1 reaps late).
running() { [[ -n "$1" && -r /proc/$1/stat ]] && [[ "$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null)" != Z ]]; }
# Our dockerd: a stale file may name a PID that now belongs to another program.
alive() {
  [[ -s "$PIDFILE" ]] && running "$(cat "$PIDFILE")" && [[ "$(readlink "/proc/$(cat "$PIDFILE")/exe" 2>/dev/null)" == */dockerd ]]
}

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
  env "${NO_EGRESS[@]}" setsid dockerd --config-file "$CONF" </dev/null >>"$LOG" 2>&1 &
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
  if alive; then
    pid=$(cat "$PIDFILE"); log "dockerd $pid does not answer; stopping it"
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do running "$pid" || break; sleep 0.1; done
  fi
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

image_present() { curl -fsS --max-time 30 --unix-socket "$SOCK" "$API/images/$IMAGE_REPO:$IMAGE_TAG/json" >/dev/null 2>&1; }
if image_present; then
  log "image $IMAGE_REPO:$IMAGE_TAG present"
else
  T=$(mktemp -d "$BASE/image.XXXXXX")
  trap 'rm -rf "$T"' EXIT
  RF="$T/rootfs"
  mkdir -p "$RF"/{bin,etc,tmp,proc,sys,dev,root,data}
  cp /bin/busybox "$RF/bin/busybox"
  # Every applet as a link to busybox ("busybox" itself is in the list, and
  # linking it would replace the binary with a link to itself), made in one
  # process: a fork per applet costs seconds on a loaded machine.
  "$RF/bin/busybox" --list | RF="$RF" perl -ne 'chomp; symlink("busybox", "$ENV{RF}/bin/$_") or die "$_: $!\n" unless $_ eq "busybox"'
  printf 'root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/nonexistent:/bin/false\n' > "$RF/etc/passwd"
  printf 'root:x:0:\nnogroup:x:65534:\n' > "$RF/etc/group"
  chmod 1777 "$RF/tmp"
  tar -C "$RF" -cf "$T/busybox.tar" .
  # POST /images/create?fromSrc=- imports a root file system; changes= sets PATH and CMD.
  curl -fsS --max-time 120 --unix-socket "$SOCK" -X POST -H 'Content-Type: application/x-tar' \
    --data-binary @"$T/busybox.tar" \
    "$API/images/create?fromSrc=-&repo=$IMAGE_REPO&tag=$IMAGE_TAG&changes=ENV%20PATH%3D%2Fusr%2Flocal%2Fsbin%3A%2Fusr%2Flocal%2Fbin%3A%2Fusr%2Fsbin%3A%2Fusr%2Fbin%3A%2Fsbin%3A%2Fbin&changes=CMD%20%5B%22%2Fbin%2Fsh%22%5D" \
    >"$T/import.out" || die "image import failed: $(cat "$T/import.out" 2>/dev/null)"
  image_present || die "image import failed: $(cat "$T/import.out")"
  log "imported $IMAGE_REPO:$IMAGE_TAG"
fi
echo "$SOCK"
