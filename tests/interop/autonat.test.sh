#!/usr/bin/env bash
# AutoNAT v2 against js-libp2p (@libp2p/autonat-v2) on loopback, in both roles. 127.0.0.0/8
# counts as public on both sides (ours: --autonat-public; js: lab/public-ranges.mjs), since js
# neither asks about nor dials addresses it takes for private.
#   js servers: three js nodes dial us back and we call ourselves public; an address nobody
#     listens on makes us private; an address on another IP (127.0.0.2) makes js ask for dial
#     data: paid, we are public; refused, no verdict.
#   our server: js's own listen address, unverified at first, is verified once our node has
#     dialled it back.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
with_timeout 180 "$@"
BUILD=$1
PEER="$BUILD/qov-testpeer"
[ -x "$PEER" ] || die "no $PEER"

js_autonat_start() {
  local name=$1
  shift
  _qov_ensure_node
  proc_start "$name" env QOV_PUBLIC_RANGES=127.0.0.0/8 "$QOV_JS_NODE" \
    --import "$QOV_INTEROP_DIR/lab/public-ranges.mjs" "$QOV_INTEROP_DIR/autonat.mjs" "$@"
}

ours_start() {
  local name=$1
  shift
  proc_start "$name" "$PEER" --services identify,autonat --autonat-public 127.0.0.0/8 \
    --autonat-interval-ms 200 "$@"
  proc_wait "$name" '"event":"ready"' 20 >/dev/null || die "$name did not start"
}

# Our node dials every js server; identify tells it they serve dial requests.
dial_servers() {
  local name=$1 j
  for j in js1 js2 js3; do
    proc_send "$name" "{\"cmd\":\"dial\",\"id\":\"$name-$j\",\"addr\":\"${JS_ADDR[$j]}\"}"
  done
  for j in js1 js2 js3; do
    proc_wait "$name" "\"id\":\"$name-$j\"" 20 >/dev/null || die "$name could not dial $j"
  done
}

for j in js1 js2 js3; do js_autonat_start "$j"; done
echo "started (${SECONDS}s)"
for j in js1 js2 js3; do
  ready=$(proc_wait "$j" '"event":"ready"' 30) || die "$j did not start"
  JS_ID[$j]=$(jfield "$ready" .peerId)
  JS_ADDR[$j]=$(jfield "$ready" '.addrs[0]')
done

# js's own addresses start unverified (the hook made loopback public to it).
r=$(js_call js1 '{"cmd":"addrs"}')
jq -e '[.addrs[] | select(.type == "transport")] | length > 0 and all(.verified == false)' \
  <<<"$r" >/dev/null || die "js1's addresses are not unverified at first: $r"

# 1. Our listen address, tested by three js servers: public.
ours_start pub
dial_servers pub
proc_wait pub '"reachability":"public"' 30 >/dev/null || die "js servers did not make us public"
echo "ok: js servers classify our listen address public (${SECONDS}s)"

# 2. Our server answered the js clients (they asked it about their own addresses meanwhile).
for j in js1 js2 js3; do
  js_poll "$j" '{"cmd":"addrs"}' \
    '[.addrs[] | select(.type == "transport")] | length > 0 and all(.verified == true)' 20 \
    >/dev/null || die "our server did not get $j's address verified"
done
echo "ok: our server dialled js clients back and js verified its addresses (${SECONDS}s)"

# 3. An address where nothing listens: private.
ours_start priv --autonat-candidate /ip4/127.0.0.1/tcp/1
dial_servers priv
proc_wait priv '"reachability":"private"' 30 >/dev/null || die "js servers did not make us private"
echo "ok: js servers classify an undialable address private (${SECONDS}s)"

# 4. Another IP than the one js sees us at: js asks for dial data first.
ours_start paid --listen /ip4/0.0.0.0/tcp/0 --autonat-candidate-ip 127.0.0.2
dial_servers paid
proc_wait paid '"reachability":"public"' 30 >/dev/null || die "paid dial data, still not public"
ours_start unpaid --listen /ip4/0.0.0.0/tcp/0 --autonat-candidate-ip 127.0.0.2 \
  --autonat-max-dial-data 1000
dial_servers unpaid
deadline=$((SECONDS + 30))
while :; do
  proc_send unpaid '{"cmd":"autonat-status","id":"st'$SECONDS$RANDOM'"}'
  st=$(proc_wait unpaid '"event":"autonat-status"' 10) || die "no autonat-status"
  [ "$(jfield "$st" .answers)" -ge 3 ] && break
  [ $SECONDS -lt $deadline ] || die "js servers did not answer: $st"
  sleep 0.2
done
[ "$(jfield "$st" .reachability)" = unknown ] || die "unpaid request got a verdict: $st"
echo "ok: js asks for dial data before dialing another IP (paid: public; refused: no verdict) (${SECONDS}s)"
