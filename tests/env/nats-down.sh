#!/usr/bin/env bash
# nats-down.sh DIR: stops the nats-server nats-up.sh started for DIR.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
[[ -n "${1:-}" ]] || te_die "usage: nats-down.sh DIR"
te_stop "$1" nats
rm -f "$1/nats.url" "$1/nats.ws-url"
