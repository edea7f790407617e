# make bench, section "kad" (sourced by scripts/bench.sh): FindPeer in a 50-node Kademlia DHT on
# loopback, and memory per routing-table entry, ours beside js-libp2p's @libp2p/kad-dht.
# Both build the network the same way in one process each (ours: bench/kad_tool.cpp, 50 hosts on
# one thread; js: 50 libp2p nodes in one peer.mjs process, tests/interop/kad-bench.mjs): node i
# joins through 3 random earlier nodes and looks up its own ID, then every node bootstraps once
# more; then 200 FindPeer lookups, one at a time, of a random member from another random member,
# always over the network.
KAD_NODES=${KAD_NODES:-50}
KAD_LOOKUPS=${KAD_LOOKUPS:-200}
KAD_ENTRIES=${KAD_ENTRIES:-200}

bench_kad() {
  [ -x "$BUILD/qov-kad" ] || die "no $BUILD/qov-kad"
  local load0 line r m
  load0=$(cut -d' ' -f1 /proc/loadavg)
  declare -A K=()
  # Both networks hold ~2,500 sockets.
  ulimit -n 16384 2>/dev/null || true
  while IFS= read -r line; do
    case "$(jfield "$line" .event)" in
      kad-table-memory) K[qov,mem]=$line ;;
      kad-bench) K[qov,net]=$line ;;
    esac
  done < <("$BUILD/qov-kad" --nodes "$KAD_NODES" --lookups "$KAD_LOOKUPS" --entries "$KAD_ENTRIES" 2>/dev/null)
  [ -n "${K[qov,net]:-}" ] || die "qov-kad gave no figures"
  js_start kadjs --no-connection-monitor --services identify
  K[js,mem]=$(js_call kadjs "{\"cmd\":\"kad-table-memory\",\"entries\":$KAD_ENTRIES}" 120) || die "js kad-table-memory: ${K[js,mem]}"
  K[js,net]=$(js_call kadjs "{\"cmd\":\"kad-bench\",\"nodes\":$KAD_NODES,\"lookups\":$KAD_LOOKUPS}" 900) || die "js kad-bench: ${K[js,net]}"
  js_stop kadjs
  local load1
  load1=$(cut -d' ' -f1 /proc/loadavg)

  ms() { jq -r "$2 / 1000 | . * 10 | round / 10" <<<"$1"; }
  num() { jq -r "$2 | . * 10 | round / 10" <<<"$1"; }
  out ""
  out "## Kademlia DHT: FindPeer among $KAD_NODES servers on loopback (one process each side)"
  out ""
  out "| figure | qovd | js-libp2p |"
  out "|---|---|---|"
  row() {  # label, jq expression over the network figures
    out "| $1 | $(num "${K[qov,net]}" "$2") | $(num "${K[js,net]}" "$2") |"
  }
  out "| FindPeer latency, p50 (ms) | $(ms "${K[qov,net]}" .p50Us) | $(ms "${K[js,net]}" .p50Us) |"
  out "| FindPeer latency, p99 (ms) | $(ms "${K[qov,net]}" .p99Us) | $(ms "${K[js,net]}" .p99Us) |"
  row "hops, mean" .hopsMean
  row "hops, max" .hopsMax
  row "peers asked per lookup, mean" .askedMean
  row "peers asked per lookup, max" .askedMax
  out "| lookups that failed (of $KAD_LOOKUPS) | $(jfield "${K[qov,net]}" .failed) | $(jfield "${K[js,net]}" .failed) |"
  # A connection to the target that outlived its closing makes FindPeer answer from the host:
  # such lookups are left out of our figures.
  [ "$(jfield "${K[qov,net]}" .connected)" = 0 ] \
    || out "| lookups answered from the host, left out (of $KAD_LOOKUPS) | $(jfield "${K[qov,net]}" .connected) | - |"
  row "nodes whose join failed" .joinFailures
  row "routing-table size after joining, mean" .tableMean
  row "routing-table size after joining, min" .tableMin
  out "| resident memory per DHT node, built network (KiB) | $(num "${K[qov,net]}" .rssPerNodeKiB | xargs printf '%.0f') | $(num "${K[js,net]}" .rssPerNodeKiB | xargs printf '%.0f') |"
  out "| memory per routing-table entry, table alone, $KAD_ENTRIES entries (bytes) | $(num "${K[qov,mem]}" .bytesPerEntry) | $(num "${K[js,mem]}" .bytesPerEntry) |"
  out ""
  out "Hops: how many answers away from the asker's own routing table the peer that named the target"
  out "was learnt (1: a peer from the asker's table named it). Peers asked: requests the lookup had"
  out "sent when it ended. Memory: heap in use (ours: mallinfo2; js: heapUsed after a full GC) before"
  out "and after a bare table grows to $KAD_ENTRIES random peers, per entry; peer-store records not"
  out "included. Load average (1 min) $load0 before, $load1 after, on $(nproc) cores."
}
bench_kad
