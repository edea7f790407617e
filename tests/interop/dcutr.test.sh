#!/usr/bin/env bash
# Hole punching (/libp2p/dcutr) with js-libp2p's @libp2p/dcutr, on loopback, through js's relay
# (@libp2p/circuit-relay-v2). The js nodes are the laboratory's (lab/node.mjs) with its hooks:
# 127.0.0.0/8 counted as public (js drops private addresses from the exchange otherwise) and
# js's responder role kept through its dial queue. Cases:
#   1. js dials our node through the relay; we accepted the relayed connection, so we start the
#      exchange (initiator) and js answers;
#   2. we dial js through the relay; js starts (without its unilateral direct dial first) and we
#      answer;
#   3. two of our nodes, one through the relay to the other;
#   4. and 5. a real TCP simultaneous open with js, with us and then js starting the exchange:
#      in this test's own network namespace nftables drops the first SYN of each port pair
#      between our listening port and js's dial port (as a NAT drops a SYN it has no mapping
#      for), js dials from that fixed port (Node cannot dial from its listening port) and
#      announces it. Only inside the namespace run-isolated.sh made.
# Each case needs a direct connection after the relayed one, both sides agreeing.
#   bash tests/interop/dcutr.test.sh <build-dir>
set -euo pipefail
source "$(dirname "$0")/lib.sh"
with_timeout 180 "$@"

BUILD=${1:?build dir}
QOV_PEER="$BUILD/qov-testpeer"
[ -x "$QOV_PEER" ] || die "no $QOV_PEER"
LAB="$QOV_INTEROP_DIR/lab"

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# lab_start NAME FLAGS...: a js lab node with hole punching listening on a loopback port it also
# announces (js may leave loopback listen addresses out of what it tells peers); with
# TCP_LISTEN=0 it listens on no TCP port and offers only what FLAGS announce. Waits for ready.
lab_start() {
  local name=$1 ready port tcp=()
  shift
  port=$(free_port)
  [ "${TCP_LISTEN:-1}" = 0 ] || tcp=(--listen "/ip4/127.0.0.1/tcp/$port" --announce "/ip4/127.0.0.1/tcp/$port")
  _qov_ensure_node
  proc_start "$name" env QOV_PUBLIC_RANGES=127.0.0.0/8 "$QOV_JS_NODE" \
    --import "$LAB/public-ranges.mjs" --import "$LAB/dial-role.mjs" "$LAB/node.mjs" --dcutr \
    "${tcp[@]}" "$@"
  ready=$(proc_wait "$name" '"event":"ready"' 30) || die "js lab node $name did not start"
  JS_ID[$name]=$(jfield "$ready" .peerId)
  JS_ADDR[$name]=$(jfield "$ready" '.addrs[0]')
}

# direct_to NAME PEER: waits until js node NAME has a connection to PEER that is not relayed.
js_direct_to() {
  js_poll "$1" '{"cmd":"connections"}' \
    "[.connections[] | select(.peer == \"$2\" and (.relayed | not))] | length > 0" 20
}

js_start relay --services identify,relay --no-connection-monitor
RELAY=${JS_ADDR[relay]}

# --- 1. js dials us through the relay: we initiate ------------------------------------------
qov_start b --services identify,ping,echo,circuit,dcutr
r=$(js_call b "{\"cmd\":\"relay-reserve\",\"addr\":\"$RELAY\"}" 30) || die "our reservation: $r"
CIRCUIT_B="${RELAY}/p2p-circuit/p2p/${JS_ID[b]}"
lab_start a1
r=$(js_call a1 "{\"cmd\":\"dial\",\"addr\":\"$CIRCUIT_B\"}" 30) || die "js could not dial us through the relay: $r"
[ "$(jfield "$r" .relayed)" = true ] || die "js's first connection to us is not relayed: $r"
r=$(proc_wait b '"event":"holepunch"' 30) || die "we started no hole punch with js"
jq -e --arg p "${JS_ID[a1]}" '.peer == $p and .initiator and .ok and (.direct | length > 0)' <<<"$r" >/dev/null \
  || die "hole punch as initiator with js: $r"
js_direct_to a1 "${JS_ID[b]}" >/dev/null || die "js has no direct connection to us after the hole punch"
echo "case 1 (js dialed through the relay, we initiated): $r"

# --- 2. we dial js through the relay: js initiates ------------------------------------------
lab_start b2 --listen "$RELAY/p2p-circuit" --no-unilateral
proc_wait b2 '/p2p-circuit' 20 >/dev/null || die "js got no reservation on the relay"
CIRCUIT_B2="${RELAY}/p2p-circuit/p2p/${JS_ID[b2]}"
qov_start a2 --services identify,ping,echo,circuit,dcutr
r=$(js_call a2 "{\"cmd\":\"dial\",\"addr\":\"$CIRCUIT_B2\"}" 30) || die "we could not dial js through the relay: $r"
[ "$(jfield "$r" .limited)" = true ] || die "our first connection to js is not relayed: $r"
r=$(proc_wait a2 '"event":"holepunch"' 30) || die "js started no hole punch with us"
jq -e --arg p "${JS_ID[b2]}" '.peer == $p and (.initiator | not) and .ok and (.direct | length > 0)' <<<"$r" >/dev/null \
  || die "hole punch as responder with js: $r"
js_direct_to b2 "${JS_ID[a2]}" >/dev/null || die "js has no direct connection to us after its hole punch"
echo "case 2 (we dialed through the relay, js initiated): $r"

# --- 3. our node to our node through the relay ----------------------------------------------
qov_start c --services identify,ping,echo,circuit,dcutr
r=$(js_call c "{\"cmd\":\"dial\",\"addr\":\"$CIRCUIT_B\"}" 30) || die "our node could not dial ours through the relay: $r"
rb=$(proc_wait b '"event":"holepunch"' 30) || die "no hole punch on the accepting side"
rc=$(proc_wait c '"event":"holepunch"' 30) || die "no hole punch on the dialing side"
jq -e --arg p "${JS_ID[c]}" '.peer == $p and .initiator and .ok' <<<"$rb" >/dev/null || die "initiator side: $rb"
jq -e --arg p "${JS_ID[b]}" '.peer == $p and (.initiator | not) and .ok' <<<"$rc" >/dev/null || die "responder side: $rc"
r=$(js_call c "{\"cmd\":\"echo\",\"peer\":\"${JS_ID[b]}\",\"bytes\":200000}" 30) || die "echo over the direct connection: $r"
[ "$(jfield "$r" .ok)" = true ] || die "echo over the direct connection: $r"
echo "case 3 (ours to ours): $rb"

# --- 4. a real simultaneous open with js -----------------------------------------------------
if [ "${QOV_IN_NETNS:-}" != 1 ]; then
  echo "case 4 skipped: not inside a network namespace of this test's own (run it through run-isolated.sh)"
  echo "dcutr interop: ok"
  exit 0
fi
qov_start b4 --services identify,ping,echo,circuit,dcutr
r=$(js_call b4 "{\"cmd\":\"relay-reserve\",\"addr\":\"$RELAY\"}" 30) || die "our reservation: $r"
B4_PORT=$(sed -E 's#^/ip4/127.0.0.1/tcp/([0-9]+)/.*#\1#' <<<"${JS_ADDR[b4]}")
# A free port for js to dial from: one the kernel hands out and gives back.
DIAL_PORT=$(free_port)
nft add table inet dcutr_test
nft add chain inet dcutr_test in '{ type filter hook input priority 0; }'
nft add rule inet dcutr_test in tcp sport "$B4_PORT" tcp dport "$DIAL_PORT" ct state new drop
nft add rule inet dcutr_test in tcp sport "$DIAL_PORT" tcp dport "$B4_PORT" ct state new drop
lab_start a4 --dial-port "$DIAL_PORT" --announce "/ip4/127.0.0.1/tcp/$DIAL_PORT" --no-unilateral
r=$(js_call a4 "{\"cmd\":\"dial\",\"addr\":\"${RELAY}/p2p-circuit/p2p/${JS_ID[b4]}\"}" 30) \
  || die "js could not dial us through the relay: $r"
r=$(proc_wait b4 '"event":"holepunch"' 40) || die "no hole punch with js"
# Our side dialed it too (from our listening port to js's dial port): neither listener took it.
jq -e --arg p "${JS_ID[a4]}" --arg d "/ip4/127.0.0.1/tcp/$DIAL_PORT" \
  '.peer == $p and .ok and (.direct | any(.remoteAddr == $d and .outbound))' <<<"$r" >/dev/null \
  || die "simultaneous open with js (our listening port to js's dial port): $r"
r=$(js_call a4 '{"cmd":"connections"}') || die "connections: $r"
jq -e --arg p "${JS_ID[b4]}" '[.connections[] | select(.peer == $p and (.relayed | not) and .direction == "outbound")] | length > 0' \
  <<<"$r" >/dev/null || die "js's side of the simultaneous open is not a connection it dialed: $r"
echo "case 4 (simultaneous open with js, we initiated): ok"

# --- 5. the same with js initiating -----------------------------------------------------------
# js listens on no TCP port and offers only its dial port, so the only way to a direct
# connection is the simultaneous open.
qov_start a5 --services identify,ping,echo,circuit,dcutr
A5_PORT=$(sed -E 's#^/ip4/127.0.0.1/tcp/([0-9]+)/.*#\1#' <<<"${JS_ADDR[a5]}")
DIAL5=$(free_port)
nft add rule inet dcutr_test in tcp sport "$A5_PORT" tcp dport "$DIAL5" ct state new drop
nft add rule inet dcutr_test in tcp sport "$DIAL5" tcp dport "$A5_PORT" ct state new drop
TCP_LISTEN=0 lab_start b5 --listen "$RELAY/p2p-circuit" --dial-port "$DIAL5" \
  --announce "/ip4/127.0.0.1/tcp/$DIAL5" --no-unilateral
proc_wait b5 '/p2p-circuit' 20 >/dev/null || die "js got no reservation on the relay"
r=$(js_call a5 "{\"cmd\":\"dial\",\"addr\":\"${RELAY}/p2p-circuit/p2p/${JS_ID[b5]}\"}" 30) \
  || die "we could not dial js through the relay: $r"
r=$(proc_wait a5 '"event":"holepunch"' 40) || die "js started no hole punch with us"
jq -e --arg p "${JS_ID[b5]}" --arg d "/ip4/127.0.0.1/tcp/$DIAL5" \
  '.peer == $p and (.initiator | not) and .ok and (.direct | any(.remoteAddr == $d and .outbound))' \
  <<<"$r" >/dev/null || die "simultaneous open with js initiating: $r"
# js, listening on no TCP port, has it too (it reports the direction of its role, the
# responder's "inbound").
js_direct_to b5 "${JS_ID[a5]}" >/dev/null || die "js has no direct connection to us after the simultaneous open"
echo "case 5 (simultaneous open with js, js initiated): ok"
echo "dcutr interop: ok"
