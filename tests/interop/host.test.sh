#!/usr/bin/env bash
# Our host against js-libp2p over loopback, both directions: Noise + yamux connections,
# identify both ways, ping both ways, a 64 MiB echo each way over one stream, 200 concurrent
# streams on one connection, and a dial under the wrong peer ID refused.
#   bash tests/interop/host.test.sh <build-dir>
set -euo pipefail
source "$(dirname "$0")/lib.sh"
with_timeout 600 "$@"

BUILD=${1:?build dir}
QOV_PEER="$BUILD/qov-testpeer"
[ -x "$QOV_PEER" ] || die "no $QOV_PEER"

js_start js --security noise --services identify,ping,echo,perf
qov_start qov --services identify,ping,echo,perf
MIB64=$((64 * 1024 * 1024))

check_pair() {  # dialer listener
  local d=$1 l=$2
  r=$(js_call "$d" "{\"cmd\":\"dial\",\"addr\":\"${JS_ADDR[$l]}\"}") || die "dial $d->$l: $r"
  [ "$(jfield "$r" .peer)" = "${JS_ID[$l]}" ] || die "dial $d->$l reached $(jfield "$r" .peer)"

  # identify ran both ways: each lists the other's protocols and listen address.
  r=$(js_wait "$d" "\"event\":\"identify\",\"peer\":\"${JS_ID[$l]}\"" 20) || die "$d got no identify from $l"
  jq -e '.protocols | index("/qov-test/echo/1.0.0") and index("/ipfs/ping/1.0.0") and index("/ipfs/id/1.0.0")' <<<"$r" >/dev/null \
    || die "$d sees $l's protocols as: $r"
  jq -e --arg a "${JS_ADDR[$l]%/p2p/*}" '.listenAddrs | index($a)' <<<"$r" >/dev/null \
    || die "$d sees $l's listen addrs as: $r (want ${JS_ADDR[$l]%/p2p/*})"
  r=$(js_wait "$l" "\"event\":\"identify\",\"peer\":\"${JS_ID[$d]}\"" 20) || die "$l got no identify from $d"
  jq -e '.protocols | index("/qov-test/echo/1.0.0") and index("/ipfs/ping/1.0.0")' <<<"$r" >/dev/null \
    || die "$l sees $d's protocols as: $r"

  r=$(js_call "$d" "{\"cmd\":\"ping\",\"peer\":\"${JS_ID[$l]}\"}") || die "ping $d->$l: $r"
  r=$(js_call "$l" "{\"cmd\":\"ping\",\"peer\":\"${JS_ID[$d]}\"}") || die "ping $l->$d: $r"

  r=$(js_call "$d" "{\"cmd\":\"echo\",\"peer\":\"${JS_ID[$l]}\",\"bytes\":$MIB64}" 300) || die "echo $d->$l: $r"
  [ "$(jfield "$r" .ok)" = true ] || die "64 MiB echo $d->$l: $r"
  r=$(js_call "$l" "{\"cmd\":\"echo\",\"peer\":\"${JS_ID[$d]}\",\"bytes\":$MIB64}" 300) || die "echo $l->$d: $r"
  [ "$(jfield "$r" .ok)" = true ] || die "64 MiB echo $l->$d: $r"

  r=$(js_call "$d" "{\"cmd\":\"streams\",\"peer\":\"${JS_ID[$l]}\",\"count\":200,\"bytes\":4096}" 120) || die "streams $d->$l: $r"
  jq -e '.ok and .failed == 0 and .count == 200' <<<"$r" >/dev/null || die "200 streams $d->$l: $r"

  r=$(js_call "$d" "{\"cmd\":\"connections\"}") || die "connections: $r"
  jq -e --arg p "${JS_ID[$l]}" '[.connections[] | select(.peer == $p)] | length == 1' <<<"$r" >/dev/null \
    || die "$d holds more than one connection to $l: $r"
  js_call "$d" "{\"cmd\":\"hangup\",\"peer\":\"${JS_ID[$l]}\"}" >/dev/null || die "hangup"
  js_wait "$l" "\"event\":\"disconnected\",\"peer\":\"${JS_ID[$d]}\"" 20 >/dev/null || die "$l saw no disconnect"
}

check_pair qov js   # we dial js
check_pair js qov   # js dials us

# A dial to a peer under the wrong peer ID is refused, by either side.
js_start other --security noise
wrong_js="${JS_ADDR[js]%/p2p/*}/p2p/${JS_ID[other]}"
if r=$(js_call qov "{\"cmd\":\"dial\",\"addr\":\"$wrong_js\"}" 30); then die "qov dialled js under a wrong id: $r"; fi
wrong_qov="${JS_ADDR[qov]%/p2p/*}/p2p/${JS_ID[other]}"
if r=$(js_call js "{\"cmd\":\"dial\",\"addr\":\"$wrong_qov\"}" 30); then die "js dialled qov under a wrong id: $r"; fi

echo "host interop: ok"
