# Shared by engine-up.sh (Docker) and engine-up-podman.sh: the checks of the
# socket argument and of the packages, the proxy that keeps pulls on loopback,
# the engine's liveness, and the local busybox image. Source it after
# defining die and log; it defines engine_* functions and ENGINE_* values only.

# engine_socket SOCKET REFUSED...: SOCKET as an absolute path, checked to fit
# a Unix socket's path and to be none of the system engines' sockets.
engine_socket() {
  local sock=$1 refused; shift
  case "$sock" in /*) ;; *) sock="$PWD/$sock" ;; esac
  ((${#sock} < 100)) || die "socket path too long for a Unix socket: $sock"
  for refused in "$@"; do [[ "$sock" != "$refused" ]] || die "refusing a system engine's socket: $sock"; done
  echo "$sock"
}

# engine_tools TOOL...: every tool is on PATH, and /bin/busybox is there and
# statically linked (a dynamically linked one cannot run inside an image that
# has no libc).
engine_tools() {
  local tool
  for tool in "$@"; do command -v "$tool" >/dev/null || die "$tool is missing; run scripts/install-deps.sh"; done
  [[ -x /bin/busybox ]] || die "/bin/busybox is missing; run scripts/install-deps.sh (busybox-static)"
  if ldd /bin/busybox >/dev/null 2>&1; then die "/bin/busybox is not statically linked; install busybox-static"; fi
}

# The environment the engine runs in: a proxy that does not exist, so that a
# pull of any name that is not on loopback fails at once instead of leaving
# the machine (not even a DNS look-up); loopback registries are always
# reached directly. Given to env(1), which execs: the PID of the background
# job stays the engine's own.
ENGINE_NO_EGRESS=(HTTP_PROXY=http://127.0.0.1:9 HTTPS_PROXY=http://127.0.0.1:9 http_proxy=http://127.0.0.1:9
                  https_proxy=http://127.0.0.1:9 NO_PROXY=localhost,127.0.0.0/8,::1 no_proxy=localhost,127.0.0.0/8,::1)

# engine_ping SOCKET: the engine answers /_ping.
engine_ping() { curl -fsS --max-time 2 --unix-socket "$1" http://engine/_ping >/dev/null 2>&1; }

# engine_running PID: alive and not a zombie (some sandboxes' PID 1 reaps late).
engine_running() { [[ -n "$1" && -r /proc/$1/stat ]] && [[ "$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null)" != Z ]]; }

# engine_ours PIDFILE EXE: the pid file names a running process of the
# executable EXE (a stale file may name a PID that now belongs to another
# program).
engine_ours() {
  [[ -s "$1" ]] && engine_running "$(cat "$1")" && [[ "$(readlink "/proc/$(cat "$1")/exe" 2>/dev/null)" == */"$2" ]]
}

# engine_stop_stale PIDFILE EXE WHAT TENTHS: stops our engine process that
# runs but does not answer, waiting up to TENTHS tenths of a second for it
# to end.
engine_stop_stale() {
  engine_ours "$1" "$2" || return 0
  local pid _
  pid=$(cat "$1"); log "$3 $pid does not answer; stopping it"
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 1 "$4"); do engine_running "$pid" || break; sleep 0.1; done
}

ENGINE_IMAGE=local/busybox:latest

# engine_image_present SOCKET: the engine has local/busybox:latest.
engine_image_present() {
  curl -fsS --max-time 30 --unix-socket "$1" "http://engine/v1.41/images/$ENGINE_IMAGE/json" >/dev/null 2>&1
}

# engine_busybox_tar DIR: writes DIR/busybox.tar, a root file system of
# busybox-static with its applets, a passwd and a group file.
engine_busybox_tar() {
  local rf="$1/rootfs"
  mkdir -p "$rf"/{bin,etc,tmp,proc,sys,dev,root,data}
  cp /bin/busybox "$rf/bin/busybox"
  # Every applet as a link to busybox ("busybox" itself is in the list, and
  # linking it would replace the binary with a link to itself), made in one
  # process: a fork per applet costs seconds on a loaded machine.
  "$rf/bin/busybox" --list | RF="$rf" perl -ne 'chomp; symlink("busybox", "$ENV{RF}/bin/$_") or die "$_: $!\n" unless $_ eq "busybox"'
  printf 'root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/nonexistent:/bin/false\n' > "$rf/etc/passwd"
  printf 'root:x:0:\nnogroup:x:65534:\n' > "$rf/etc/group"
  chmod 1777 "$rf/tmp"
  tar -C "$rf" -cf "$1/busybox.tar" .
}

# engine_import SOCKET DIR: imports DIR/busybox.tar as local/busybox:latest
# through the API (POST /images/create?fromSrc=-, with changes= setting PATH
# and CMD); the engine's answer in DIR/import.out. Fails when the import did.
engine_import() {
  curl -fsS --max-time 120 --unix-socket "$1" -X POST -H 'Content-Type: application/x-tar' \
    --data-binary @"$2/busybox.tar" \
    "http://engine/v1.41/images/create?fromSrc=-&repo=${ENGINE_IMAGE%:*}&tag=${ENGINE_IMAGE##*:}&changes=ENV%20PATH%3D%2Fusr%2Flocal%2Fsbin%3A%2Fusr%2Flocal%2Fbin%3A%2Fusr%2Fsbin%3A%2Fusr%2Fbin%3A%2Fsbin%3A%2Fbin&changes=CMD%20%5B%22%2Fbin%2Fsh%22%5D" \
    >"$2/import.out" 2>&1
}
