# Shared by the *-up.sh / *-down.sh scripts: start a service detached in its
# own session with a pid file and a log, stop its whole process group, wait
# for things. Source it; it defines te_* functions only.

te_die() { echo "$(basename "$0"): $*" >&2; exit 1; }

# te_alive PID: the process exists and is not a zombie.
te_alive() {
  local stat
  [[ -n "$1" ]] && read -r stat 2>/dev/null < "/proc/$1/stat" || return 1
  stat=${stat##*) }
  [[ -n "$stat" && "${stat:0:1}" != Z ]]
}

# te_group_alive PGID: some live, non-zombie process is in the group.
te_group_alive() {
  local pid
  for pid in $(pgrep -g "$1"); do
    te_alive "$pid" && return 0
  done
  return 1
}

# te_wait SECONDS COMMAND...: run COMMAND every 0.1 s until it succeeds.
te_wait() {
  local deadline=$((SECONDS + $1)); shift
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.1
  done
}

# te_tcp_open PORT: something accepts connections on 127.0.0.1:PORT.
te_tcp_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# te_free_port: a port on 127.0.0.1 nobody listens on, below the kernel's
# ephemeral range so outgoing connections do not take it meanwhile. Callers
# retry on a new one if the service then fails to bind.
te_free_port() {
  local p i
  for i in $(seq 1 200); do
    p=$((20000 + RANDOM % 12000))
    if ! ss -Htln "sport = :$p" | grep -q .; then echo "$p"; return 0; fi
  done
  te_die "no free port found"
}

# te_start DIR NAME COMMAND...: start COMMAND as the leader of a new session
# and process group, output to DIR/NAME.log, pid in DIR/NAME.pid.
te_start() {
  local dir=$1 name=$2; shift 2
  rm -f "$dir/$name.pid"
  # The shell writes its own pid, then becomes COMMAND: the pid file names
  # the service itself whether or not setsid had to fork.
  setsid sh -c 'echo $$ > "$0"; exec "$@"' "$dir/$name.pid" "$@" \
    </dev/null >>"$dir/$name.log" 2>&1 &
  te_wait 10 test -s "$dir/$name.pid" || te_die "$name did not start"
}

# te_pid DIR NAME: the pid of a running service started by te_start, or fail.
te_pid() {
  local pid
  pid=$(cat "$1/$2.pid" 2>/dev/null) || return 1
  te_alive "$pid" && echo "$pid"
}

# te_stop DIR NAME [GRACE]: SIGTERM the service's group, SIGKILL after GRACE
# seconds (default 5), remove the pid file.
te_stop() {
  local dir=$1 name=$2 grace=${3:-5} pid
  pid=$(cat "$dir/$name.pid" 2>/dev/null) || return 0
  if [[ -n "$pid" ]] && te_group_alive "$pid"; then
    kill -TERM -- "-$pid" 2>/dev/null || true
    te_wait "$grace" eval "! te_group_alive $pid" || kill -KILL -- "-$pid" 2>/dev/null || true
    te_wait 10 eval "! te_group_alive $pid" || echo "$(basename "$0"): $name ($pid) still running" >&2
  fi
  rm -f "$dir/$name.pid"
}

# te_log_tail DIR NAME: the end of a service's log, for error messages.
te_log_tail() { tail -n 20 "$1/$2.log" 2>/dev/null >&2 || true; }

# te_dir DIR: create DIR (0700) and print its absolute path.
te_dir() {
  [[ -n "$1" ]] || te_die "usage: $(basename "$0") DIR"
  mkdir -p "$1" && chmod 700 "$1" && (cd "$1" && pwd)
}

# te_start_x DIR NAME COMMAND...: start an X server with -displayfd, wait
# until a client can connect, print ":N" (also kept in DIR/NAME.display).
te_start_x() {
  local dir=$1 name=$2; shift 2
  : > "$dir/$name.display"
  # The server picks a display nobody holds and writes its number to fd 3
  # once it accepts clients.
  exec 3>"$dir/$name.display"
  te_start "$dir" "$name" "$@" -displayfd 3
  exec 3>&-
  local pid
  pid=$(cat "$dir/$name.pid")
  reported() { grep -q '^[0-9][0-9]*$' "$dir/$name.display"; }
  if ! te_wait 60 eval "reported || ! te_alive $pid" || ! te_alive "$pid"; then
    te_log_tail "$dir" "$name"; te_stop "$dir" "$name"; te_die "$name did not report a display"
  fi
  local display=":$(cat "$dir/$name.display")"
  if ! te_wait 60 xdpyinfo -display "$display" >/dev/null 2>&1; then
    te_log_tail "$dir" "$name"; te_stop "$dir" "$name"; te_die "$name does not answer on $display"
  fi
  echo "$display" > "$dir/$name.display"
  echo "$display"
}

# te_env_file FILE KEY=VALUE...: write `export KEY=VALUE` lines (shell-quoted)
# to FILE and print them, for `eval "$(x-up.sh DIR)"` or `. FILE`.
te_env_file() {
  local file=$1 kv; shift
  : > "$file"
  for kv in "$@"; do printf 'export %s=%q\n' "${kv%%=*}" "${kv#*=}" >> "$file"; done
  cat "$file"
}
