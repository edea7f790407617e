#!/usr/bin/env bash
# Throughput and latency over a relayed connection in the NAT laboratory, for make bench: a js
# relay (no data or time limit) on the internet, one peer behind each home router, the peer in
# home 2 reaching the one in home 1 through the relay; no hole punching, so the connection stays
# relayed. Prints one JSON line:
#   {"impl","upload_mbs","download_mbs","ping_p50_ms","ping_p99_ms","pings"}
#   relay_path.sh js [MiB]            js-libp2p peers (lab/node.mjs)
#   relay_path.sh qov BUILD [MiB]     our peers (BUILD/qov-testpeer --services ...,circuit; the
#                                     peer in home 1 reserves with relay-reserve)
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
source "$(dirname "$0")/lab.sh"
with_timeout 300 "$@"
lab_enter "$@"

impl=${1:?js or qov}
if [ "$impl" = qov ]; then
  BUILD=${2:?build dir}
  mib=${3:-16}
  QOV_PEER="$BUILD/qov-testpeer"
else
  mib=${2:-16}
fi
bytes=$((mib * 1024 * 1024))

lab_js_relay relay --relay-data-limit 0 --relay-duration-limit 0
if [ "$impl" = js ]; then
  lab_js_start a a --listen /ip4/0.0.0.0/tcp/4001 --listen "$LAB_RELAY/p2p-circuit" --circuit
  lab_js_start b b --listen /ip4/0.0.0.0/tcp/4001 --circuit
  lab_js_ready a
  lab_js_ready b
  js_poll a '{"cmd":"addrs"}' '.addrs | any(test("/p2p-circuit"))' 20 >/dev/null || die "a made no reservation"
else
  [ -x "$QOV_PEER" ] || die "no $QOV_PEER"
  proc_start a ip netns exec "$QOV_LAB_NS_A" "$QOV_PEER" --listen /ip4/0.0.0.0/tcp/4001 \
    --services identify,ping,perf,circuit
  proc_start b ip netns exec "$QOV_LAB_NS_B" "$QOV_PEER" --listen /ip4/0.0.0.0/tcp/4001 \
    --services identify,ping,perf,circuit
  for n in a b; do
    ready=$(proc_wait "$n" '"event":"ready"' 30) || die "qov peer $n did not start"
    JS_ID[$n]=$(jfield "$ready" .peerId)
  done
  r=$(js_call a "{\"cmd\":\"relay-reserve\",\"addr\":\"$LAB_RELAY\"}" 20) || die "a made no reservation: $r"
fi
A=${JS_ID[a]}
r=$(js_call b "{\"cmd\":\"dial\",\"addr\":\"$LAB_RELAY/p2p-circuit/p2p/$A\"}" 30) || die "b could not reach a through the relay: $r"
jq -e '.remoteAddr | contains("/p2p-circuit")' <<<"$r" >/dev/null || die "not a relayed connection: $r"

up=$(js_call b "{\"cmd\":\"perf\",\"peer\":\"$A\",\"upload\":$bytes,\"download\":0}" 200) || die "perf upload: $up"
down=$(js_call b "{\"cmd\":\"perf\",\"peer\":\"$A\",\"upload\":0,\"download\":$bytes}" 200) || die "perf download: $down"
rtts=()
for _ in $(seq 50); do
  p=$(js_call b "{\"cmd\":\"ping\",\"peer\":\"$A\"}" 10) || die "ping: $p"
  rtts+=("$(jfield "$p" .rtt)")
done
conns=$(js_call b '{"cmd":"connections"}')
jq -e --arg a "$A" 'all(.connections[] | select(.peer == $a); .remoteAddr | contains("/p2p-circuit"))' <<<"$conns" >/dev/null ||
  die "the connection to a stopped being relayed: $conns"
printf '%s\n' "${rtts[@]}" | sort -g | awk -v impl="$impl" -v b="$bytes" \
  -v up="$(jfield "$up" .ms)" -v down="$(jfield "$down" .ms)" '
  { r[NR] = $1 }
  END {
    p50 = r[int((NR + 1) / 2)]; p99 = r[int(NR * 0.99 + 0.999)]
    printf "{\"impl\":\"%s\",\"upload_mbs\":%.1f,\"download_mbs\":%.1f,\"ping_p50_ms\":%.1f,\"ping_p99_ms\":%.1f,\"pings\":%d}\n",
      impl, b / 1e6 / (up / 1000), b / 1e6 / (down / 1000), p50, p99, NR
  }'
