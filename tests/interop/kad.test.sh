#!/usr/bin/env bash
# Our Kademlia DHT against js-libp2p's @libp2p/kad-dht over loopback, both directions, on the
# local-network protocol (/ipfs/lan/kad/1.0.0) and on the wide-area one (/ipfs/kad/1.0.0, with
# loopback addresses taken as public on our side; the js peer keeps every address):
#   1. our server alone between two js clients: it answers their FIND_NODE, PUT_VALUE and
#      GET_VALUE ("pk" and "ipns" records), ADD_PROVIDER and GET_PROVIDERS, and refuses a "/qov/"
#      record and a forged IPNS record;
#   2. a js server alone between two of our clients: the same the other way round, and a "/qov/"
#      put refused by our client itself and by the js server;
#   3. a network of three js and three qov servers with a client of each kind: each finds peers
#      of the other kind and reads the records the other kind wrote.
#   bash tests/interop/kad.test.sh <build-dir>
set -euo pipefail
source "$(dirname "$0")/lib.sh"
with_timeout 840 "$@"

BUILD=${1:?build dir}
QOV_PEER="$BUILD/qov-testpeer"
[ -x "$QOV_PEER" ] || die "no $QOV_PEER"

kqov_start() { qov_start "$1" --services identify,ping,kad "${@:2}"; }
kjs_start() { js_start "$@" --services identify,ping,kad; }

dial() {  # FROM TO: connect and wait until identify has told FROM what TO speaks
  local r
  r=$(js_call "$1" "{\"cmd\":\"dial\",\"addr\":\"${JS_ADDR[$2]}\"}") || die "dial $1->$2: $r"
  js_wait "$1" "\"event\":\"identify\",\"peer\":\"${JS_ID[$2]}\"" 30 >/dev/null || die "$1 got no identify from $2"
}

call() {  # NAME JSON [SECS]: the answer, or die
  local r
  r=$(js_call "$1" "$2" "${3:-90}") || die "$1 $2: $r"
  printf '%s' "$r"
}

fails() {  # NAME JSON: the command must answer an error; prints its message
  local r
  if r=$(js_call "$1" "$2" 90); then die "$1 $2 should have failed: $r"; fi
  jfield "$r" .message
}

stop_all() {
  local n
  for n in "$@"; do js_stop "$n" >/dev/null 2>&1 || true; done
}

# Records made by our test peer, from fixed keys.
records() {  # NAME: sets PK_KEY PK_VAL IPNS_KEY IPNS_VAL BAD_IPNS_VAL (hex)
  local r
  r=$(call "$1" '{"cmd":"kad-make-record","kind":"pk","seedHex":"0101010101010101010101010101010101010101010101010101010101010101"}')
  PK_KEY=$(jfield "$r" .keyHex) PK_VAL=$(jfield "$r" .valueHex)
  r=$(call "$1" '{"cmd":"kad-make-record","kind":"ipns","seedHex":"0202020202020202020202020202020202020202020202020202020202020202","value":"/ipfs/bafkqaaa","sequence":7}')
  IPNS_KEY=$(jfield "$r" .keyHex) IPNS_VAL=$(jfield "$r" .valueHex)
  # The same record signed by another key.
  r=$(call "$1" '{"cmd":"kad-make-record","kind":"ipns","seedHex":"0303030303030303030303030303030303030303030303030303030303030303","value":"/ipfs/bafkqaaa","sequence":7}')
  BAD_IPNS_VAL=$(jfield "$r" .valueHex)
}

CID=bafkreigh2akiscaildcqabsyg3dfr6chu3fgpregiymsck7e7aqa4s52zy
CID2=bafkreie5cvv4h45feuvbkfnrc3vdr7jnmvtjfogeaymnrfzmhpiawn3cmi
QOV_KEY_HEX=$(printf '/qov/peer/x' | od -An -tx1 | tr -d ' \n')

# 1. Our server between two js clients.
direct_qov_server() {  # PROTOCOL
  local proto=$1 r
  kqov_start qs --kad-protocol "$proto"
  kjs_start ja --kad-protocol "$proto" --kad-client --kad-accept ipns,qov
  kjs_start jb --kad-protocol "$proto" --kad-client --kad-accept ipns,qov
  records qs
  dial ja qs
  dial jb qs
  call ja "{\"cmd\":\"kad-put\",\"keyHex\":\"$PK_KEY\",\"valueHex\":\"$PK_VAL\"}" >/dev/null
  r=$(call jb "{\"cmd\":\"kad-get\",\"keyHex\":\"$PK_KEY\"}")
  [ "$(jfield "$r" .valueHex)" = "$PK_VAL" ] && [ "$(jfield "$r" .from)" = "${JS_ID[qs]}" ] \
    || die "[$proto] js got the pk record back as: $r"
  call ja "{\"cmd\":\"kad-put\",\"keyHex\":\"$IPNS_KEY\",\"valueHex\":\"$IPNS_VAL\"}" >/dev/null
  r=$(call jb "{\"cmd\":\"kad-get\",\"keyHex\":\"$IPNS_KEY\"}")
  [ "$(jfield "$r" .valueHex)" = "$IPNS_VAL" ] || die "[$proto] js got the ipns record back as: $r"
  r=$(call jb "{\"cmd\":\"kad-find-peer\",\"peer\":\"${JS_ID[ja]}\"}")
  jq -e --arg a "${JS_ADDR[ja]%/p2p/*}" '.addrs | index($a)' <<<"$r" >/dev/null \
    || die "[$proto] js found js through us as: $r (want ${JS_ADDR[ja]%/p2p/*})"
  call ja "{\"cmd\":\"kad-provide\",\"cid\":\"$CID\"}" >/dev/null
  r=$(call jb "{\"cmd\":\"kad-find-providers\",\"cid\":\"$CID\"}")
  jq -e --arg p "${JS_ID[ja]}" '[.providers[].peer] | index($p)' <<<"$r" >/dev/null \
    || die "[$proto] js found the providers through us as: $r"
  # A forged IPNS record and a /qov/ record: the js client takes them, our server does not.
  local forged_key
  r=$(call qs '{"cmd":"kad-make-record","kind":"ipns","seedHex":"0404040404040404040404040404040404040404040404040404040404040404","sequence":1}')
  forged_key=$(jfield "$r" .keyHex)
  call ja "{\"cmd\":\"kad-put\",\"keyHex\":\"$forged_key\",\"valueHex\":\"$BAD_IPNS_VAL\"}" >/dev/null
  fails jb "{\"cmd\":\"kad-get\",\"keyHex\":\"$forged_key\"}" >/dev/null
  call ja "{\"cmd\":\"kad-put\",\"keyHex\":\"$QOV_KEY_HEX\",\"value\":\"{}\"}" >/dev/null
  fails jb "{\"cmd\":\"kad-get\",\"keyHex\":\"$QOV_KEY_HEX\"}" >/dev/null
  stop_all qs ja jb
  echo "[$proto] our server answers js clients: ok"
}

# 2. A js server between two of our clients.
direct_js_server() {  # PROTOCOL
  local proto=$1 r msg
  kjs_start js --kad-protocol "$proto" --kad-accept ipns
  kjs_start jq --kad-protocol "$proto" --kad-client --kad-accept qov
  kjs_start jr --kad-protocol "$proto" --kad-client --kad-accept qov
  kqov_start qa --kad-protocol "$proto" --kad-client
  kqov_start qb --kad-protocol "$proto" --kad-client
  records qa
  dial qa js
  dial qb js
  dial jq js
  dial jr js
  call qa "{\"cmd\":\"kad-put\",\"keyHex\":\"$PK_KEY\",\"valueHex\":\"$PK_VAL\"}" >/dev/null
  r=$(call qb "{\"cmd\":\"kad-get\",\"keyHex\":\"$PK_KEY\"}")
  [ "$(jfield "$r" .valueHex)" = "$PK_VAL" ] || die "[$proto] we got the pk record back as: $r"
  call qa "{\"cmd\":\"kad-put\",\"keyHex\":\"$IPNS_KEY\",\"valueHex\":\"$IPNS_VAL\"}" >/dev/null
  r=$(call qb "{\"cmd\":\"kad-get\",\"keyHex\":\"$IPNS_KEY\"}")
  [ "$(jfield "$r" .valueHex)" = "$IPNS_VAL" ] || die "[$proto] we got the ipns record back as: $r"
  r=$(call qb "{\"cmd\":\"kad-find-peer\",\"peer\":\"${JS_ID[qa]}\"}")
  jq -e --arg a "${JS_ADDR[qa]%/p2p/*}" '.addrs | index($a)' <<<"$r" >/dev/null \
    || die "[$proto] we found our peer through js as: $r"
  call qa "{\"cmd\":\"kad-provide\",\"cid\":\"$CID2\"}" >/dev/null
  r=$(call qb "{\"cmd\":\"kad-find-providers\",\"cid\":\"$CID2\"}")
  jq -e --arg p "${JS_ID[qa]}" '[.providers[].peer] | index($p)' <<<"$r" >/dev/null \
    || die "[$proto] we found the providers through js as: $r"
  # /qov/: our client refuses to put it; the js server refuses it from a js client that takes it.
  msg=$(fails qa "{\"cmd\":\"kad-put\",\"keyHex\":\"$QOV_KEY_HEX\",\"value\":\"{}\"}")
  [[ "$msg" == *'no validator for namespace "qov"'* ]] || die "[$proto] our refusal said: $msg"
  call jq "{\"cmd\":\"kad-put\",\"keyHex\":\"$QOV_KEY_HEX\",\"value\":\"{}\"}" >/dev/null
  fails qb "{\"cmd\":\"kad-get\",\"keyHex\":\"$QOV_KEY_HEX\"}" >/dev/null
  fails jr "{\"cmd\":\"kad-get\",\"keyHex\":\"$QOV_KEY_HEX\"}" >/dev/null
  stop_all js jq jr qa qb
  echo "[$proto] a js server answers our clients: ok"
}

# 3. Three servers of each kind and a client of each kind.
network() {  # PROTOCOL
  local proto=$1 r i
  for i in 1 2 3; do
    kjs_start "j$i" --kad-protocol "$proto" --kad-accept ipns
    kqov_start "q$i" --kad-protocol "$proto"
  done
  kjs_start jc --kad-protocol "$proto" --kad-client --kad-accept ipns
  kqov_start qc --kad-protocol "$proto" --kad-client
  records q1
  # Everyone knows j1; server i also knows its counterpart; each client knows one server of
  # the other kind only.
  for i in 2 3; do dial "j$i" j1; done
  for i in 1 2 3; do
    dial "q$i" j1
    [ "$i" = 1 ] || dial "q$i" "j$i"
  done
  dial jc q1
  dial qc j2
  for i in 1 2 3; do call "q$i" '{"cmd":"kad-bootstrap"}' >/dev/null; done
  r=$(call qc '{"cmd":"kad-bootstrap"}')
  jq -e '.size >= 4' <<<"$r" >/dev/null || die "[$proto] our client's table after bootstrap: $r"

  for i in 1 2 3; do
    r=$(call qc "{\"cmd\":\"kad-find-peer\",\"peer\":\"${JS_ID[j$i]}\"}")
    jq -e --arg a "${JS_ADDR[j$i]%/p2p/*}" '.addrs | index($a)' <<<"$r" >/dev/null \
      || die "[$proto] we found j$i as: $r"
    r=$(call jc "{\"cmd\":\"kad-find-peer\",\"peer\":\"${JS_ID[q$i]}\"}")
    jq -e --arg a "${JS_ADDR[q$i]%/p2p/*}" '.addrs | index($a)' <<<"$r" >/dev/null \
      || die "[$proto] js found q$i as: $r"
  done
  call jc "{\"cmd\":\"kad-put\",\"keyHex\":\"$PK_KEY\",\"valueHex\":\"$PK_VAL\"}" >/dev/null
  r=$(call qc "{\"cmd\":\"kad-get\",\"keyHex\":\"$PK_KEY\"}")
  [ "$(jfield "$r" .valueHex)" = "$PK_VAL" ] || die "[$proto] we read js's pk record as: $r"
  call qc "{\"cmd\":\"kad-put\",\"keyHex\":\"$IPNS_KEY\",\"valueHex\":\"$IPNS_VAL\"}" >/dev/null
  r=$(call jc "{\"cmd\":\"kad-get\",\"keyHex\":\"$IPNS_KEY\"}")
  [ "$(jfield "$r" .valueHex)" = "$IPNS_VAL" ] || die "[$proto] js read our ipns record as: $r"
  r=$(call q3 '{"cmd":"kad-routing-table"}')
  jq -e '.size >= 4' <<<"$r" >/dev/null || die "[$proto] q3's table: $r"
  stop_all j1 j2 j3 q1 q2 q3 jc qc
  echo "[$proto] mixed network of six servers: ok"
}

for proto in /ipfs/lan/kad/1.0.0 /ipfs/kad/1.0.0; do
  direct_qov_server "$proto"
  direct_js_server "$proto"
  network "$proto"
  # The next round reuses the names: their stopped processes' fifos go.
  for n in qs ja jb js jq jr qa qb j1 j2 j3 q1 q2 q3 jc qc; do rm -f "$QOV_INTEROP_TMP/$n.in"; done
done
echo "kad interop: ok"
