#!/usr/bin/env bash
# Runs a command in a fresh network namespace whose only interface is loopback.
# The daemon dials public bootstrap peers by design; inside the namespace those dials fail fast
# and nothing leaves the machine.
set -euo pipefail
if [ "${QOV_IN_NETNS:-}" = 1 ]; then
  exec "$@"
fi
exec unshare -n -- env QOV_IN_NETNS=1 bash -c 'ip link set lo up && exec "$@"' bash "$@"
