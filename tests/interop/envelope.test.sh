#!/usr/bin/env bash
# The "/qov/1.0.0" envelope protocol against js-libp2p over loopback, both ways. The js peer
# (tests/interop/envelope.mjs) builds, signs and checks envelopes with its own code; its libp2p
# key is its DID key.
#  - js -> qovd (the daemon): a signed envelope is verified and logged, and the js peer receives
#    the acknowledgement on a new stream; a forged signature, a missing signature and a frame over
#    4 MiB get no acknowledgement and are logged; the daemon serves the next envelope as before.
#  - our node -> js: envelopes signed by our node are verified by the js peer, which acknowledges
#    them; our tracker settles every acknowledgement.
#   bash tests/interop/envelope.test.sh <build-dir>
set -euo pipefail
source "$(dirname "$0")/lib.sh"
with_timeout 300 "$@"

BUILD=${1:?build dir}
[ -x "$BUILD/qovd" ] || die "no $BUILD/qovd"
[ -x "$BUILD/qov-envelope-bench" ] || die "no $BUILD/qov-envelope-bench"

js_start js --services identify,ping,qov
r=$(js_call js '{"cmd":"envelope-did"}') || die "envelope-did: $r"
JS_DID=$(jfield "$r" .did)
[[ "$JS_DID" == did:key:z* && ${#JS_DID} -eq 57 ]] || die "js DID: $JS_DID"

# ---- js -> qovd ------------------------------------------------------------------------------
DIR="$QOV_INTEROP_TMP/qovd"
mkdir -p "$DIR"
printf 'data_dir: %s/data\nlisten_port: 0\napi_port: 0\n' "$DIR" >"$DIR/config.yaml"
proc_start qovd "$BUILD/qovd" -config "$DIR/config.yaml"
proc_wait qovd "  Addr[0]: " 30 >/dev/null || die "qovd did not start"
QOVD_ADDR=$(grep -oE 'Addr\[[0-9]+\]: /ip4/127\.0\.0\.1/tcp/[0-9]+/p2p/[A-Za-z0-9]+' "$QOV_INTEROP_TMP/qovd.out" | head -1 | awk '{print $2}')
[ -n "$QOVD_ADDR" ] || die "qovd has no loopback address"
QOVD_ID=${QOVD_ADDR##*/p2p/}
QOVD_SHORT="<peer.ID ${QOVD_ID:0:2}*${QOVD_ID: -6}>"
JS_SHORT="<peer.ID ${JS_ID[js]:0:2}*${JS_ID[js]: -6}>"

# qovd_log PATTERN [SECS]: waits for a line of the daemon's log (its standard error).
qovd_log() {
  local pattern=$1 secs=${2:-20} i
  for ((i = 0; i < secs * 20; i++)); do
    grep -qF -- "$pattern" "$QOV_INTEROP_TMP/qovd.err" && return 0
    sleep 0.05
  done
  die "qovd never logged: $pattern"
}

r=$(js_call js "{\"cmd\":\"envelope-send\",\"addr\":\"$QOVD_ADDR\",\"messageId\":\"js-signed-1\",\"text\":\"hello qovd\"}") \
  || die "send signed: $r"
ack=$(js_wait js '"ack":"js-signed-1"' 20) || die "no acknowledgement of js-signed-1"
jq -e --arg p "$QOVD_ID" '.peer == $p and .messageId == "js-signed-1-ack" and .senderDid == "" and .payload == "sys_msg" and .verified == null' \
  <<<"$ack" >/dev/null || die "acknowledgement: $ack"
qovd_log "✅ Signature verified from $JS_SHORT"
qovd_log "📩 Received message from: ${JS_DID:0:30}"

# Bad envelopes: each is logged by the daemon and gets no acknowledgement.
js_call js "{\"cmd\":\"envelope-send\",\"addr\":\"$QOVD_ADDR\",\"messageId\":\"js-forged-1\",\"sign\":\"forge\"}" >/dev/null \
  || die "send forged"
qovd_log "⚠️ Invalid signature from $JS_SHORT"
js_call js "{\"cmd\":\"envelope-send\",\"addr\":\"$QOVD_ADDR\",\"messageId\":\"js-unsigned-1\",\"sign\":false,\"senderDid\":\"$JS_DID\"}" >/dev/null \
  || die "send unsigned"
qovd_log "⚠️ Signature verification failed from $JS_SHORT: missing signature"
js_call js "{\"cmd\":\"envelope-raw\",\"addr\":\"$QOVD_ADDR\",\"hex\":\"01004000\"}" >/dev/null || die "send raw"
qovd_log "read from $JS_SHORT error: message too large: 4194305 bytes"
js_call js "{\"cmd\":\"envelope-raw\",\"addr\":\"$QOVD_ADDR\",\"hex\":\"03000000ffffff\"}" >/dev/null || die "send raw"
qovd_log "unmarshal from $JS_SHORT error: "

# The daemon still serves envelopes, and only the good ones were acknowledged.
js_call js "{\"cmd\":\"envelope-send\",\"addr\":\"$QOVD_ADDR\",\"messageId\":\"js-signed-2\"}" >/dev/null || die "send signed 2"
js_wait js '"ack":"js-signed-2"' 20 >/dev/null || die "no acknowledgement of js-signed-2"
sleep 1
for id in js-forged-1 js-unsigned-1; do
  if grep -qF "\"ack\":\"$id\"" "$QOV_INTEROP_TMP/js.out"; then die "$id was acknowledged"; fi
done
[ "$(grep -cF '📩 Received message from: ' "$QOV_INTEROP_TMP/qovd.err")" = 2 ] || die "qovd logged other messages: $(cat "$QOV_INTEROP_TMP/qovd.err")"

# ---- our node -> js --------------------------------------------------------------------------
proc_start ours "$BUILD/qov-envelope-bench" send --to "${JS_ADDR[js]}" --id qov-to-js- --count 5 --inflight 2
ready=$(proc_wait ours '"event":"ready"' 30) || die "our node did not start"
OUR_DID=$(jfield "$ready" .did)
sent=$(proc_wait ours '"event":"sent"' 60) || die "our node did not finish sending"
jq -e '.acked == 5 and .failed == 0' <<<"$sent" >/dev/null || die "our sends: $sent"
for i in 0 1 2 3 4; do
  e=$(js_wait js "\"messageId\":\"qov-to-js-$i\"" 10) || die "js never saw qov-to-js-$i"
  jq -e --arg d "$OUR_DID" '.verified == true and .senderDid == $d and .payload == "agent_msg" and (.signatureHex | length) == 128' \
    <<<"$e" >/dev/null || die "js did not accept our signature: $e"
done
proc_stop ours 5

kill -TERM "${PROC_PID[qovd]}"
proc_stop qovd 5
echo "envelope interop: ok"
