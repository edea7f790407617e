#!/usr/bin/env bash
# GossipSub against js-libp2p's @libp2p/gossipsub over loopback: a mixed mesh of three of our
# peers and three js peers on one topic (a ring q1-j1-q2-j2-q3-j3-q1, so messages cross both
# implementations on their way), plus a js floodsub-only peer on q2. Every peer publishes; every
# peer must receive every other peer's message exactly once, from its author. Then a js peer
# with no pubsub service writes messages by hand on a raw /meshsub/1.1.0 stream into q1: one
# whose signature is not its author's must be dropped and reach nobody, while one correctly
# signed by the writer itself reaches everybody.
#   bash tests/interop/pubsub.test.sh <build-dir>
set -euo pipefail
source "$(dirname "$0")/lib.sh"
with_timeout 600 "$@"

BUILD=${1:?build dir}
QOV_PEER="$BUILD/qov-testpeer"
[ -x "$QOV_PEER" ] || die "no $QOV_PEER"
TOPIC=interop

OURS=(q1 q2 q3)
THEIRS=(j1 j2 j3)
for n in "${OURS[@]}"; do qov_start "$n" --services identify,ping,gossipsub; done
for n in "${THEIRS[@]}"; do js_start "$n" --services identify,ping,gossipsub; done
js_start f1 --services identify,floodsub
js_start x --services identify
ALL=(q1 q2 q3 j1 j2 j3 f1)

for n in "${ALL[@]}"; do
  js_call "$n" "{\"cmd\":\"subscribe\",\"topic\":\"$TOPIC\"}" >/dev/null || die "$n could not subscribe"
done

# The ring, dialled from alternating sides, and the floodsub peer on q2.
dial() { js_call "$1" "{\"cmd\":\"dial\",\"addr\":\"${JS_ADDR[$2]}\"}" >/dev/null || die "dial $1->$2"; }
dial q1 j1
dial j1 q2
dial q2 j2
dial j2 q3
dial q3 j3
dial j3 q1
dial f1 q2

# Each peer sees its ring neighbours in the topic; gossipsub peers have a mesh.
declare -A NEIGH=([q1]="j1 j3" [j1]="q1 q2" [q2]="j1 j2 f1" [j2]="q2 q3" [q3]="j2 j3" [j3]="q3 q1" [f1]="q2")
for n in "${ALL[@]}"; do
  cond='true'
  for m in ${NEIGH[$n]}; do cond="$cond and (.subscribers | index(\"${JS_ID[$m]}\"))"; done
  [ "$n" = f1 ] || cond="$cond and (.mesh | length > 0)"
  r=$(js_poll "$n" "{\"cmd\":\"topic-peers\",\"topic\":\"$TOPIC\"}" "$cond" 30) || die "$n never saw its neighbours in the topic"
done

for n in "${ALL[@]}"; do
  js_call "$n" "{\"cmd\":\"publish\",\"topic\":\"$TOPIC\",\"data\":\"msg-$n\"}" >/dev/null || die "$n could not publish"
done

# Every peer gets every other peer's message, signed by its author.
for n in "${ALL[@]}"; do
  for m in "${ALL[@]}"; do
    [ "$n" = "$m" ] && continue
    line=$(js_wait "$n" "\"data\":\"msg-$m\"" 30) || die "$n never got the message of $m"
    [ "$(jfield "$line" .from)" = "${JS_ID[$m]}" ] || die "$n got msg-$m from $(jfield "$line" .from), not its author"
    [ "$(jfield "$line" .topic)" = "$TOPIC" ] || die "$n got msg-$m on $(jfield "$line" .topic)"
  done
done
sleep 3  # room for duplicates to arrive
for n in "${ALL[@]}"; do
  for m in "${ALL[@]}"; do
    want=1
    [ "$n" = "$m" ] && want=0
    got=$(grep -c -F "\"data\":\"msg-$m\"" "$QOV_INTEROP_TMP/$n.out" || true)
    [ "$got" = "$want" ] || die "$n received msg-$m $got times (want $want)"
  done
done
echo "mesh of 3 qov + 3 js gossipsub peers and 1 js floodsub peer: every message once at every peer"

# Raw injection into q1. Forged: claims j2 as author, signed with x's key.
r=$(js_call x "{\"cmd\":\"pubsub-inject\",\"addr\":\"${JS_ADDR[q1]}\",\"topic\":\"$TOPIC\",\"data\":\"forged\",\"author\":\"${JS_ID[j2]}\"}") \
  || die "inject forged: $r"
# Genuine: x as its own author; it must travel, which shows the raw path works.
r=$(js_call x "{\"cmd\":\"pubsub-inject\",\"addr\":\"${JS_ADDR[q1]}\",\"topic\":\"$TOPIC\",\"data\":\"genuine\"}") \
  || die "inject genuine: $r"
for n in "${ALL[@]}"; do
  line=$(js_wait "$n" '"data":"genuine"' 30) || die "$n never got the correctly signed injected message"
  [ "$(jfield "$line" .from)" = "${JS_ID[x]}" ] || die "$n got the injected message from $(jfield "$line" .from)"
done
sleep 3
for n in "${ALL[@]}"; do
  if grep -q -F '"data":"forged"' "$QOV_INTEROP_TMP/$n.out"; then die "$n received the forged message"; fi
done
r=$(js_call q1 '{"cmd":"pubsub-stats"}') || die "stats: $r"
jq -e '.invalid >= 1' <<<"$r" >/dev/null || die "q1 did not count the forged message as invalid: $r"
echo "forged message dropped by q1 and forwarded to nobody; correctly signed one delivered to all"

# The floodsub peer and our peers keep exchanging messages after all that.
js_call f1 "{\"cmd\":\"publish\",\"topic\":\"$TOPIC\",\"data\":\"again-f1\"}" >/dev/null || die "f1 publish"
js_call q3 "{\"cmd\":\"publish\",\"topic\":\"$TOPIC\",\"data\":\"again-q3\"}" >/dev/null || die "q3 publish"
js_wait q3 '"data":"again-f1"' 30 >/dev/null || die "q3 never got f1's second message"
js_wait f1 '"data":"again-q3"' 30 >/dev/null || die "f1 never got q3's second message"

echo "pubsub interop: ok"
