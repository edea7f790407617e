#!/usr/bin/env bash
# The NAT laboratory with js-libp2p nodes only: proves the laboratory before our node is put in
# it. A relay on the internet, a public node, and a node behind each of the two masquerading home
# routers. Checks that the routers map as a home router does (port kept, outside address the
# router's), that home networks are unreachable from outside and from each other, that a home
# node is reached through the relay (a limited connection), and that the two home nodes then
# hole-punch to a direct connection. Prints the time from relayed to direct.
# QOV_LAB_NAT_MODE=random runs it behind port-randomising routers, where hole punching must fail.
# QOV_LAB_PUNCH_ONLY=1 leaves out the checks of the routers (bench/nat_lab_runs.sh repeats it).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/lab/lab.sh"
with_timeout 120 "$@"
lab_enter "$@"

lab_js_relay relay
lab_js_start pub pub --listen "/ip4/$QOV_LAB_PUB_IP/tcp/4001" --announce "/ip4/$QOV_LAB_PUB_IP/tcp/4001"
lab_js_home_start a a
lab_js_home_start b b
lab_js_ready pub
lab_js_home_ready a
lab_js_home_ready b
A=${JS_ID[a]} B=${JS_ID[b]}

if [ "${QOV_LAB_PUNCH_ONLY:-0}" != 1 ]; then
# Each home node's connection to the relay comes from its router's WAN address and from the port
# it dialled from: masquerading, with the port kept (behind port-randomising routers, another).
conns=$(js_call relay '{"cmd":"connections"}') || die "relay: $conns"
for w in "$QOV_LAB_R1_WAN $A" "$QOV_LAB_R2_WAN $B"; do
  read -r wan id <<<"$w"
  port=$(jq -r --arg p "/ip4/$wan/tcp/" --arg id "$id" \
    '.connections[] | select(.peer == $id and (.remoteAddr | startswith($p))) | .remoteAddr | split("/")[4]' <<<"$conns")
  [ -n "$port" ] || die "the relay does not see $id from $wan: $(jq -c '[.connections[].remoteAddr]' <<<"$conns")"
  if [ "${QOV_LAB_NAT:-preserve}" = random ]; then
    [ "$port" != 4002 ] || die "a port-randomising router kept port 4002"
  else
    [ "$port" = 4002 ] || die "the router mapped port 4002 to $port"
  fi
done

# Home addresses are not reachable from the internet or from the other home network, and a home
# router refuses connections nobody inside started.
for from in pub b; do
  if r=$(js_call "$from" "{\"cmd\":\"dial\",\"addr\":\"/ip4/$QOV_LAB_A_IP/tcp/4001/p2p/$A\"}" 20); then
    die "$from reached a's home address: $r"
  fi
done
if r=$(js_call pub "{\"cmd\":\"dial\",\"addr\":\"/ip4/$QOV_LAB_R1_WAN/tcp/4001/p2p/$A\"}" 20); then
  die "pub reached a through its router without a mapping: $r"
fi
fi

# Through the relay, then a direct connection by hole punching.
if [ "${QOV_LAB_NAT:-preserve}" = random ]; then punch_wait=15; else punch_wait=20; fi
t0=$(lab_ms)
r=$(js_call b "{\"cmd\":\"dial\",\"addr\":\"$LAB_RELAY/p2p-circuit/p2p/$A\"}" 30) || die "b could not reach a through the relay: $r"
[ "$(jfield "$r" .limited)" = true ] || die "the relayed connection is not limited: $r"
relayed=$(proc_wait b "\"remoteAddr\":\"$LAB_RELAY/p2p-circuit/p2p/$A\"" 5) || die "no relayed connection event at b"
t_relayed=$(jfield "$relayed" .t)
if direct=$(proc_wait b "\"remoteAddr\":\"/ip4/$QOV_LAB_R1_WAN/tcp/4002/p2p/$A\"" "$punch_wait"); then
  [ "${QOV_LAB_NAT:-preserve}" != random ] || die "hole punching crossed port-randomising routers: $direct"
  [ "$(jfield "$direct" .limited)" = false ] || die "the direct connection is limited: $direct"
  t_direct=$(jfield "$direct" .t)
  proc_wait a "\"remoteAddr\":\"/ip4/$QOV_LAB_R2_WAN/tcp/4002/p2p/$B\"" 5 >/dev/null ||
    die "a has no direct connection to b"
  r=$(js_call b "{\"cmd\":\"ping\",\"peer\":\"$A\"}" 10) || die "no ping over the direct connection: $r"
  conns=$(js_call b '{"cmd":"connections"}')
  jq -e --arg a "$A" '[.connections[] | select(.peer == $a)] | length == 1 and (.[0].limited | not)' <<<"$conns" >/dev/null ||
    die "b's connections to a are not just the direct one: $conns"
  echo "nat-lab js: relayed $((t_relayed - t0)) ms after the dial, direct $((t_direct - t_relayed)) ms after the relayed connection"
else
  [ "${QOV_LAB_NAT:-preserve}" = random ] || die "no direct connection within ${punch_wait}s of the relayed one"
  r=$(js_call b "{\"cmd\":\"ping\",\"peer\":\"$A\"}" 10) || die "the relayed connection did not survive the failed punch: $r"
  echo "nat-lab js: no hole punching across port-randomising routers, as expected; the relayed connection still works"
fi
