#!/usr/bin/env bash
# tests/data/js_vectors/peer_ids.json must be what the pinned js-libp2p computes today: regenerate
# it and compare (the randomized ECDSA signature aside; gen-vectors.mjs verifies that one).
#   bash tests/interop/vectors.test.sh [build-dir]
set -euo pipefail
source "$(dirname "$0")/lib.sh"
with_timeout 120 "$@"
_qov_ensure_node
committed="$QOV_INTEROP_DIR/../data/js_vectors/peer_ids.json"
fresh="$QOV_INTEROP_TMP/peer_ids.json"
"$QOV_JS_NODE" "$QOV_INTEROP_DIR/gen-vectors.mjs" >"$fresh" || die "gen-vectors.mjs failed"
strip='del(.vectors[] | select(.key_type == "ecdsa") | .signature_der_hex)'
if ! diff <(jq "$strip" "$committed") <(jq "$strip" "$fresh") >&2; then
  die "peer_ids.json differs from what gen-vectors.mjs computes now (diff above)"
fi
[ "$(jq '.vectors | length' "$fresh")" -eq 8 ] || die "expected 8 vectors"
echo "vectors: ok"
