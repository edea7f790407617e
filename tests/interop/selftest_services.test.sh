#!/usr/bin/env bash
# The pubsub, DHT and relay commands of peer.mjs against js-libp2p itself: gossipsub between two
# peers with a floodsub-only peer attached to one of them, a three-peer Kademlia DHT, and an echo
# through a circuit relay v2.
#   bash tests/interop/selftest_services.test.sh [build-dir]
set -euo pipefail
source "$(dirname "$0")/lib.sh"
with_timeout 300 "$@"

# g1 <- g2 (gossipsub), g1 <- fl (floodsub only: g1 falls back to /floodsub/1.0.0 for it)
js_start g1 --services gossipsub
js_start g2 --services gossipsub
js_start fl --services floodsub
js_call g2 "{\"cmd\":\"dial\",\"addr\":\"${JS_ADDR[g1]}\"}" >/dev/null || die "dial g2->g1"
js_call fl "{\"cmd\":\"dial\",\"addr\":\"${JS_ADDR[g1]}\"}" >/dev/null || die "dial fl->g1"
for p in g1 g2 fl; do js_call "$p" '{"cmd":"subscribe","topic":"qov-t"}' >/dev/null || die "subscribe $p"; done
js_poll g1 '{"cmd":"topic-peers","topic":"qov-t"}' \
  "(.subscribers | index(\"${JS_ID[g2]}\") and index(\"${JS_ID[fl]}\")) and (.mesh | index(\"${JS_ID[g2]}\"))" 30 \
  >/dev/null || die "g1 never saw both subscribers"
js_poll g2 '{"cmd":"topic-peers","topic":"qov-t"}' ".mesh | index(\"${JS_ID[g1]}\")" 30 >/dev/null \
  || die "g2 never put g1 in its mesh"

r=$(js_call g2 '{"cmd":"publish","topic":"qov-t","data":"from g2"}') || die "publish g2: $r"
for p in g1 fl; do
  r=$(js_wait "$p" '"event":"message"' 15) || die "$p got no message from g2"
  jq -e ".topic == \"qov-t\" and .data == \"from g2\" and .from == \"${JS_ID[g2]}\"" <<<"$r" >/dev/null \
    || die "$p got $r"
done
r=$(js_call fl '{"cmd":"publish","topic":"qov-t","dataHex":"00ff10"}') || die "publish fl: $r"
r=$(js_wait g2 '"event":"message"' 15) || die "g2 got nothing from fl through g1"
jq -e ".dataHex == \"00ff10\" and .from == \"${JS_ID[fl]}\"" <<<"$r" >/dev/null || die "g2 got $r"
# unsubscribed peers get nothing more: g2 leaves, fl publishes, g1 gets it, g2 does not
js_call g2 '{"cmd":"unsubscribe","topic":"qov-t"}' >/dev/null || die "unsubscribe"
js_poll g1 '{"cmd":"topic-peers","topic":"qov-t"}' "(.subscribers | index(\"${JS_ID[g2]}\")) == null" 30 \
  >/dev/null || die "g1 still lists g2"
js_call fl '{"cmd":"publish","topic":"qov-t","data":"after"}' >/dev/null || die "publish after"
js_wait g1 '"data":"after"' 15 >/dev/null || die "g1 missed the last message"
if js_wait g2 '"data":"after"' 2 >/dev/null 2>&1; then die "g2 got a message after unsubscribing"; fi
for p in g1 g2 fl; do js_stop "$p"; done

# k2 and k3 know only k1; records and provider records travel through it.
js_start k1 --services kad
js_start k2 --services kad
js_start k3 --services kad
js_call k2 "{\"cmd\":\"dial\",\"addr\":\"${JS_ADDR[k1]}\"}" >/dev/null || die "dial k2->k1"
js_call k3 "{\"cmd\":\"dial\",\"addr\":\"${JS_ADDR[k1]}\"}" >/dev/null || die "dial k3->k1"
js_poll k1 '{"cmd":"kad-routing-table"}' '.size == 2' 30 >/dev/null || die "k1's routing table never held k2 and k3"

r=$(js_call k2 '{"cmd":"kad-put","key":"/qov/selftest","value":"v1"}') || die "kad-put: $r"
r=$(js_call k3 '{"cmd":"kad-get","key":"/qov/selftest"}') || die "kad-get: $r"
[ "$(jfield "$r" .value)" = v1 ] || die "kad-get: $r"
if r=$(js_call k3 '{"cmd":"kad-get","key":"/qov/absent"}' 60); then die "kad-get of an absent key: $r"; fi

r=$(js_call k3 "{\"cmd\":\"kad-find-peer\",\"peer\":\"${JS_ID[k2]}\"}") || die "kad-find-peer: $r"
jq -e ".addrs | index(\"${JS_ADDR[k2]%/p2p/*}\")" <<<"$r" >/dev/null || die "kad-find-peer: $r"

cid=bafkreigh2akiscaildcqabsyg3dfr6chu3fgpregiymsck7e7aqa4s52zy
js_call k2 "{\"cmd\":\"kad-provide\",\"cid\":\"$cid\"}" >/dev/null || die "kad-provide"
r=$(js_call k3 "{\"cmd\":\"kad-find-providers\",\"cid\":\"$cid\"}") || die "kad-find-providers: $r"
jq -e ".providers | map(.peer) | index(\"${JS_ID[k2]}\")" <<<"$r" >/dev/null || die "providers: $r"
for p in k1 k2 k3; do js_stop "$p"; done
# rb reserves a slot on relay rl; ra reaches rb only through rl.
js_start rl --services relay
js_start rb --services circuit,echo --listen /ip4/127.0.0.1/tcp/0 --listen "${JS_ADDR[rl]}/p2p-circuit"
js_wait rb "${JS_ADDR[rl]}/p2p-circuit/p2p/${JS_ID[rb]}" 30 >/dev/null || die "rb never got a reservation"
js_start ra --services circuit,echo
circuit="${JS_ADDR[rl]}/p2p-circuit/p2p/${JS_ID[rb]}"
r=$(js_call ra "{\"cmd\":\"dial\",\"addr\":\"$circuit\"}") || die "dial through relay: $r"
jq -e ".limited == true and .peer == \"${JS_ID[rb]}\" and .remoteAddr == \"$circuit\"" <<<"$r" >/dev/null \
  || die "relayed connection: $r"
r=$(js_call ra "{\"cmd\":\"echo\",\"peer\":\"${JS_ID[rb]}\",\"bytes\":20000}") || die "relayed echo: $r"
[ "$(jfield "$r" .ok)" = true ] || die "relayed echo: $r"
for p in rl rb ra; do js_stop "$p"; done
echo "selftest_services: ok"
