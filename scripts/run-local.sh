#!/usr/bin/env bash
# run-local.sh [--approve] [--headless]
# Runs the desktop agent on this machine against a stand-in for the platform:
# the fake platform (tests/fakes, with its nats-server) on 127.0.0.1, and
# torvex-desktop pointed at it (TORVEX_API_ORIGIN) on its own session bus and
# keyring, with its files in a temporary directory (nothing of yours is read
# or changed). It prints the sign-in code to approve (--approve approves it
# by itself) and, once the machine serves, the address of a viewer page that
# opens a remote-desktop session of this desktop in your browser.
# Ctrl-C stops everything it started.
#
# --headless runs the desktop on a virtual screen of its own (Xvfb); without a
# DISPLAY it does so anyway.
#
# Needs scripts/install-deps.sh. When the two programs it runs are not built
# in build/, it configures build/ as scripts/test.sh does and builds those two
# targets only (torvex-desktop, torvex-fake-platform) first; the first time
# that takes some minutes (CMAKE_BUILD_PARALLEL_LEVEL sets how many compile
# jobs at once). TORVEX_BUILD_DIR names another build directory and
# TORVEX_DESKTOP_BIN another desktop program: those it does not build, it
# says how to.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TORVEX_BUILD_DIR:-"$root/build"}
desktop_bin=${TORVEX_DESKTOP_BIN:-"$build/torvex-desktop-app/torvex-desktop"}
platform_bin="$build/tests/fakes/torvex-fake-platform"

approve=0
headless=0
while (($#)); do
  case "$1" in
    --approve) approve=1 ;;
    --headless) headless=1 ;;
    -h|--help) sed -n '2,21p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "run-local.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done
targets=(torvex-desktop torvex-fake-platform)
built() { [[ -x "$desktop_bin" && -x "$platform_bin" ]]; }
# Its own build tree it builds; a tree or program named to it is someone
# else's (a sanitizer tree, another configuration), which it leaves alone.
own_build=0
[[ -z "${TORVEX_BUILD_DIR:-}" && -z "${TORVEX_DESKTOP_BIN:-}" ]] && own_build=1
not_built() {
  for bin in "$desktop_bin" "$platform_bin"; do
    if [[ ! -x "$bin" ]]; then
      echo "run-local.sh: $bin is not built; run first:" >&2
      echo "  cmake -S '$root' -B '$build' -G Ninja && cmake --build '$build' --target ${targets[*]}" >&2
      exit 1
    fi
  done
}
((own_build)) || not_built
[[ -n "${DISPLAY:-}" ]] || headless=1

# One run at a time for this user: a second would start a second stand-in
# and a second window beside the first. The lock lasts as long as this
# script or anything it started holds it open.
lock_dir=${XDG_RUNTIME_DIR:-${TMPDIR:-/tmp}}
lock="$lock_dir/torvex-run-local-$(id -u).lock"
exec {lock_fd}>>"$lock"
if ! flock -n "$lock_fd"; then
  echo "run-local.sh: one is already running for this user (it holds $lock); stop it first (Ctrl-C in its terminal)" >&2
  exit 1
fi

# Under the lock, so that two first runs do not build in one tree at once.
if ! built; then
  echo "run-local.sh: building ${targets[*]} in $build (the first time takes some minutes)"
  # Paths relative to the checkout in the compile cache, as scripts/test.sh
  # sets them, so that this clone reuses what another compiled.
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
  mkdir -p "$build"
  configure_log="$build/run-local-configure.log"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo > "$configure_log" 2>&1 ||
    { tail -n 40 "$configure_log" >&2; echo "run-local.sh: configuring $build failed (its log: $configure_log)" >&2; exit 1; }
  cmake --build "$build" --target "${targets[@]}" ||
    { echo "run-local.sh: building ${targets[*]} in $build failed" >&2; exit 1; }
  not_built
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/torvex-local.XXXXXX")
# The desktop's output outlives the run (the rest of $work does not).
desktop_log=$(mktemp "${TMPDIR:-/tmp}/torvex-desktop-XXXXXX.log")
platform_pid=
desktop_pid=
bus_up=0
x_up=0

# Stops a process and waits for it, harder when it does not go.
stop_pid() {
  local pid=$1
  [[ -n "$pid" ]] && kill -0 "$pid" 2>/dev/null || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
cleaned=0
cleanup() {
  ((cleaned)) && return
  cleaned=1
  trap '' INT TERM
  echo "run-local.sh: stopping" >&2
  stop_pid "$desktop_pid"
  stop_pid "$platform_pid"
  ((bus_up)) && "$root/tests/env/secret-down.sh" "$work/secret" >/dev/null 2>&1 || true
  ((x_up)) && "$root/tests/env/xvfb-down.sh" "$work/x" >/dev/null 2>&1 || true
  rm -rf "$work"
  echo "run-local.sh: torvex-desktop's log is kept in $desktop_log" >&2
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

if ((headless)); then
  mkdir -p "$work/x"
  DISPLAY=$("$root/tests/env/xvfb-up.sh" --size 1280x800 "$work/x")
  export DISPLAY
  x_up=1
  echo "run-local.sh: the desktop runs on the virtual screen $DISPLAY"
fi
# Your own browser opens the sign-in page: the agent looks up the page's
# handler in your configuration and data folders, named here before the
# run's own replace them (nothing is written there).
export TORVEX_OPENER_XDG_CONFIG_HOME=${XDG_CONFIG_HOME:-${HOME:-}/.config}
export TORVEX_OPENER_XDG_DATA_HOME=${XDG_DATA_HOME:-${HOME:-}/.local/share}
mkdir -p "$work/secret"
eval "$("$root/tests/env/secret-up.sh" "$work/secret")"
bus_up=1
export XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache"

"$platform_bin" > "$work/platform.out" 2> "$work/platform.log" &
platform_pid=$!
for _ in $(seq 300); do
  [[ -s "$work/platform.out" ]] && break
  kill -0 "$platform_pid" 2>/dev/null || { cat "$work/platform.log" >&2; echo "run-local.sh: the fake platform did not start" >&2; exit 1; }
  sleep 0.1
done
first=$(head -n 1 "$work/platform.out")
field() { sed -n "s/.*\"$1\":\"\([^\"]*\)\".*/\1/p" <<<"$2"; }
origin=$(field origin "$first")
[[ -n "$origin" ]] || { echo "run-local.sh: the fake platform said: $first" >&2; exit 1; }
echo "run-local.sh: platform stand-in at $origin (NATS $(field nats "$first"))"

# The workloads the stand-in assigns need no container engine; without one
# the agent says so and runs on. Its update checks ask the stand-in too,
# which has no newer release.
TORVEX_API_ORIGIN=$origin TORVEX_UPDATER_ENDPOINT="$origin/client/updater/{{target}}/latest.json" "$desktop_bin" > "$desktop_log" 2>&1 &
desktop_pid=$!
echo "run-local.sh: torvex-desktop started (its files: $XDG_DATA_HOME/io.torvex.desktop; its log: $desktop_log)"
echo "run-local.sh: in the Torvex window, choose Continue to sign in"

seen=1
while kill -0 "$desktop_pid" 2>/dev/null; do
  kill -0 "$platform_pid" 2>/dev/null || { echo "run-local.sh: the fake platform stopped" >&2; tail -n 20 "$work/platform.log" >&2; exit 1; }
  while IFS= read -r line; do
    seen=$((seen + 1))
    case "$line" in
      *'"event":"code_requested"'*)
        if ((approve)); then
          curl -fsS -X POST "$origin/fake/approve" > /dev/null
        else
          echo "run-local.sh: approve the sign-in code $(field user_code "$line") at $(field activate "$line")"
        fi ;;
      *'"event":"approved"'*) echo "run-local.sh: the sign-in code is approved; in the Torvex window choose Join" ;;
      *'"event":"enrolled"'*) echo "run-local.sh: the machine is enrolled as $(field compute_id "$line")" ;;
      *'"event":"serving"'*) echo "run-local.sh: viewer: $(field viewer "$line")  (open it in your browser; allow the session in Torvex)" ;;
    esac
  done < <(tail -n "+$((seen + 1))" "$work/platform.out")
  sleep 0.3
done
wait "$desktop_pid" && status=0 || status=$?
desktop_pid=
echo "run-local.sh: torvex-desktop exited with $status"
exit "$status"
