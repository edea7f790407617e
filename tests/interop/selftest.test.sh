#!/usr/bin/env bash
# The interop harness against itself: js-libp2p on both ends over loopback. Checks that peer.mjs
# and lib.sh work before any of our own stack is put on one side.
#   bash tests/interop/selftest.test.sh [build-dir]
set -euo pipefail
source "$(dirname "$0")/lib.sh"
with_timeout 240 "$@"

VECTORS="$QOV_INTEROP_DIR/../data/js_vectors/peer_ids.json"
seed=$(jq -r '.vectors[] | select(.name=="ed25519-seq") | .seed_hex' "$VECTORS")
want_id=$(jq -r '.vectors[] | select(.name=="ed25519-seq") | .peer_id' "$VECTORS")

js_start a --security both --key-seed "$seed" --services identify,ping,echo,perf
js_start b --security noise
js_start c --security tls --key-type secp256k1
[ "${JS_ID[a]}" = "$want_id" ] || die "seeded peer id ${JS_ID[a]}, vectors say $want_id"
[[ "${JS_ID[c]}" == 16Uiu2* ]] || die "secp256k1 peer id ${JS_ID[c]}"

# b dials a with noise, c dials a with tls: a offers both.
r=$(js_call b "{\"cmd\":\"dial\",\"addr\":\"${JS_ADDR[a]}\"}") || die "dial b->a: $r"
[ "$(jfield "$r" .peer)" = "${JS_ID[a]}" ] || die "dial reached $(jfield "$r" .peer)"
[ "$(jfield "$r" .encryption)" = /noise ] || die "b->a security: $r"
[ "$(jfield "$r" .muxer)" = /yamux/1.0.0 ] || die "b->a muxer: $r"
r=$(js_call c "{\"cmd\":\"dial\",\"addr\":\"${JS_ADDR[a]}\"}") || die "dial c->a: $r"
[ "$(jfield "$r" .encryption)" = /tls/1.0.0 ] || die "c->a security: $r"

# identify ran on both sides of b->a
r=$(js_wait b "\"event\":\"identify\",\"peer\":\"${JS_ID[a]}\"" 20) || die "b got no identify from a"
jq -e '.protocols | index("/qov-test/echo/1.0.0") and index("/perf/1.0.0") and index("/ipfs/ping/1.0.0")' <<<"$r" >/dev/null \
  || die "a's protocols: $r"
[ "$(jfield "$r" .listenAddrs[0])" = "${JS_ADDR[a]%/p2p/*}" ] || die "a's listen addrs: $r"
js_wait a "\"event\":\"identify\",\"peer\":\"${JS_ID[b]}\"" 20 >/dev/null || die "a got no identify from b"

r=$(js_call b "{\"cmd\":\"ping\",\"peer\":\"${JS_ID[a]}\"}") || die "ping: $r"
jq -e '.rtt >= 0' <<<"$r" >/dev/null || die "ping: $r"

r=$(js_call b "{\"cmd\":\"echo\",\"peer\":\"${JS_ID[a]}\",\"bytes\":1048576}") || die "echo: $r"
[ "$(jfield "$r" .ok)" = true ] || die "echo 1 MiB: $r"
js_wait a '"event":"echo-served"' 10 | jq -e '.bytes == 1048576' >/dev/null || die "a served no 1 MiB echo"

r=$(js_call c "{\"cmd\":\"streams\",\"peer\":\"${JS_ID[a]}\",\"count\":20,\"bytes\":65536}") || die "streams: $r"
jq -e '.ok and .failed == 0 and .count == 20' <<<"$r" >/dev/null || die "20 streams: $r"

r=$(js_call b "{\"cmd\":\"perf\",\"peer\":\"${JS_ID[a]}\",\"upload\":1000000,\"download\":3000000}") || die "perf: $r"
js_wait a '"event":"perf-served"' 10 | jq -e '.uploaded == 1000000 and .downloaded == 3000000' >/dev/null \
  || die "a's perf counts"

# Failures come back as error events: an unknown command, and perf to a peer without the protocol.
if r=$(js_call b '{"cmd":"no-such-command"}' 10); then die "unknown command answered $r"; fi
if r=$(js_call a "{\"cmd\":\"perf\",\"peer\":\"${JS_ID[b]}\",\"download\":10}" 30); then die "perf to b answered $r"; fi
[ "$(jfield "$r" .cmd)" = perf ] || die "error event: $r"

r=$(js_call b "{\"cmd\":\"hangup\",\"peer\":\"${JS_ID[a]}\"}") || die "hangup: $r"
js_wait a "\"event\":\"disconnected\",\"peer\":\"${JS_ID[b]}\"" 10 >/dev/null || die "a saw no disconnect"

js_stop a
js_stop b
js_stop c
echo "selftest: ok"
