#!/usr/bin/env bash
# secret-down.sh DIR: stops the keyring daemon and bus secret-up.sh started for DIR.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
[[ -n "${1:-}" ]] || te_die "usage: secret-down.sh DIR"
te_stop "$1" keyring
te_stop "$1" dbus
rm -f "$1/secret.env"
