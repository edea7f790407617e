#!/usr/bin/env bash
# Identify, ping and perf between our host (qov-testpeer) and js-libp2p over loopback, with
# either side dialling: what each side learns from the other's identify (agent and protocol
# versions, protocols, listen and observed addresses), an identify asked again on demand, single
# pings and a run of pings on one stream, and perf uploads and downloads both ways.
#   bash tests/interop/identify_ping.test.sh <build-dir>
set -euo pipefail
source "$(dirname "$0")/lib.sh"
with_timeout 300 "$@"

BUILD=${1:?build dir}
QOV_PEER="$BUILD/qov-testpeer"
[ -x "$QOV_PEER" ] || die "no $QOV_PEER"

JS_AGENT="js-interop/1.0"
js_start js --security noise --services identify,ping,perf --agent-version "$JS_AGENT" \
  --no-connection-monitor
qov_start qov --services identify,ping,perf

# What js learnt about us: our defaults, every protocol we serve, our listen address, and the
# address we saw js at.
check_js_sees_qov() {
  local r
  r=$(js_wait js "\"event\":\"identify\",\"peer\":\"${JS_ID[qov]}\"" 20) || die "js got no identify from qov"
  [ "$(jfield "$r" .agentVersion)" = "qovd/1.0.0" ] || die "js sees our agent as: $r"
  [ "$(jfield "$r" .protocolVersion)" = "ipfs/0.1.0" ] || die "js sees our protocol version as: $r"
  jq -e '.protocols | index("/ipfs/id/1.0.0") and index("/ipfs/id/push/1.0.0")
         and index("/ipfs/ping/1.0.0") and index("/perf/1.0.0")' <<<"$r" >/dev/null \
    || die "js sees our protocols as: $r"
  jq -e --arg a "${JS_ADDR[qov]%/p2p/*}" '.listenAddrs | index($a)' <<<"$r" >/dev/null \
    || die "js sees our listen addrs as: $r (want ${JS_ADDR[qov]%/p2p/*})"
  jq -e '.observedAddr | startswith("/ip4/127.0.0.1/tcp/")' <<<"$r" >/dev/null \
    || die "we told js it is at: $r"
}

# What we learnt about js, from our unprompted event and from asking again.
check_qov_sees_js() {
  local r
  r=$(proc_wait qov "\"event\":\"identify\",\"peer\":\"${JS_ID[js]}\"" 20) || die "qov got no identify from js"
  for r in "$r" "$(js_call qov "{\"cmd\":\"identify\",\"peer\":\"${JS_ID[js]}\"}" 30)"; do
    [ "$(jfield "$r" .agentVersion)" = "$JS_AGENT" ] || die "we see js's agent as: $r"
    [ -n "$(jfield "$r" .protocolVersion)" ] || die "js sent no protocol version: $r"
    jq -e '.protocols | index("/ipfs/id/1.0.0") and index("/ipfs/ping/1.0.0") and index("/perf/1.0.0")' \
      <<<"$r" >/dev/null || die "we see js's protocols as: $r"
    jq -e --arg a "${JS_ADDR[js]%/p2p/*}" '.listenAddrs | index($a)' <<<"$r" >/dev/null \
      || die "we see js's listen addrs as: $r (want ${JS_ADDR[js]%/p2p/*})"
  done
}

check_ping_perf() {
  local r
  r=$(js_call qov "{\"cmd\":\"ping\",\"peer\":\"${JS_ID[js]}\"}") || die "ping qov->js: $r"
  r=$(js_call js "{\"cmd\":\"ping\",\"peer\":\"${JS_ID[qov]}\"}") || die "ping js->qov: $r"
  r=$(js_call qov "{\"cmd\":\"ping-many\",\"peer\":\"${JS_ID[js]}\",\"count\":200}" 60) \
    || die "200 pings on one stream qov->js: $r"
  [ "$(jfield "$r" .count)" = 200 ] || die "ping-many: $r"

  r=$(js_call qov "{\"cmd\":\"perf\",\"peer\":\"${JS_ID[js]}\",\"upload\":3000000,\"download\":5000000}" 120) \
    || die "perf qov->js: $r"
  r=$(js_call js "{\"cmd\":\"perf\",\"peer\":\"${JS_ID[qov]}\",\"upload\":5000000,\"download\":3000000}" 120) \
    || die "perf js->qov: $r"
  [ "$(jfield "$r" .download)" = 3000000 ] || die "perf js->qov: $r"
  r=$(js_call js "{\"cmd\":\"perf\",\"peer\":\"${JS_ID[qov]}\",\"upload\":0,\"download\":0}" 60) \
    || die "empty perf js->qov: $r"
}

# We dial js.
r=$(js_call qov "{\"cmd\":\"dial\",\"addr\":\"${JS_ADDR[js]}\"}") || die "dial qov->js: $r"
check_js_sees_qov
check_qov_sees_js
check_ping_perf
js_call qov "{\"cmd\":\"hangup\",\"peer\":\"${JS_ID[js]}\"}" >/dev/null || die "hangup"
js_wait js "\"event\":\"disconnected\",\"peer\":\"${JS_ID[qov]}\"" 20 >/dev/null || die "js saw no disconnect"

# js dials us.
r=$(js_call js "{\"cmd\":\"dial\",\"addr\":\"${JS_ADDR[qov]}\"}") || die "dial js->qov: $r"
check_js_sees_qov
check_qov_sees_js
check_ping_perf

echo "identify/ping/perf interop: ok"
