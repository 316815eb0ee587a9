#!/usr/bin/env bash
# engine-down-podman.sh SOCKET [--purge]
# Stops the Podman service that engine-up-podman.sh started for SOCKET, by its
# recorded PID, after removing its containers and networks (their conmon and
# runc children, bridges and rules live in the host). --purge also deletes the
# service's files (images, volumes, configuration). Only this service's objects
# are touched. It goes through all of its steps whatever fails, and exits 1
# only when an engine still answers on SOCKET after the stop.
set -uo pipefail

SOCK=; PURGE=0
for a in "$@"; do case "$a" in --purge) PURGE=1 ;; *) SOCK=$a ;; esac; done
[[ -n "$SOCK" ]] || { echo "usage: engine-down-podman.sh SOCKET [--purge]" >&2; exit 2; }
case "$SOCK" in /*) ;; *) SOCK="$PWD/$SOCK" ;; esac
BASE=$(dirname "$SOCK")
PIDFILE="$BASE/engine.pid"
log() { echo "engine-down-podman: $*" >&2; }
running() { [[ -n "$1" && -r /proc/$1/stat ]] && [[ "$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null)" != Z ]]; }

if [[ -f "$BASE/containers.conf" && -f "$BASE/storage.conf" ]]; then
  # The CLI on this service's private storage, never the host's default one.
  export CONTAINERS_CONF="$BASE/containers.conf" CONTAINERS_STORAGE_CONF="$BASE/storage.conf" \
    CONTAINERS_REGISTRIES_CONF="$BASE/registries.conf"
  ids=$(podman ps -aq 2>/dev/null || true)
  [[ -n "$ids" ]] && { podman rm -f -t 2 $ids >/dev/null 2>&1 || true; }
  for n in $(podman network ls -q 2>/dev/null); do
    [[ "$n" == podman ]] || podman network rm -f "$n" >/dev/null 2>&1 || true
  done
fi

status=0
if [[ -s "$PIDFILE" ]]; then
  pid=$(cat "$PIDFILE")
  # Only a podman: a stale file may name a PID that now belongs to another program.
  if running "$pid" && [[ "$(readlink "/proc/$pid/exe" 2>/dev/null)" == */podman ]]; then
    kill -TERM "$pid"
    for _ in $(seq 1 50); do running "$pid" || break; sleep 0.1; done
    running "$pid" && kill -KILL "$pid"
    log "stopped service $pid"
  fi
  rm -f "$PIDFILE"
fi
if curl -fsS --max-time 5 --unix-socket "$SOCK" http://engine/_ping >/dev/null 2>&1; then
  log "an engine still answers on $SOCK"; status=1
fi
rm -f "$SOCK"
# Processes of this service outlive it: conmon of exec sessions stays up to
# 300 s (--exit-delay), and conmon starts "podman container cleanup" when a
# container ends, which tears its network down a moment later. Stop the first
# and wait for the second (or the purge below would race with them), by PID,
# recognised by this service's paths on their command line. (Read with
# builtins only: a fork per process is slow on a busy machine.)
ours() {
  local d args exe
  for d in /proc/[0-9]*; do
    mapfile -d '' -t args 2>/dev/null < "$d/cmdline" || continue
    exe=${args[0]:-}
    [[ "$exe" == */conmon || "$exe" == */podman ]] || continue
    [[ " ${args[*]:1}" == *" $BASE/"* ]] && running "${d#/proc/}" && echo "${d#/proc/} ${exe##*/}"
  done
}
while read -r p name; do
  [[ "$name" == conmon ]] && kill "$p" 2>/dev/null
done < <(ours)
for _ in $(seq 1 150); do [[ -z "$(ours)" ]] && break; sleep 0.1; done
while read -r p name; do
  log "$name $p still running after 15 s; killing it"; kill -KILL "$p" 2>/dev/null
done < <(ours)
if ((PURGE)); then
  # Podman's default bridge and the CNI chains outlive the service; they are
  # shared by every Podman of the machine, so they go once none is left.
  if [[ -z "$(pidof podman 2>/dev/null)" ]]; then
    ip link del cni-podman0 2>/dev/null || true
    if command -v iptables-save >/dev/null; then
      for t in filter nat; do
        if iptables-save -t "$t" 2>/dev/null | grep -qE 'CNI-|cni-podman'; then
          iptables-save -t "$t" | grep -vE 'CNI-|cni-podman' | iptables-restore -T "$t" 2>/dev/null || true
        fi
      done
    fi
  fi
  # The CNI plug-ins' host files that came with this service: the address
  # bookkeeping of networks that are gone (a network still in use holds
  # address files beside "lock" and "last_reserved_ip.*": those stay), and
  # the /run/netns bind mount once no Podman is left and it holds nothing.
  if [[ -s "$BASE/host-state" ]]; then
    for d in /var/lib/cni/networks/*/; do
      [[ -d "$d" ]] || continue
      n=$(basename "$d")
      grep -qxF "cni_network=$n" "$BASE/host-state" && continue
      inuse=0
      for f in "$d"*; do
        case "$(basename "$f")" in lock | last_reserved_ip.*) ;; *) [[ -e "$f" ]] && inuse=1 ;; esac
      done
      ((inuse)) || rm -rf "$d"
    done
    if grep -qx "netns_mount=0" "$BASE/host-state" && [[ -z "$(pidof podman 2>/dev/null)" ]] \
       && mountpoint -q /run/netns 2>/dev/null && [[ -z "$(ls -A /run/netns 2>/dev/null)" ]]; then
      umount /run/netns 2>/dev/null || true
    fi
  fi
  grep " $BASE/" /proc/mounts | awk '{print $2}' | sort -r | while read -r m; do umount -l "$m" 2>/dev/null || true; done
  rm -rf "$BASE"
  log "purged $BASE"
fi
exit "$status"
