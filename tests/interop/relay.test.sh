#!/usr/bin/env bash
# Circuit relay v2 through js-libp2p's relay server (@libp2p/circuit-relay-v2), on loopback:
# - our host reserves on the js relay (the voucher checked, the relay's limits taken) and, with
#   auto-relay, advertises the relayed address; a js node then reaches us through the relay
#   (ping and an echo stream, on a connection both sides see as limited), and so does another
#   of our hosts;
# - a js node that reserved on the js relay is reached by us through it.
#   bash tests/interop/relay.test.sh <build-dir>
set -euo pipefail
source "$(dirname "$0")/lib.sh"
with_timeout 180 "$@"

BUILD=${1:?build dir}
QOV_PEER="$BUILD/qov-testpeer"
[ -x "$QOV_PEER" ] || die "no $QOV_PEER"

js_start relay --services identify,relay --no-connection-monitor
RELAY=${JS_ADDR[relay]}

# --- our host reserves on the js relay -----------------------------------------------------
# It listens for relayed connections only: on loopback every direct address would be reachable,
# and js would take a direct connection as soon as identify told it one.
qov_start a --listen /p2p-circuit --services identify,ping,echo,circuit
r=$(js_call a "{\"cmd\":\"relay-reserve\",\"addr\":\"$RELAY\"}" 30) || die "reservation on the js relay: $r"
[ "$(jfield "$r" .voucher)" = true ] || die "the js relay's reservation came without a voucher: $r"
[ "$(jfield "$r" .limit.duration)" -gt 0 ] || die "no duration limit from the js relay: $r"
[ "$(jfield "$r" .limit.data)" -gt 0 ] || die "no data limit from the js relay: $r"
jq -e --arg id "${JS_ID[relay]}" '.addrs | length > 0 and all(endswith("/p2p/" + $id))' <<<"$r" >/dev/null \
  || die "the reservation's relay addresses: $r"

# Auto-relay keeps a reservation and advertises the relayed address.
js_call a "{\"cmd\":\"autorelay\",\"relays\":[\"$RELAY\"],\"want\":1}" >/dev/null || die "autorelay"
r=$(proc_wait a '/p2p-circuit/p2p/' 20) || die "auto-relay advertised no relayed address"
CIRCUIT_A="${RELAY}/p2p-circuit/p2p/${JS_ID[a]}"
jq -e --arg c "$CIRCUIT_A" '.addrs == [$c]' <<<"$r" >/dev/null \
  || die "our addresses: $r (want only $CIRCUIT_A)"

# A js node reaches us through the relay.
js_start b --services identify,ping,echo,circuit --no-connection-monitor
r=$(js_call b "{\"cmd\":\"dial\",\"addr\":\"$CIRCUIT_A\"}" 30) || die "js could not dial us through the relay: $r"
[ "$(jfield "$r" .limited)" = true ] || die "js's connection to us is not limited: $r"
r=$(js_call b "{\"cmd\":\"ping\",\"peer\":\"${JS_ID[a]}\"}" 30) || die "js ping through the relay: $r"
r=$(js_call b "{\"cmd\":\"echo\",\"peer\":\"${JS_ID[a]}\",\"bytes\":20000,\"chunk\":4096}" 30) \
  || die "js echo through the relay: $r"
[ "$(jfield "$r" .ok)" = true ] || die "js echo through the relay: $r"
r=$(js_call a "{\"cmd\":\"conns\",\"peer\":\"${JS_ID[b]}\"}") || die "conns: $r"
jq -e '.connections | length == 1 and .[0].limited and .[0].direction == "inbound"
       and (.[0].remoteAddr | endswith("/p2p-circuit"))' <<<"$r" >/dev/null \
  || die "our side of js's relayed connection: $r"
# And we answer on it: a stream we open over the limited connection.
r=$(js_call a "{\"cmd\":\"echo\",\"peer\":\"${JS_ID[b]}\",\"bytes\":10000}" 30) || die "our echo back to js: $r"
[ "$(jfield "$r" .ok)" = true ] || die "our echo back to js over the relayed connection: $r"

# js learnt our relayed address from identify.
r=$(js_call b "{\"cmd\":\"identify\",\"peer\":\"${JS_ID[a]}\"}" 30) || die "js identify over the relayed connection: $r"
jq -e --arg c "${CIRCUIT_A%/p2p/*}" '.listenAddrs | index($c)' <<<"$r" >/dev/null \
  || die "js sees our listen addresses as: $r"

# Another of our hosts reaches us through the js relay.
qov_start c --services identify,ping,echo,circuit
r=$(js_call c "{\"cmd\":\"ping\",\"addr\":\"$CIRCUIT_A\"}" 30) || die "our ping through the js relay: $r"
r=$(js_call c "{\"cmd\":\"echo\",\"peer\":\"${JS_ID[a]}\",\"bytes\":20000}" 30) || die "our echo through the js relay: $r"
[ "$(jfield "$r" .ok)" = true ] || die "our echo through the js relay: $r"
r=$(js_call c "{\"cmd\":\"conns\",\"peer\":\"${JS_ID[a]}\"}") || die "conns: $r"
jq -e '.connections | length == 1 and .[0].limited and .[0].direction == "outbound"' <<<"$r" >/dev/null \
  || die "our relayed connection to our other host: $r"

# --- a js node behind the js relay, reached by us ------------------------------------------
js_start d --services identify,ping,echo,circuit --listen "$RELAY/p2p-circuit" --no-connection-monitor
r=$(proc_wait d '/p2p-circuit' 20) || die "js got no reservation on the js relay"
CIRCUIT_D="${RELAY}/p2p-circuit/p2p/${JS_ID[d]}"
r=$(js_call c "{\"cmd\":\"dial\",\"addr\":\"$CIRCUIT_D\"}" 30) || die "we could not dial js through the relay: $r"
[ "$(jfield "$r" .limited)" = true ] || die "our connection to js through the relay is not limited: $r"
r=$(js_call c "{\"cmd\":\"ping\",\"peer\":\"${JS_ID[d]}\"}" 30) || die "our ping to js through the relay: $r"
r=$(js_call c "{\"cmd\":\"echo\",\"peer\":\"${JS_ID[d]}\",\"bytes\":20000}" 30) || die "our echo to js through the relay: $r"
[ "$(jfield "$r" .ok)" = true ] || die "our echo to js through the relay: $r"

echo "relay interop: ok"
