#!/usr/bin/env bash
# engine-down.sh SOCKET [--purge]
# Stops the dockerd that engine-up.sh started for SOCKET, by the PID it
# recorded; dockerd stops its containers and its containerd on SIGTERM.
# --purge first removes every container, network and volume of that engine
# through its socket (so bridges and their rules go away), then deletes the
# engine's files. Only this engine's objects are touched. It goes through all
# of its steps whatever fails, and exits 1 only when an engine still answers on
# SOCKET after the stop.
set -uo pipefail

SOCK=; PURGE=0
for a in "$@"; do case "$a" in --purge) PURGE=1 ;; *) SOCK=$a ;; esac; done
[[ -n "$SOCK" ]] || { echo "usage: engine-down.sh SOCKET [--purge]" >&2; exit 2; }
case "$SOCK" in /*) ;; *) SOCK="$PWD/$SOCK" ;; esac
[[ "$SOCK" != /var/run/docker.sock && "$SOCK" != /run/docker.sock ]] || { echo "engine-down: refusing the system engine's socket" >&2; exit 2; }
BASE=$(dirname "$SOCK")
PIDFILE="$BASE/engine.pid"
if ((${#BASE} <= 60)); then EXEC="$BASE/exec"; else EXEC="/run/te-$(echo -n "$BASE" | md5sum | cut -c1-10)"; fi
API=http://engine/v1.41
log() { echo "engine-down: $*" >&2; }
running() { [[ -n "$1" && -r /proc/$1/stat ]] && [[ "$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null)" != Z ]]; }
c() { curl -fsS --max-time 60 --unix-socket "$SOCK" "$@"; }
ids() { grep -o "\"$1\":\"[^\"]*\"" | cut -d'"' -f4; }

if ((PURGE)) && [[ -s "$PIDFILE" ]] && c http://engine/_ping >/dev/null 2>&1; then
  for id in $(c "$API/containers/json?all=1" | ids Id); do
    c -X DELETE "$API/containers/$id?force=1&v=1" >/dev/null 2>&1 || true
  done
  c -X POST "$API/networks/prune" >/dev/null 2>&1 || true
  c -X POST "$API/volumes/prune" >/dev/null 2>&1 || true
fi

status=0
if [[ -s "$PIDFILE" ]]; then
  pid=$(cat "$PIDFILE")
  # Only a dockerd: a stale file may name a PID that now belongs to another program.
  if running "$pid" && [[ "$(readlink "/proc/$pid/exe" 2>/dev/null)" == */dockerd ]]; then
    kill -TERM "$pid"
    for _ in $(seq 1 300); do running "$pid" || break; sleep 0.1; done
    if running "$pid"; then
      log "dockerd $pid still running after 30 s; killing it"
      kill -KILL "$pid"
      # Its containerd would be left behind: stop that too, by its recorded PID.
      cpid=$(cat "$EXEC/containerd/containerd.pid" 2>/dev/null || true)
      [[ -n "$cpid" ]] && kill -TERM "$cpid" 2>/dev/null
    fi
    log "stopped dockerd $pid"
  fi
  rm -f "$PIDFILE"
fi
if c http://engine/_ping >/dev/null 2>&1; then
  log "an engine still answers on $SOCK"; status=1
fi
rm -f "$SOCK"

if ((PURGE)); then
  # The default bridge and dockerd's iptables chains outlive it. Both are
  # shared by every dockerd of the machine: drop them only once none is left,
  # and the bridge only when it carries this engine's address.
  others=$(pidof dockerd 2>/dev/null || true)
  BIP=${ENGINE_BIP:-10.213.0.1/24}
  if [[ -z "$others" ]] && ip -4 addr show dev docker0 2>/dev/null | grep -q "inet ${BIP%/*}/"; then
    ip link del docker0 2>/dev/null || true
  fi
  if [[ -z "$others" ]] && command -v iptables-save >/dev/null; then
    for t in filter nat; do
      if iptables-save -t "$t" 2>/dev/null | grep -qE 'DOCKER|docker0'; then
        iptables-save -t "$t" | grep -vE 'DOCKER|docker0' | iptables-restore -T "$t" 2>/dev/null || true
      fi
    done
  fi
  # The forwarding settings dockerd changed, as they were before the first start.
  if [[ -z "$others" && -s "$BASE/host-state" ]]; then
    forward=$(sed -n 's/^ip_forward=//p' "$BASE/host-state")
    policy=$(sed -n 's/^forward_policy=//p' "$BASE/host-state")
    [[ "$forward" == [01] ]] && echo "$forward" > /proc/sys/net/ipv4/ip_forward 2>/dev/null
    [[ "$policy" == ACCEPT || "$policy" == DROP ]] && iptables -P FORWARD "$policy" 2>/dev/null
  fi
  for m in $(awk -v b="$BASE/" -v e="$EXEC/" 'index($2, b) == 1 || index($2, e) == 1 {print $2}' /proc/mounts | sort -r); do
    umount -l "$m" 2>/dev/null || true
  done
  rm -rf "$BASE" "$EXEC"
  log "purged $BASE"
fi
exit "$status"
