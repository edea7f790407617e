# make bench section "pubsub" (sourced by scripts/bench.sh): GossipSub, ours (qov-testpeer) beside
# js-libp2p's @libp2p/gossipsub (peer.mjs), each peer its own process, measured by the same
# commands on both (pubsub-bench-publish and pubsub-bench-stats; tests/interop/pubsub-bench.mjs):
# 256-byte messages stamped with their send time, latency = receive time - send time at the
# receiving application, all processes on this machine's clock.
#   two nodes: one publishes to the other, unpaced (one publish after the other, as fast as
#     publish returns) and paced; messages per second = messages received / (last receive - first
#     send).
#   mesh: PUBSUB_MESH_NODES peers (default 20) joined in a sparse connected graph (a ring plus two
#     chords from every peer, the same graph for both), four publishers at a fixed rate; delivery
#     ratio = distinct messages received over all peers / (messages published x (peers - 1)).
# For work on one side: PUBSUB_IMPLS="qov" and PUBSUB_PARTS="pair" or "mesh" (default both).
bench_pubsub() {
  local topic=bench
  local pair_count=${PUBSUB_PAIR_COUNT:-20000}
  local paced_count=${PUBSUB_PACED_COUNT:-3000}
  local nodes=${PUBSUB_MESH_NODES:-20}
  local mesh_per=${PUBSUB_MESH_MESSAGES:-500} mesh_rate=${PUBSUB_MESH_RATE:-100}
  local publishers=(0 5 10 15) impls=${PUBSUB_IMPLS:-qov js} parts=${PUBSUB_PARTS:-pair mesh}
  declare -A P=()
  out ""
  out "## GossipSub: 256-byte messages, each peer its own process"
  out ""
  out "load average before the section: $(cut -d' ' -f1-3 /proc/loadavg)"

  # pubsub_wait_stats NAME WANT SECS: the stats of NAME once it has WANT distinct messages, or once
  # nothing new has come for 5 s, or at the deadline.
  pubsub_wait_stats() {
    local name=$1 want=$2 secs=$3 r last=-1 still=0
    local deadline=$((SECONDS + secs))
    while :; do
      r=$(js_call "$name" '{"cmd":"pubsub-bench-stats"}') || die "$name stats: $r"
      local got
      got=$(jfield "$r" .distinct)
      [ "$got" -ge "$want" ] && break
      if [ "$got" = "$last" ]; then still=$((still + 1)); else still=0; fi
      [ "$still" -ge 10 ] && break
      [ "$SECONDS" -ge "$deadline" ] && break
      last=$got
      sleep 0.5
    done
  }

  # CPU time a process has used (user + system), in clock ticks.
  pubsub_cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

  # pubsub_pair_run IMPL COUNT RATE: publish from a to b; sets P[IMPL,RATE,{rate,p50,p99,got}].
  pubsub_pair_run() {
    local impl=$1 count=$2 rate=$3 a=ps_${1}_a b=ps_${1}_b r s
    local cpu_a cpu_b
    cpu_a=$(pubsub_cpu_ticks "${PROC_PID[$a]}")
    cpu_b=$(pubsub_cpu_ticks "${PROC_PID[$b]}")
    r=$(js_call "$a" "{\"cmd\":\"pubsub-bench-publish\",\"topic\":\"$topic\",\"count\":$count,\"rate\":$rate}" 600) \
      || die "$impl publish: $r"
    pubsub_wait_stats "$b" "$count" 120
    s=$(js_call "$b" '{"cmd":"pubsub-bench-stats","reset":true}') || die "$impl stats: $s"
    local first last got
    first=$(jfield "$r" .firstUs)
    last=$(jfield "$s" .lastUs)
    got=$(jfield "$s" .distinct)
    P[$impl,$rate,got]=$got
    P[$impl,$rate,cpu]=$(awk -v a="$(($(pubsub_cpu_ticks "${PROC_PID[$a]}") - cpu_a))" \
      -v b="$(($(pubsub_cpu_ticks "${PROC_PID[$b]}") - cpu_b))" -v hz="$(getconf CLK_TCK)" -v n="$count" \
      'BEGIN {printf "%.0f + %.0f", a / hz / n * 1e6, b / hz / n * 1e6}')
    P[$impl,$rate,rate]=$(awk -v n="$got" -v us="$((last - first))" 'BEGIN {printf "%.0f", (us > 0 ? n / (us / 1e6) : 0)}')
    P[$impl,$rate,p50]=$(awk -v u="$(jfield "$s" .p50Us)" 'BEGIN {printf "%.2f", u / 1000}')
    P[$impl,$rate,p99]=$(awk -v u="$(jfield "$s" .p99Us)" 'BEGIN {printf "%.2f", u / 1000}')
    [ "$got" = "$count" ] || P[$impl,$rate,p99]="${P[$impl,$rate,p99]} ($got of $count arrived)"
  }

  for impl in $impls; do
    [[ " $parts " == *" pair "* ]] || continue
    start_peer "$impl" "ps_${impl}_a" --services identify,gossipsub
    start_peer "$impl" "ps_${impl}_b" --services identify,gossipsub
    local a=ps_${impl}_a b=ps_${impl}_b
    js_call "$a" "{\"cmd\":\"subscribe\",\"topic\":\"$topic\"}" >/dev/null || die "subscribe"
    js_call "$b" "{\"cmd\":\"subscribe\",\"topic\":\"$topic\"}" >/dev/null || die "subscribe"
    js_call "$a" "{\"cmd\":\"dial\",\"addr\":\"${JS_ADDR[$b]}\"}" >/dev/null || die "dial"
    js_poll "$a" "{\"cmd\":\"topic-peers\",\"topic\":\"$topic\"}" '.mesh | length > 0' 30 >/dev/null \
      || die "$impl: no mesh between two peers"
    # Warm-up: connections, streams and caches in place before anything is timed.
    pubsub_pair_run "$impl" 200 1000
    pubsub_pair_run "$impl" "$pair_count" 0
    pubsub_pair_run "$impl" "$paced_count" 1000
    if [ "$impl" = qov ]; then pubsub_pair_run "$impl" $((paced_count * 5)) 5000; fi
    js_stop "$a"
    js_stop "$b"
  done

  # The graph: a ring plus two chords from every peer, from a fixed seed.
  local edges
  edges=$(awk -v n="$nodes" 'BEGIN {
    srand(7)
    for (i = 0; i < n; i++) { j = (i + 1) % n; e[i < j ? i " " j : j " " i] = 1 }
    for (i = 0; i < n; i++) for (c = 0; c < 2; c++) {
      for (t = 0; t < 100; t++) {
        j = int(rand() * n)
        k = i < j ? i " " j : j " " i
        if (j != i && !(k in e)) { e[k] = 1; break }
      }
    }
    for (k in e) print k
  }' | sort -n)
  declare -A DEG=()
  local x y
  while read -r x y; do
    DEG[$x]=$((${DEG[$x]:-0} + 1))
    DEG[$y]=$((${DEG[$y]:-0} + 1))
  done <<<"$edges"

  local total=$((${#publishers[@]} * mesh_per))
  for impl in $impls; do
    [[ " $parts " == *" mesh "* ]] || continue
    local i n r samples
    for ((i = 0; i < nodes; i++)); do
      start_peer "$impl" "pm_${impl}_$i" --services identify,gossipsub
      js_call "pm_${impl}_$i" "{\"cmd\":\"subscribe\",\"topic\":\"$topic\"}" >/dev/null || die "subscribe"
    done
    while read -r x y; do
      js_call "pm_${impl}_$x" "{\"cmd\":\"dial\",\"addr\":\"${JS_ADDR[pm_${impl}_$y]}\"}" >/dev/null \
        || die "$impl mesh: dial $x -> $y"
    done <<<"$edges"
    for ((i = 0; i < nodes; i++)); do
      js_poll "pm_${impl}_$i" "{\"cmd\":\"topic-peers\",\"topic\":\"$topic\"}" \
        "(.subscribers | length >= ${DEG[$i]}) and (.mesh | length > 0)" 60 >/dev/null \
        || die "$impl mesh: peer $i never saw its neighbours"
    done
    sleep 3  # a few heartbeats: the meshes settle
    local ticks0=0
    for ((i = 0; i < nodes; i++)); do ticks0=$((ticks0 + $(pubsub_cpu_ticks "${PROC_PID[pm_${impl}_$i]}"))); done
    for i in "${publishers[@]}"; do
      proc_send "pm_${impl}_$i" "{\"id\":\"mesh-pub-$i\",\"cmd\":\"pubsub-bench-publish\",\"topic\":\"$topic\",\"count\":$mesh_per,\"rate\":$mesh_rate}"
    done
    for i in "${publishers[@]}"; do
      r=$(proc_wait "pm_${impl}_$i" "\"id\":\"mesh-pub-$i\"" 600) || die "$impl mesh: publisher $i"
      [ "$(jfield "$r" .failed)" = 0 ] || die "$impl mesh: publisher $i failed: $r"
    done
    for ((i = 0; i < nodes; i++)); do
      n=$total
      [[ " ${publishers[*]} " == *" $i "* ]] && n=$((total - mesh_per))
      pubsub_wait_stats "pm_${impl}_$i" "$n" 60
    done
    local ticks1=0
    for ((i = 0; i < nodes; i++)); do ticks1=$((ticks1 + $(pubsub_cpu_ticks "${PROC_PID[pm_${impl}_$i]}"))); done
    # CPU of all peers from the start of publishing until every peer had all or stopped getting
    # more (heartbeats and the stats calls included), per message published.
    P[$impl,meshcpu]=$(awk -v t="$((ticks1 - ticks0))" -v hz="$(getconf CLK_TCK)" -v n="$total" \
      'BEGIN {printf "%.0f", t / hz / n * 1e6}')
    samples="$QOV_INTEROP_TMP/pubsub-mesh-$impl.json"
    : >"$samples"
    for ((i = 0; i < nodes; i++)); do
      js_call "pm_${impl}_$i" '{"cmd":"pubsub-bench-stats","samples":true}' >>"$samples" \
        || die "$impl mesh: stats of $i"
    done
    P[$impl,rss]=$(rss_kib "${PROC_PID[pm_${impl}_0]}")
    P[$impl,mesh]=$(jq -s -r --argjson want "$((total * (nodes - 1)))" '
      ([.[].distinct] | add) as $got
      | ([.[].samplesUs[]] | sort) as $s
      | def q(p): if ($s | length) == 0 then 0 else $s[([0, ([($s | length) - 1, ((p * ($s | length)) | ceil) - 1] | min)] | max)] end;
      "\($got) \($want) \(q(0.5)) \(q(0.99)) \([.[].duplicates] | add)"' "$samples")
    for ((i = 0; i < nodes; i++)); do js_stop "pm_${impl}_$i"; done
  done

  local got want p50 p99 dups
  declare -A M=()
  for impl in $impls; do
    [[ " $parts " == *" mesh "* ]] || continue
    read -r got want p50 p99 dups <<<"${P[$impl,mesh]}"
    M[$impl,ratio]=$(awk -v g="$got" -v w="$want" 'BEGIN {printf "%.2f %% (%d of %d)", 100 * g / w, g, w}')
    M[$impl,p50]=$(awk -v u="$p50" 'BEGIN {printf "%.2f", u / 1000}')
    M[$impl,p99]=$(awk -v u="$p99" 'BEGIN {printf "%.2f", u / 1000}')
  done
  out ""
  out "| figure | qovd | js-libp2p |"
  out "|---|---|---|"
  if [[ " $parts " == *" pair "* ]]; then
    out "| two nodes, unpaced: messages per second ($pair_count sent) | ${P[qov,0,rate]:-} | ${P[js,0,rate]:-} |"
    out "| two nodes, unpaced: CPU time per message, publisher + receiver (µs) | ${P[qov,0,cpu]:-} | ${P[js,0,cpu]:-} |"
    out "| two nodes, unpaced: latency p50 / p99 (ms) | ${P[qov,0,p50]:-} / ${P[qov,0,p99]:-} | ${P[js,0,p50]:-} / ${P[js,0,p99]:-} |"
    out "| two nodes, paced 1,000/s: latency p50 / p99 (ms) | ${P[qov,1000,p50]:-} / ${P[qov,1000,p99]:-} | ${P[js,1000,p50]:-} / ${P[js,1000,p99]:-} |"
    out "| two nodes, paced 5,000/s: latency p50 / p99 (ms) | ${P[qov,5000,p50]:-} / ${P[qov,5000,p99]:-} | not run (above its unpaced rate) |"
  fi
  if [[ " $parts " == *" mesh "* ]]; then
    out "| $nodes-node mesh, ${#publishers[@]} publishers x $mesh_per at $mesh_rate/s: delivery | ${M[qov,ratio]:-} | ${M[js,ratio]:-} |"
    out "| $nodes-node mesh: latency p50 / p99 (ms) | ${M[qov,p50]:-} / ${M[qov,p99]:-} | ${M[js,p50]:-} / ${M[js,p99]:-} |"
    out "| $nodes-node mesh: CPU time of all peers per message published (µs) | ${P[qov,meshcpu]:-} | ${P[js,meshcpu]:-} |"
    out "| $nodes-node mesh: resident memory of one peer (MiB) | $(mib "${P[qov,rss]:-0}") | $(mib "${P[js,rss]:-0}") |"
  fi
  out ""
  out "load average after the section: $(cut -d' ' -f1-3 /proc/loadavg)"
}
bench_pubsub
