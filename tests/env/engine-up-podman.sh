#!/usr/bin/env bash
# engine-up-podman.sh SOCKET
# Starts a private Podman service ("podman system service", Docker-compatible
# API) on the Unix socket SOCKET, with its configuration, storage and networks
# under the socket's directory, and makes sure the local image
# local/busybox:latest exists (imported from busybox-static). Prints SOCKET.
# Running it again while the service answers only checks the image.
# Packages come from scripts/install-deps.sh; nothing is installed here.
#
# Files (BASE = directory of SOCKET):
#   BASE/engine.pid  service PID          BASE/engine.log  service output
#   BASE/env         variables that point the podman CLI at this service's storage
#   BASE/containers.conf, BASE/storage.conf, BASE/registries.conf,
#   BASE/cni/ (network configurations)
#   BASE/data (graph root), BASE/run (run root, events log), BASE/tmp
#   BASE/host-state  what of the CNI plug-ins' host files existed before the start
# Stop it with engine-down-podman.sh SOCKET [--purge].
#
# Why these settings:
#   runtime runc      crun refuses this machine's hybrid cgroup set-up ("cgroups
#                     in hybrid mode not supported")
#   default_ulimits   Podman gives root 1048576 open files and processes, which
#                     needs CAP_SYS_RESOURCE when above the hard limit; it also
#                     lowers its own process limit to 32768
#   cgroupfs, file events logger: there is no systemd or journald
#   registries.conf   no search registries, so that a short name never reaches
#                     out to a public registry; registries on 127.0.0.1 (any
#                     port: tests run their own) are spoken to over plain HTTP,
#                     as dockerd does for 127.0.0.0/8 by default
set -euo pipefail

die() { echo "engine-up-podman: $*" >&2; exit 1; }
log() { echo "engine-up-podman: $*" >&2; }
. "$(dirname "$0")/engine-lib.sh"

[[ $# -eq 1 && -n "$1" ]] || die "usage: engine-up-podman.sh SOCKET"
SOCK=$(engine_socket "$1" /var/run/docker.sock /run/docker.sock /run/podman/podman.sock) || exit 1
BASE=$(dirname "$SOCK")
PIDFILE="$BASE/engine.pid"
LOG="$BASE/engine.log"

engine_tools podman runc conmon curl tar
[[ -x /usr/lib/cni/bridge ]] || die "the CNI plug-ins are missing; run scripts/install-deps.sh (containernetworking-plugins)"

mkdir -p "$BASE/data" "$BASE/run" "$BASE/cni" "$BASE/tmp"
# Two things of the CNI plug-ins live outside BASE: the address bookkeeping of
# each network under /var/lib/cni/networks, and the bind mount /run/netns that
# holds the containers' network namespaces. Note what was there before the
# first start, so that engine-down-podman.sh --purge removes only what came after.
if [[ ! -s "$BASE/host-state" ]]; then
  {
    if mountpoint -q /run/netns 2>/dev/null; then echo "netns_mount=1"; else echo "netns_mount=0"; fi
    for d in /var/lib/cni/networks/*/; do [[ -d "$d" ]] && echo "cni_network=$(basename "$d")"; done
    echo "recorded=1"
  } > "$BASE/host-state"
fi
nofile=$(ulimit -Hn); [[ "$nofile" == unlimited ]] && nofile=1048576
((nofile > 1048576)) && nofile=1048576
nproc=$(ulimit -Hu); [[ "$nproc" == unlimited ]] && nproc=32768
((nproc > 32768)) && nproc=32768

cat > "$BASE/containers.conf" <<CONF
[containers]
default_ulimits = ["nofile=${nofile}:${nofile}", "nproc=${nproc}:${nproc}"]
log_driver = "k8s-file"
[engine]
cgroup_manager = "cgroupfs"
events_logger = "file"
events_logfile_path = "$BASE/run/events.log"
runtime = "runc"
tmp_dir = "$BASE/tmp"
[network]
network_backend = "cni"
network_config_dir = "$BASE/cni"
CONF
cat > "$BASE/storage.conf" <<CONF
[storage]
driver = "overlay"
runroot = "$BASE/run/storage"
graphroot = "$BASE/data/storage"
CONF
cat > "$BASE/registries.conf" <<CONF
unqualified-search-registries = []
short-name-mode = "disabled"
[[registry]]
location = "127.0.0.1"
insecure = true
CONF
cat > "$BASE/env" <<CONF
export CONTAINERS_CONF="$BASE/containers.conf"
export CONTAINERS_STORAGE_CONF="$BASE/storage.conf"
export CONTAINERS_REGISTRIES_CONF="$BASE/registries.conf"
export DOCKER_HOST="unix://$SOCK"
CONF
export CONTAINERS_CONF="$BASE/containers.conf" CONTAINERS_STORAGE_CONF="$BASE/storage.conf" \
  CONTAINERS_REGISTRIES_CONF="$BASE/registries.conf"

ping_ok() { engine_ping "$SOCK"; }
running() { engine_running "$1"; }
alive() { engine_ours "$PIDFILE" podman; }

if alive && ping_ok; then
  log "already running (pid $(cat "$PIDFILE"))"
else
  engine_stop_stale "$PIDFILE" podman service 50
  rm -f "$SOCK" "$PIDFILE"
  t0=$(date +%s%N)
  # On every version and info request Podman asks the package manager which
  # packages hold its runtime and conmon, and "dpkg -S" reads the file list
  # of every installed package to answer: half a second of CPU each time, and
  # the tests ask hundreds of times. The service finds a dpkg-query first on
  # its PATH that answers "not found" at once; it then reports those package
  # versions as unknown, which nothing here reads.
  mkdir -p "$BASE/bin"
  printf '#!/bin/sh\nexit 1\n' > "$BASE/bin/dpkg-query"
  chmod 755 "$BASE/bin/dpkg-query"
  # env and setsid exec in turn, so the recorded PID is the service's own.
  env "${ENGINE_NO_EGRESS[@]}" PATH="$BASE/bin:$PATH" setsid podman --log-level=info system service --time=0 \
    "unix://$SOCK" </dev/null >>"$LOG" 2>&1 &
  echo $! > "$PIDFILE"
  for _ in $(seq 1 300); do
    ping_ok && break
    running "$(cat "$PIDFILE")" || { log "service exited; last lines of $LOG:"; tail -20 "$LOG" >&2; rm -f "$PIDFILE"; exit 1; }
    sleep 0.1
  done
  ping_ok || die "the service did not answer /_ping within 30 s; see $LOG"
  # engine-down-podman.sh stops the service by this PID: it must be podman's.
  [[ "$(readlink "/proc/$(cat "$PIDFILE")/exe" 2>/dev/null)" == */podman ]] \
    || die "the recorded PID $(cat "$PIDFILE") is not podman's"
  log "service up (pid $(cat "$PIDFILE")) in $(( ($(date +%s%N) - t0) / 1000000 )) ms"
fi

if engine_image_present "$SOCK"; then
  log "image $ENGINE_IMAGE present"
else
  T=$(mktemp -d "$BASE/tmp/image.XXXXXX")
  trap 'rm -rf "$T"' EXIT
  engine_busybox_tar "$T"
  # Podman names API imports docker.io/local/busybox; local/busybox:latest still resolves to it.
  engine_import "$SOCK" "$T" || true
  if ! engine_image_present "$SOCK"; then
    log "API import failed ($(cat "$T/import.out")); importing with the podman CLI"
    podman import --change 'ENV PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin' \
      --change 'CMD ["/bin/sh"]' "$T/busybox.tar" "$ENGINE_IMAGE" >&2
    engine_image_present "$SOCK" || die "image import failed"
  fi
  log "imported $ENGINE_IMAGE"
fi
echo "$SOCK"
