#!/usr/bin/env bash
# xvfb-down.sh DIR: stops the Xvfb xvfb-up.sh started for DIR.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
[[ -n "${1:-}" ]] || te_die "usage: xvfb-down.sh DIR"
te_stop "$1" xvfb
rm -f "$1/xvfb.display"
