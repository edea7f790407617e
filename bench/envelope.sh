# make bench section "envelope" (sourced by scripts/bench.sh): direct envelopes per second, each
# on a new "/qov/1.0.0" stream and acknowledged on a new stream back, 1, 16 and 64 in flight.
# Ours: two nodes wired as qovd wires them, in one process (own network thread each, two
# verification workers), every envelope signed and verified. js-libp2p: two peer.mjs peers doing
# the same one-frame-per-new-stream exchange, unsigned (tests/interop/envelope.mjs).
bench_envelope() {
  out ""
  out "## Direct envelopes: one frame per new stream, acknowledgement on a new stream"
  out ""
  local line k r n
  declare -A E=()
  while IFS= read -r line; do
    k=$(jfield "$line" .inflight)
    E[qov,$k]=$(jfield "$line" .rate | xargs printf '%.0f')
  done < <("$BUILD/qov-envelope-bench" pair --seconds 3 --inflight 1,16,64 2>/dev/null)
  js_start envjs_a --no-connection-monitor --services identify,qov
  js_start envjs_b --no-connection-monitor --services identify,qov
  for k in 1 16 64; do
    n=$((k == 1 ? 1500 : 5000))
    r=$(js_call envjs_a "{\"cmd\":\"envelope-bench\",\"addr\":\"${JS_ADDR[envjs_b]}\",\"count\":$n,\"inflight\":$k,\"sign\":false}" 600) \
      || die "js envelope-bench: $r"
    E[js,$k]=$(jfield "$r" .rate | xargs printf '%.0f')
    [ "$(jfield "$r" .failed)" = 0 ] || E[js,$k]="${E[js,$k]} ($(jfield "$r" .failed) failed)"
  done
  js_stop envjs_a
  js_stop envjs_b
  out "| in flight | qovd, signed and verified (envelopes/s) | js-libp2p, unsigned (envelopes/s) |"
  out "|---|---|---|"
  for k in 1 16 64; do out "| $k | ${E[qov,$k]:-failed} | ${E[js,$k]} |"; done
}
bench_envelope
