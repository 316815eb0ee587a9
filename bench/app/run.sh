#!/usr/bin/env bash
# What the desktop application itself costs, per state and per process: the
# real torvex-desktop of the test build, started as scripts/run-local.sh
# starts it (the fake platform on loopback, its own X screen, session bus,
# keyring and files), walked through its states by the shell's test hook:
#   code           the sign-in code shown, waiting for approval
#   serving        Home, enrolled and serving, no viewer
#   viewed-shown   one viewer, the main window shown (the indicator collapsed)
#   viewed-closed  the same with the main window closed
# In each state it waits SETTLE s, then takes each process's CPU over a
# window of SECONDS s and its PSS and RSS at the window's end
# (/proc/PID/smaps_rollup): the shell, each WebKit web process (web1, web2,
# by start order), the network process, the rest of the shell's descendants
# (other), their sum (app), and the X server apart. ROUNDS rounds, each from
# a fresh start; the order of the two viewed states alternates from round to
# round. Figures: median [min-max] of the rounds.
#
# The viewer is headless Chromium at the fake platform's viewer page (it gets
# the picture: capture and encoding run), pinned to VIEWER_CPUS with the
# platform; VIEWER=feed instead puts a live session on the shell's feed (no
# picture, nothing captured). The desktop and its X server are pinned to
# APP_CPUS.
#
# Usage: bench/app/run.sh [ROUNDS [SECONDS]]      (default 3 rounds of 20 s)
# Environment: BUILD (build dir, default build), APP_CPUS (1-4), VIEWER_CPUS
# (6-7), SETTLE (8), VIEWER (browser|feed), OUT (raw RESULT lines, default a
# temporary file), TORVEX_DESKTOP_BIN (another desktop program of a test
# build). Needs the targets torvex-desktop-test, torvex-fake-platform and
# torvex_app_bench_window.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
ROUNDS=${1:-3}
WINDOW=${2:-20}
BUILD=${BUILD:-$root/build}
APP_CPUS=${APP_CPUS:-1-4}
VIEWER_CPUS=${VIEWER_CPUS:-6-7}
SETTLE=${SETTLE:-8}
VIEWER=${VIEWER:-browser}
desktop_bin=${TORVEX_DESKTOP_BIN:-$BUILD/torvex-desktop-app/test-hook/torvex-desktop}
platform_bin=$BUILD/tests/fakes/torvex-fake-platform
window_bin=$BUILD/bench/torvex_app_bench_window
for bin in "$desktop_bin" "$platform_bin" "$window_bin"; do
  [[ -x $bin ]] || { echo "missing $bin: build torvex-desktop-test, torvex-fake-platform and torvex_app_bench_window" >&2; exit 2; }
done
if [[ $VIEWER == browser && ! -d $root/torvex-server/tests/connection/viewer/node_modules/playwright-core ]]; then
  echo "the viewer needs playwright-core: run npm ci in torvex-server/tests/connection/viewer (or VIEWER=feed)" >&2
  exit 2
fi
raw=${OUT:-$(mktemp /tmp/torvex-app-bench.XXXXXX)}
: >"$raw"
hz=$(getconf CLK_TCK)

# stats: numbers on stdin -> "median [min-max]".
stats() {
  sort -g | awk '{v[NR]=$1} END {if (NR==0) {print "-"; exit} m=(NR%2)?v[(NR+1)/2]:(v[NR/2]+v[NR/2+1])/2;
    printf "%.*f [%.*f-%.*f]\n", p, m, p, v[1], p, v[NR]}' p="${PREC:-1}"
}

# One round, in a subshell of its own (its services' environment and its
# clean-up stay in it). Prints RESULT lines.
round() {
  # Not local: the clean-up runs when the subshell exits, after this returns.
  r=$1
  work=$(mktemp -d /tmp/torvex-app-bench.XXXXXX)
  platform_pid= desktop_pid= browser_pid= x_up=0 bus_up=0 bfd=
  cleanup() {
    set +e
    [[ -n $browser_pid ]] && { exec {bfd}>&- 2>/dev/null; kill "$browser_pid" 2>/dev/null; wait "$browser_pid" 2>/dev/null; }
    for pid in $desktop_pid $platform_pid; do
      kill -TERM "$pid" 2>/dev/null
      for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      kill -KILL "$pid" 2>/dev/null; wait "$pid" 2>/dev/null
    done
    ((bus_up)) && "$root/tests/env/secret-down.sh" "$work/secret" >/dev/null 2>&1
    ((x_up)) && "$root/tests/env/xvfb-down.sh" "$work/x" >/dev/null 2>&1
    rm -rf "$work"
  }
  trap cleanup EXIT
  fail() {
    echo "round $r: $*" >&2
    [[ -f $work/desktop.log ]] && tail -n 30 "$work/desktop.log" >&2
    [[ -f $work/browser.log ]] && tail -n 5 "$work/browser.log" >&2
    exit 1
  }

  mkdir -p "$work/x" "$work/secret" "$work/home"
  DISPLAY=$(taskset -c "$APP_CPUS" "$root/tests/env/xvfb-up.sh" --size 1920x1080 "$work/x")
  export DISPLAY
  x_up=1
  eval "$("$root/tests/env/secret-up.sh" "$work/secret")"
  bus_up=1
  export HOME=$work/home XDG_CONFIG_HOME=$work/config XDG_CACHE_HOME=$work/cache
  local hook=$work/hook.txt
  : >"$hook"

  taskset -c "$VIEWER_CPUS" "$platform_bin" >"$work/platform.out" 2>"$work/platform.log" &
  platform_pid=$!
  for _ in $(seq 300); do [[ -s $work/platform.out ]] && break; sleep 0.1; done
  field() { sed -n "s/.*\"$1\":\"\([^\"]*\)\".*/\1/p" <<<"$2" | head -n 1; }
  local origin
  origin=$(field origin "$(head -n 1 "$work/platform.out")")
  [[ -n $origin ]] || fail "the fake platform did not start"
  TORVEX_API_ORIGIN=$origin TORVEX_UPDATER_ENDPOINT="$origin/client/updater/{{target}}/latest.json" \
    TORVEX_DESKTOP_TEST_HOOK=$hook taskset -c "$APP_CPUS" "$desktop_bin" >"$work/desktop.log" 2>&1 &
  desktop_pid=$!

  # The shell's test hook: a script evaluated in a window's page, its value
  # appended to the hook file as "ID<TAB>JSON".
  gv() { local s=${1//\\/\\\\}; s=${s//\"/\\\"}; printf '"%s"' "$s"; }
  activate() {
    gdbus call --session --dest io.torvex.desktop --object-path /io/torvex/desktop \
      --method org.gtk.Actions.Activate "$1" "[<$(gv "$2")>]" "{}" >/dev/null 2>&1
  }
  js() {
    local id="b$(date +%s%N)$RANDOM" line
    activate test-eval "$id|$1|$2" || return 1
    for _ in $(seq 50); do
      line=$(grep -m 1 "^$id	" "$hook" 2>/dev/null) && { printf '%s\n' "${line#*	}"; return 0; }
      sleep 0.1
    done
    return 1
  }
  until_true() {
    local deadline=$((SECONDS + $1))
    while ((SECONDS < deadline)); do
      [[ $(js "$2" "$3" || true) == true ]] && return 0
      sleep 0.3
    done
    return 1
  }
  click() {
    until_true 60 main "(() => { const b = [...document.querySelectorAll('button')].find(b => b.textContent.trim() === '$1' && !b.disabled); if (!b) return false; b.click(); return true; })()"
  }
  said() { # EVENT: the platform announced it (within 60 s)
    for _ in $(seq 600); do grep -q "\"event\":\"$1\"" "$work/platform.out" && return 0; sleep 0.1; done
    return 1
  }

  # snap: "pid label ticks pss_kb rss_kb" for the shell and its descendants.
  snap() {
    local pids=("$desktop_pid") i=0 kids
    while ((i < ${#pids[@]})); do
      kids=$(pgrep -P "${pids[$i]}" || true)
      for k in $kids; do pids+=("$k"); done
      i=$((i + 1))
    done
    local web=0 pid comm stat rest label
    for pid in $(printf '%s\n' "${pids[@]}" | sort -n); do
      comm=$(cat "/proc/$pid/comm" 2>/dev/null) || continue
      stat=$(cat "/proc/$pid/stat" 2>/dev/null) || continue
      rest=${stat##*) }
      read -r -a f <<<"$rest"
      if ((pid == desktop_pid)); then label=shell
      elif [[ $comm == WebKitWebProces* ]]; then web=$((web + 1)); label=web$web
      elif [[ $comm == WebKitNetworkPr* ]]; then label=network
      else label=other; fi
      awk -v pid="$pid" -v label="$label" -v t=$((f[11] + f[12])) \
        '/^Pss:/ {p=$2} /^Rss:/ {s=$2} END {print pid, label, t, p+0, s+0}' "/proc/$pid/smaps_rollup" 2>/dev/null || true
    done
    local xpid
    xpid=$(cat "$work/x/xvfb.pid")
    stat=$(cat "/proc/$xpid/stat"); rest=${stat##*) }; read -r -a f <<<"$rest"
    awk -v pid="$xpid" -v t=$((f[11] + f[12])) '/^Pss:/ {p=$2} /^Rss:/ {s=$2} END {print pid, "xserver", t, p+0, s+0}' \
      "/proc/$xpid/smaps_rollup"
  }
  measure() {
    local state=$1
    sleep "$SETTLE"
    local t0 t1
    t0=$(date +%s.%N); snap >"$work/a"
    sleep "$WINDOW"
    t1=$(date +%s.%N); snap >"$work/b"
    awk -v r="$r" -v state="$state" -v dt="$(echo "$t1 - $t0" | bc -l)" -v hz="$hz" '
      NR == FNR {t0[$1] = $3; next}
      {
        cpu = ($1 in t0) ? ($3 - t0[$1]) / hz / dt * 100 : 0
        if ($2 == "xserver") { x = sprintf("RESULT round=%d state=%s proc=xserver cpu=%.2f pss_mb=%.1f rss_mb=%.1f", r, state, cpu, $4/1024, $5/1024); next }
        if (!($2 in order)) order[$2] = ++n
        c[$2] += cpu; p[$2] += $4; s[$2] += $5
        tc += cpu; tp += $4; ts += $5
      }
      END {
        for (k in order) names[order[k]] = k
        for (i = 1; i <= n; i++) printf "RESULT round=%d state=%s proc=%s cpu=%.2f pss_mb=%.1f rss_mb=%.1f\n", r, state, names[i], c[names[i]], p[names[i]]/1024, s[names[i]]/1024
        printf "RESULT round=%d state=%s proc=app cpu=%.2f pss_mb=%.1f rss_mb=%.1f\n", r, state, tc, tp/1024, ts/1024
        print x
      }' "$work/a" "$work/b"
  }
  main_shown() { "$window_bin" viewable Torvex; }
  wait_for() { # SECONDS COMMAND...
    local deadline=$((SECONDS + $1)); shift
    until "$@"; do ((SECONDS < deadline)) || return 1; sleep 0.2; done
  }

  until_true 120 main "document.readyState === 'complete' && !!window.__nativeEvent && document.body.textContent.trim().length > 0" ||
    fail "the main page did not load"
  click Continue || fail "no Continue button"
  said code_requested || fail "no sign-in code was asked for"
  until_true 30 main "!!document.querySelector('[data-testid=user-code]')" || fail "the code screen did not show"
  [[ " $STATES " == *" code "* ]] && measure code

  curl -fsS -X POST "$origin/fake/approve" >/dev/null || fail "the approval failed"
  click Join || fail "no Join button"
  until_true 60 main "!!document.querySelector('[data-testid=headline]')" || fail "Home did not show"
  until_true 30 main "(() => { const s = document.querySelector('[role=switch][aria-label=\"Allow remote access\"]'); if (!s || s.disabled) return false; if (s.getAttribute('aria-checked') !== 'true') s.click(); return true; })()" ||
    fail "no remote access switch"
  said serving || fail "the machine did not serve"
  [[ " $STATES " == *" serving "* ]] && measure serving

  if [[ $VIEWER == browser ]]; then
    local viewer
    viewer=$(field viewer "$(grep '"event":"serving"' "$work/platform.out")")
    mkfifo "$work/browser.in"
    TORVEX_APP_BENCH=1 taskset -c "$VIEWER_CPUS" node "$root/tests/e2e/desktop/browse.js" "$viewer" \
      <"$work/browser.in" >"$work/browser.log" 2>&1 &
    browser_pid=$!
    exec {bfd}>"$work/browser.in"
    click Allow || fail "no consent request came"
    for _ in $(seq 600); do grep -q '"state":"playing"' "$work/browser.log" && break; sleep 0.1; done
    grep -q '"state":"playing"' "$work/browser.log" || fail "the viewer got no picture: $(tail -n 3 "$work/browser.log")"
  else
    activate test-feed 'sessions|[{"session_id":"bench","viewer":"Bench","since_unix_ms":1700000000000}]' ||
      fail "the session feed refused"
  fi
  wait_for 30 main_shown || activate test-eval "show|main|window.webkit.messageHandlers.invoke.postMessage({cmd: 'show_main', args: {}}); true"
  wait_for 30 main_shown || fail "the main window is not shown"
  close_main() { "$window_bin" close Torvex && wait_for 10 bash -c "! '$window_bin' viewable Torvex" || fail "the main window did not close"; }
  show_main() { js main "window.webkit.messageHandlers.invoke.postMessage({cmd: 'show_main', args: {}}); true" >/dev/null; wait_for 10 main_shown || fail "the main window did not show"; }
  if ((r % 2)); then
    measure viewed-shown; close_main; measure viewed-closed
  else
    close_main; measure viewed-closed; show_main; measure viewed-shown
  fi
  js main "window.webkit.messageHandlers.invoke.postMessage({cmd: 'quit_app', args: {}}).catch(() => {}); true" >/dev/null || true
  for _ in $(seq 200); do kill -0 "$desktop_pid" 2>/dev/null || break; sleep 0.1; done
}

STATES=${STATES:-code serving viewed-shown viewed-closed}
echo "# $(date -u +%FT%TZ) loadavg $(cut -d' ' -f1-3 /proc/loadavg) at start; $ROUNDS rounds, $SETTLE s settle + $WINDOW s window per state; app on CPUs $APP_CPUS, viewer ($VIEWER) and platform on $VIEWER_CPUS"
for ((r = 1; r <= ROUNDS; r++)); do
  (round "$r") | tee -a "$raw" | sed "s/^/round $r: /" >&2 || { echo "round $r failed" >&2; exit 1; }
  grep -q "^RESULT round=$r " "$raw" || { echo "round $r gave no figures" >&2; exit 1; }
done
echo "# $(date -u +%FT%TZ) loadavg $(cut -d' ' -f1-3 /proc/loadavg) at the end; raw lines in $raw"
printf '%-14s %-8s %-22s %-22s %s\n' state proc "CPU % of a core" "PSS MB" "RSS MB"
for state in code serving viewed-shown viewed-closed; do
  for proc in $(grep "^RESULT .* state=$state " "$raw" | sed 's/.* proc=\([^ ]*\) .*/\1/' | awk '!seen[$0]++'); do
    sel() { grep "^RESULT .* state=$state proc=$proc " "$raw" | sed -n "s/.* $1=\([0-9.]*\).*/\1/p"; }
    printf '%-14s %-8s %-22s %-22s %s\n' "$state" "$proc" "$(sel cpu | PREC=2 stats)" "$(sel pss_mb | stats)" "$(sel rss_mb | stats)"
  done
done
# The two viewed states of the same round side by side.
ratios=$(for ((r = 1; r <= ROUNDS; r++)); do
  s=$(sed -n "s/^RESULT round=$r state=viewed-shown proc=app cpu=\([0-9.]*\).*/\1/p" "$raw")
  c=$(sed -n "s/^RESULT round=$r state=viewed-closed proc=app cpu=\([0-9.]*\).*/\1/p" "$raw")
  [[ -n $s && -n $c ]] && awk -v s="$s" -v c="$c" 'BEGIN {if (c > 0) printf "%.3f\n", s / c}'
done)
[[ -n $ratios ]] && echo "ratio app CPU viewed-shown/viewed-closed per round: $(PREC=2 stats <<<"$ratios")"
exit 0
