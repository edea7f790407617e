#!/usr/bin/env bash
# TLS 1.3 and Noise against js-libp2p, both directions: js peers that speak only TLS, only
# Noise, or both connect to us and we to them, with the security channel each side should pick
# (TLS is offered first); identify and ping over each; 64 MiB each way over TLS.
#   bash tests/interop/tls.test.sh <build-dir>
set -euo pipefail
source "$(dirname "$0")/lib.sh"
with_timeout 600 "$@"

BUILD=${1:?build dir}
QOV_PEER="$BUILD/qov-testpeer"
[ -x "$QOV_PEER" ] || die "no $QOV_PEER"

qov_start qov --security both --services identify,ping,echo
js_start js_tls --security tls
js_start js_noise --security noise
js_start js_both --security both

# check DIALER LISTENER WANT-SECURITY
check() {
  local d=$1 l=$2 want=$3 r
  r=$(js_call "$d" "{\"cmd\":\"dial\",\"addr\":\"${JS_ADDR[$l]}\"}") || die "dial $d->$l: $r"
  [ "$(jfield "$r" .encryption)" = "$want" ] || die "$d->$l: security $(jfield "$r" .encryption), want $want: $r"
  [ "$(jfield "$r" .muxer)" = /yamux/1.0.0 ] || die "$d->$l: muxer: $r"
  js_wait "$d" "\"event\":\"identify\",\"peer\":\"${JS_ID[$l]}\"" 20 >/dev/null || die "$d got no identify from $l"
  js_wait "$l" "\"event\":\"identify\",\"peer\":\"${JS_ID[$d]}\"" 20 >/dev/null || die "$l got no identify from $d"
  r=$(js_call "$d" "{\"cmd\":\"ping\",\"peer\":\"${JS_ID[$l]}\"}") || die "ping $d->$l: $r"
  r=$(js_call "$l" "{\"cmd\":\"ping\",\"peer\":\"${JS_ID[$d]}\"}") || die "ping $l->$d: $r"
  r=$(js_call "$l" "{\"cmd\":\"connections\"}") || die "connections: $r"
  jq -e --arg p "${JS_ID[$d]}" --arg s "$want" '.connections[] | select(.peer == $p) | .encryption == $s' <<<"$r" >/dev/null \
    || die "$l's view of $d: $r (want $want)"
}

check js_tls qov /tls/1.0.0
check js_noise qov /noise
check js_both qov /tls/1.0.0
for js in js_tls js_noise js_both; do
  js_call qov "{\"cmd\":\"hangup\",\"peer\":\"${JS_ID[$js]}\"}" >/dev/null || die "hangup"
  js_wait "$js" "\"event\":\"disconnected\",\"peer\":\"${JS_ID[qov]}\"" 20 >/dev/null || die "$js saw no disconnect"
done
check qov js_tls /tls/1.0.0
check qov js_noise /noise
check qov js_both /tls/1.0.0

MIB64=$((64 * 1024 * 1024))
r=$(js_call qov "{\"cmd\":\"echo\",\"peer\":\"${JS_ID[js_tls]}\",\"bytes\":$MIB64}" 300) || die "echo qov->js over tls: $r"
[ "$(jfield "$r" .ok)" = true ] || die "64 MiB echo qov->js_tls: $r"
r=$(js_call js_tls "{\"cmd\":\"echo\",\"peer\":\"${JS_ID[qov]}\",\"bytes\":$MIB64}" 300) || die "echo js->qov over tls: $r"
[ "$(jfield "$r" .ok)" = true ] || die "64 MiB echo js_tls->qov: $r"

echo "tls interop: ok"
