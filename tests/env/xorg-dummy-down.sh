#!/usr/bin/env bash
# xorg-dummy-down.sh DIR: stops the Xorg xorg-dummy-up.sh started for DIR.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
[[ -n "${1:-}" ]] || te_die "usage: xorg-dummy-down.sh DIR"
te_stop "$1" xorg
rm -f "$1/xorg.display"
