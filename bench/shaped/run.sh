#!/usr/bin/env bash
# The shaped-link benchmark (needs root): the host's sender and, as the
# anchors, a Chromium canvas sender at 1080p and at 720p, each in turn over the same shaped link to
# a headless Chromium viewer; capacity 8 -> 2 -> 8 Mbit/s with a 20 ms delay.
#
#   namespace S (senders)  --veth--  namespace M (the link)  --veth--  namespace V (viewers)
#   M holds every frame from S for DELAY_MS, then sends it on through a tbf
#   on its egress towards V (the capacity and the only queue); the way back
#   passes at once. The queue sits in the link, not on the sender's own
#   interface: there, the packets a sender has queued count against its
#   socket's send buffer, and a sender whose socket drops what does not fit
#   (the host's does, at about 110 KB) would be measured against its own
#   socket rather than the link.
#
# Everything it creates (three namespaces, two veth pairs, the qdisc, the
# delay bridge) is removed on exit, failure or interrupt. Signalling goes
# over pipes (the driver's JSON lines to the host's process, Playwright's
# pipe to each browser), never over the link.
#
# Settings (environment): ROUNDS (5), PHASES ("20:8,20:2,40:8": seconds at
# Mbit/s), DELAY_MS (20), QUEUE_MS (300: tbf's queue, in time at the current
# rate), BUILD (build/), OUT (a new directory under /tmp), SIDES (all: host,
# anchor, anchor720; e.g. "host" for the host alone), HOST_CPUS (pins the
# host's process and its X server with taskset; default: not pinned).
set -euo pipefail

HERE="$(cd "$(dirname "$0")" && pwd)"
ROOT="$(cd "$HERE/../.." && pwd)"
BUILD="${BUILD:-$ROOT/build}"
ROUNDS="${ROUNDS:-5}"
PHASES="${PHASES:-20:8,20:2,40:8}"
DELAY_MS="${DELAY_MS:-20}"
QUEUE_MS="${QUEUE_MS:-300}"
OUT="${OUT:-$(mktemp -d /tmp/torvex-shaped-XXXXXX)}"

if [ "$(id -u)" != 0 ]; then
  echo "bench/shaped/run.sh needs root (network namespaces and tc)" >&2
  exit 1
fi
for b in torvex_shaped_host torvex_shaped_delay; do
  if [ ! -x "$BUILD/bench/$b" ]; then
    echo "missing $BUILD/bench/$b: cmake --build build --target torvex_shaped_host torvex_shaped_delay" >&2
    exit 1
  fi
done
if [ ! -d "$ROOT/torvex-server/tests/connection/viewer/node_modules/playwright-core" ]; then
  echo "playwright-core missing: scripts/install-deps.sh (npm ci in torvex-server/tests/connection/viewer)" >&2
  exit 1
fi

ID=$$
NS_S="tvxsh-s-$ID"; NS_M="tvxsh-m-$ID"; NS_V="tvxsh-v-$ID"
IF_S="tvs$ID"; IF_MS="tvms$ID"; IF_MV="tvmv$ID"; IF_V="tvv$ID"
ADDR_S=10.213.7.1; ADDR_V=10.213.7.2
BRIDGE_PID=""
DRIVER_PID=""

cleanup() {
  set +e
  if [ -n "$DRIVER_PID" ] && kill -0 "$DRIVER_PID" 2>/dev/null; then
    kill -TERM "$DRIVER_PID" 2>/dev/null
    for _ in 1 2 3 4 5 6 7 8 9 10; do kill -0 "$DRIVER_PID" 2>/dev/null || break; sleep 0.5; done
    kill -KILL "$DRIVER_PID" 2>/dev/null
  fi
  if [ -n "$BRIDGE_PID" ]; then
    kill "$BRIDGE_PID" 2>/dev/null && wait "$BRIDGE_PID" 2>/dev/null
  fi
  # Deleting a namespace deletes the veth ends in it, and with them their peers.
  for ns in "$NS_S" "$NS_M" "$NS_V"; do
    ip netns pids "$ns" 2>/dev/null | xargs -r kill 2>/dev/null
    ip netns del "$ns" 2>/dev/null
  done
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

for ns in "$NS_S" "$NS_M" "$NS_V"; do
  ip netns add "$ns"
  ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
  ip -n "$ns" link set lo up
done
ip link add "$IF_S" netns "$NS_S" type veth peer name "$IF_MS" netns "$NS_M"
ip link add "$IF_V" netns "$NS_V" type veth peer name "$IF_MV" netns "$NS_M"
ip -n "$NS_S" addr add "$ADDR_S/24" dev "$IF_S"
ip -n "$NS_V" addr add "$ADDR_V/24" dev "$IF_V"
for pair in "$NS_S:$IF_S" "$NS_M:$IF_MS" "$NS_M:$IF_MV" "$NS_V:$IF_V"; do
  ip -n "${pair%%:*}" link set "${pair#*:}" up
done
# A default route on the link, so that Chromium takes its address for its
# host candidate. Nothing is beyond it: M bridges only to V, V forwards nothing.
ip -n "$NS_S" route add default dev "$IF_S"
ip -n "$NS_V" route add default dev "$IF_V"

FIRST_RATE="${PHASES%%,*}"; FIRST_RATE="${FIRST_RATE#*:}"
tc -n "$NS_M" qdisc add dev "$IF_MV" root handle 1: tbf rate "${FIRST_RATE}mbit" burst 5000 latency "${QUEUE_MS}ms"

# The delay line runs at a real-time priority when it can: on a busy machine
# its own scheduling delay would otherwise be jitter on the link. It sleeps
# between frames (about 2 % of a core at 8 Mbit/s).
PRIO=()
if command -v chrt >/dev/null && chrt -f 10 true 2>/dev/null; then PRIO=(chrt -f 10); fi
ip netns exec "$NS_M" "${PRIO[@]}" "$BUILD/bench/torvex_shaped_delay" "$IF_MS" "$IF_MV" "$DELAY_MS" \
  >"$OUT/delay-bridge.json" 2>"$OUT/delay-bridge.log" &
BRIDGE_PID=$!

echo "shaped link: $NS_S/$IF_S ($ADDR_S) -> $NS_M (delay ${DELAY_MS} ms, then tbf on $IF_MV) -> $NS_V/$IF_V ($ADDR_V); phases $PHASES; queue ${QUEUE_MS} ms; rounds $ROUNDS"
echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) at $(date -u +%FT%TZ); output in $OUT"

STATUS=0
SHAPED_NS_S="$NS_S" SHAPED_NS_M="$NS_M" SHAPED_NS_V="$NS_V" SHAPED_IF="$IF_MV" SHAPED_ADDR_S="$ADDR_S" \
SHAPED_PHASES="$PHASES" SHAPED_QUEUE_MS="$QUEUE_MS" SHAPED_DELAY_MS="$DELAY_MS" SHAPED_ROUNDS="$ROUNDS" \
SHAPED_HOST_CPUS="${HOST_CPUS:-}" SHAPED_HOST_BIN="$BUILD/bench/torvex_shaped_host" SHAPED_OUT="$OUT" SHAPED_SIDES="${SIDES:-}" \
  node "$HERE/driver.js" &
# In the background and waited for, so that an interrupt reaches the trap at once.
DRIVER_PID=$!
wait "$DRIVER_PID" || STATUS=$?
DRIVER_PID=""
echo "machine: load average $(cut -d' ' -f1-3 /proc/loadavg) at $(date -u +%FT%TZ)"
# The delay line's counts (it prints them when it is stopped).
if [ -n "$BRIDGE_PID" ]; then
  kill "$BRIDGE_PID" 2>/dev/null && wait "$BRIDGE_PID" 2>/dev/null
  BRIDGE_PID=""
  echo "delay line: $(cat "$OUT/delay-bridge.json")"
fi
exit $STATUS
