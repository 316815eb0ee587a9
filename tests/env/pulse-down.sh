#!/usr/bin/env bash
# pulse-down.sh DIR: stops the PulseAudio daemon pulse-up.sh started for DIR.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
[[ -n "${1:-}" ]] || te_die "usage: pulse-down.sh DIR"
te_stop "$1" pulse
rm -f "$1/pulse.env"
