#!/usr/bin/env bash
# Installs the js-libp2p interop peers (pinned by tests/interop/package-lock.json) when present.
set -euo pipefail
cd "$(dirname "$0")/../tests/interop" 2>/dev/null || exit 0
[ -f package.json ] || exit 0
exec ./install.sh
