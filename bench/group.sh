# make bench section "group" (sourced by scripts/bench.sh): group messages between two members.
# Ours: qov-group-bench, two nodes wired as qovd wires them in one process, every message a
# signed envelope with a 256-byte text published on the group topic and checked by the receiving
# member (signature, author); latency = receive time in the member's message callback - send
# time before SendMessage. js-libp2p: two @libp2p/gossipsub peers (peer.mjs) publishing messages
# of the same size as our envelopes (pubsub-bench-publish), unsigned at the application level.
# Messages per second = messages received / (last receive - first send).
# Unpaced, the sender outruns the receiver and messages queue in the connection's buffers, so
# that row's latency is the queue's; the paced rows show the latency below saturation.
#   GROUP_COUNT (default 20000) unpaced, GROUP_PACED_COUNT (default 3000) at each paced rate,
#   GROUP_SUSTAINED_COUNT (default 150000) unpaced in a run of its own.
bench_group() {
  local count=${GROUP_COUNT:-20000} paced=${GROUP_PACED_COUNT:-3000} topic=group-bench
  local sustained=${GROUP_SUSTAINED_COUNT:-150000}
  local line rate bytes=0
  declare -A G=()
  out ""
  out "## Group messages: signed envelopes with 256-byte texts, two members"
  out ""
  out "load average before the section: $(cut -d' ' -f1-3 /proc/loadavg)"
  while IFS= read -r line; do
    rate=$(jfield "$line" .rate)
    bytes=$(jfield "$line" .envelopeBytes)
    G[qov,$rate,rate]=$(jfield "$line" .perSecond | xargs printf '%.0f')
    G[qov,$rate,lat]="$(jfield "$line" .p50Ms | xargs printf '%.2f') / $(jfield "$line" .p99Ms | xargs printf '%.2f')"
    [ "$(jfield "$line" .received)" = "$(jfield "$line" .count)" ] ||
      G[qov,$rate,lat]="${G[qov,$rate,lat]} ($(jfield "$line" .received) of $(jfield "$line" .count) arrived)"
  done < <("$BUILD/qov-group-bench" pair --count "$count" --paced-count "$paced" --rates 0,1000,5000,10000 2>/dev/null)
  [ "$bytes" -gt 0 ] || die "qov-group-bench printed nothing"
  # Sustained: long enough for the 5-second message history and the other caches to reuse the
  # memory they free, measured over its second half.
  line=$("$BUILD/qov-group-bench" pair --count "$sustained" --paced-count 1 --rates 0 2>/dev/null | tail -1)
  G[qov,sustained,rate]=$(jfield "$line" .secondHalfPerSecond | xargs printf '%.0f')
  [ "$(jfield "$line" .received)" = "$sustained" ] ||
    G[qov,sustained,rate]="${G[qov,sustained,rate]} ($(jfield "$line" .received) of $sustained arrived)"

  # group_js_wait NAME WANT: until NAME has WANT distinct bench messages or nothing new for 5 s.
  group_js_wait() {
    local r got last=-1 still=0
    while :; do
      r=$(js_call "$1" '{"cmd":"pubsub-bench-stats"}') || die "$1 stats: $r"
      got=$(jfield "$r" .distinct)
      [ "$got" -ge "$2" ] && break
      if [ "$got" = "$last" ]; then still=$((still + 1)); else still=0; fi
      [ "$still" -ge 10 ] && break
      last=$got
      sleep 0.5
    done
  }
  js_start grp_js_a --no-connection-monitor --services identify,gossipsub
  js_start grp_js_b --no-connection-monitor --services identify,gossipsub
  js_call grp_js_a "{\"cmd\":\"subscribe\",\"topic\":\"$topic\"}" >/dev/null || die "subscribe"
  js_call grp_js_b "{\"cmd\":\"subscribe\",\"topic\":\"$topic\"}" >/dev/null || die "subscribe"
  js_call grp_js_a "{\"cmd\":\"dial\",\"addr\":\"${JS_ADDR[grp_js_b]}\"}" >/dev/null || die "dial"
  js_poll grp_js_a "{\"cmd\":\"topic-peers\",\"topic\":\"$topic\"}" '.mesh | length > 0' 30 >/dev/null ||
    die "js: no mesh between two peers"
  local k r s first last got
  for rate in warm 0 1000; do
    k=$paced
    [ "$rate" = 0 ] && k=$count
    [ "$rate" = warm ] && k=200
    r=$(js_call grp_js_a "{\"cmd\":\"pubsub-bench-publish\",\"topic\":\"$topic\",\"count\":$k,\"size\":$bytes,\"rate\":${rate/warm/1000}}" 600) ||
      die "js publish: $r"
    group_js_wait grp_js_b "$k"
    s=$(js_call grp_js_b '{"cmd":"pubsub-bench-stats","reset":true}') || die "js stats: $s"
    [ "$rate" = warm ] && continue
    first=$(jfield "$r" .firstUs)
    last=$(jfield "$s" .lastUs)
    got=$(jfield "$s" .distinct)
    G[js,$rate,rate]=$(awk -v n="$got" -v us="$((last - first))" 'BEGIN {printf "%.0f", (us > 0 ? n / (us / 1e6) : 0)}')
    G[js,$rate,lat]="$(awk -v u="$(jfield "$s" .p50Us)" 'BEGIN {printf "%.2f", u / 1000}') / $(awk -v u="$(jfield "$s" .p99Us)" 'BEGIN {printf "%.2f", u / 1000}')"
    [ "$got" = "$k" ] || G[js,$rate,lat]="${G[js,$rate,lat]} ($got of $k arrived)"
  done
  js_stop grp_js_a
  js_stop grp_js_b

  out ""
  out "| figure | qovd (group manager) | js-libp2p gossipsub, same bytes ($bytes per message) |"
  out "|---|---|---|"
  out "| unpaced: messages per second ($count sent) | ${G[qov,0,rate]:-failed} | ${G[js,0,rate]:-failed} |"
  local js_secs
  js_secs=$(awk -v n="$count" -v r="${G[js,0,rate]:-0}" 'BEGIN {printf "%.1f", (r > 0 ? n / r : 0)}')
  out "| sustained: messages per second, second half of $sustained unpaced | ${G[qov,sustained,rate]:-failed} | not run (its unpaced $count took $js_secs s) |"
  out "| unpaced: latency p50 / p99 (ms) | ${G[qov,0,lat]:-} | ${G[js,0,lat]:-} |"
  out "| paced 1,000/s: latency p50 / p99 (ms) | ${G[qov,1000,lat]:-} | ${G[js,1000,lat]:-} |"
  out "| paced 5,000/s: latency p50 / p99 (ms) | ${G[qov,5000,lat]:-} | not run (above its unpaced rate) |"
  out "| paced 10,000/s: latency p50 / p99 (ms) | ${G[qov,10000,lat]:-} | not run (above its unpaced rate) |"
  out ""
  out "load average after the section: $(cut -d' ' -f1-3 /proc/loadavg)"
}
bench_group
