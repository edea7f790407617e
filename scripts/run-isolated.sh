#!/usr/bin/env bash
# Runs a command in a fresh network namespace whose only interface is loopback.
# The daemon dials public bootstrap peers by design; inside the namespace those dials fail fast
# and nothing leaves the machine. Already inside one (QOV_IN_NETNS=1), it runs the command as is,
# so that several daemons of one test share a loopback.
# With QOV_PRIVATE_OPT=1 the command also gets a private, empty /opt (a tmpfs in its own mount
# namespace), so built-in default paths are safe to use in tests.
set -euo pipefail
self="$(readlink -f "$0")"
if [ "${QOV_PRIVATE_OPT:-}" = 1 ]; then
  exec unshare -m -- env QOV_PRIVATE_OPT=0 bash -c \
    'mount --make-rprivate / && mount -t tmpfs tmpfs /opt && exec "$@"' bash "$self" "$@"
fi
if [ "${QOV_IN_NETNS:-}" = 1 ]; then
  exec "$@"
fi
exec unshare -n -- env QOV_IN_NETNS=1 bash -c 'ip link set lo up && exec "$@"' bash "$@"
