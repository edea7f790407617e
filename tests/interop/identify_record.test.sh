#!/usr/bin/env bash
# Signed peer records in identify between our host (qov-testpeer) and js-libp2p over loopback,
# with either side dialling: js verifies the record we send and keeps our listen address as a
# certified one; we verify js's record and list js's address as certified, first.
#   bash tests/interop/identify_record.test.sh <build-dir>
set -euo pipefail
source "$(dirname "$0")/lib.sh"
with_timeout 120 "$@"

BUILD=${1:?build dir}
QOV_PEER="$BUILD/qov-testpeer"
[ -x "$QOV_PEER" ] || die "no $QOV_PEER"

js_start js --security noise --services identify,ping --no-connection-monitor
qov_start qov --services identify,ping

check_records() {
  local r qaddr=${JS_ADDR[qov]%/p2p/*} jaddr=${JS_ADDR[js]%/p2p/*}
  # js opened our envelope (an invalid one fails js's whole identify) and took its addresses.
  r=$(js_wait js "\"event\":\"identify\",\"peer\":\"${JS_ID[qov]}\"" 20) || die "js got no identify from qov"
  jq -e --arg a "$qaddr" '.signedPeerRecord.addresses | index($a)' <<<"$r" >/dev/null \
    || die "js took no signed record of ours listing $qaddr: $r"
  [ "$(jfield "$r" .signedPeerRecord.seq)" -gt 0 ] || die "our record's seq as js sees it: $r"
  r=$(js_call js "{\"cmd\":\"peer-store\",\"peer\":\"${JS_ID[qov]}\"}") || die "js peer-store: $r"
  jq -e --arg a "$qaddr" '.record and ([.addresses[] | select(.certified) | .addr] | index($a))' \
    <<<"$r" >/dev/null || die "js's peer store holds for us: $r"

  # We opened js's envelope: its address is certified and listed first.
  r=$(proc_wait qov "\"event\":\"identify\",\"peer\":\"${JS_ID[js]}\"" 20) || die "qov got no identify from js"
  for r in "$r" "$(js_call qov "{\"cmd\":\"identify\",\"peer\":\"${JS_ID[js]}\"}" 30)"; do
    jq -e --arg a "$jaddr" '(.certifiedAddrs | index($a)) and .listenAddrs[0] == .certifiedAddrs[0]' \
      <<<"$r" >/dev/null || die "we hold for js: $r (want $jaddr certified)"
  done
}

# We dial js.
r=$(js_call qov "{\"cmd\":\"dial\",\"addr\":\"${JS_ADDR[js]}\"}") || die "dial qov->js: $r"
check_records
js_call qov "{\"cmd\":\"hangup\",\"peer\":\"${JS_ID[js]}\"}" >/dev/null || die "hangup"
js_wait js "\"event\":\"disconnected\",\"peer\":\"${JS_ID[qov]}\"" 20 >/dev/null || die "js saw no disconnect"

# js dials us.
r=$(js_call js "{\"cmd\":\"dial\",\"addr\":\"${JS_ADDR[qov]}\"}") || die "dial js->qov: $r"
check_records

echo "identify signed peer records interop: ok"
