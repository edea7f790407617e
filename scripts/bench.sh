#!/usr/bin/env bash
# make bench: our host against js-libp2p on the same machine, in one run, on loopback inside a
# loopback-only network namespace. Every figure is measured the same way for both: the same
# line-protocol commands (tests/interop/peer.mjs and build/qov-testpeer), the same sizes where
# time allows. Results go to standard output and <build>/bench-results.md.
#   scripts/bench.sh <build-dir> [section...]   sections: host, daemon, mailbox, envelope, kad, pubsub, group, api, task, flood, natlab (default all)
set -euo pipefail
BUILD=$(cd "${1:?build dir}" && pwd)
shift || true
ROOT=$(cd "$(dirname "$0")/.." && pwd)
if [ "${QOV_IN_NETNS:-}" != 1 ]; then
  exec "$ROOT/scripts/run-isolated.sh" bash "$0" "$BUILD" "$@"
fi
source "$ROOT/tests/interop/lib.sh"
QOV_PEER="$BUILD/qov-testpeer"
RESULTS="$BUILD/bench-results.md"
: >"$RESULTS"
out() { printf '%s\n' "$*" | tee -a "$RESULTS"; }

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
mib() { awk -v k="$1" 'BEGIN {printf "%.1f", k / 1024}'; }
rate() { awk -v b="$1" -v ms="$2" 'BEGIN {printf "%.0f", b / 1e6 / (ms / 1000)}'; }  # MB/s

# start_peer IMPL NAME FLAGS...
start_peer() {
  local impl=$1 name=$2
  shift 2
  if [ "$impl" = js ]; then
    js_start "$name" --no-connection-monitor "$@"
  else
    qov_start "$name" "$@"
  fi
}

# parallel_dials IMPL SERVER COUNT SECURITY: set-ups per second from four client processes
# dialling the server at once, COUNT each, into R[IMPL,dials4]; the rate is all the set-ups over
# the slowest client's time.
parallel_dials() {
  local impl=$1 s=$2 count=$3 security=$4 i r ms max=0
  local cmd="\"cmd\":\"dial-bench\",\"addr\":\"${JS_ADDR[$s]}\",\"count\":$count"
  for i in 1 2 3 4; do start_peer "$impl" "${s}_dialer$i" --security "$security" --services identify; done
  sleep 1
  for i in 1 2 3 4; do proc_send "${s}_dialer$i" "{\"id\":\"pd$i\",$cmd}"; done
  for i in 1 2 3 4; do
    r=$(proc_wait "${s}_dialer$i" "\"id\":\"pd$i\"" 600) || die "dial-bench: $r"
    ms=$(jfield "$r" .ms)
    max=$(awk -v a="$ms" -v b="$max" 'BEGIN {print (a > b) ? a : b}')
  done
  for i in 1 2 3 4; do proc_stop "${s}_dialer$i" 5; done
  R[$impl,dials4]=$(awk -v n="$((4 * count))" -v m="$max" 'BEGIN {printf "%.0f", n / (m / 1000)}')
}

bench_host() {
  local security=$1
  out ""
  out "## Host: $security + yamux over TCP loopback, one stream"
  out ""
  out "| figure | qovd | js-libp2p |"
  out "|---|---|---|"
  declare -A R=()
  for impl in qov js; do
    local big=$((1024 * 1024 * 1024)) dials=2000 pings=5000
    if [ "$impl" = js ]; then big=$((256 * 1024 * 1024)); dials=200; pings=2000; fi
    start_peer "$impl" "${impl}s_$security" --security "$security" --services identify,ping,echo,perf
    start_peer "$impl" "${impl}c_$security" --security "$security" --services identify,ping,echo,perf
    local s=${impl}s_$security c=${impl}c_$security r
    sleep 1
    R[$impl,idle]=$(rss_kib "${PROC_PID[$s]}")
    js_call "$c" "{\"cmd\":\"dial\",\"addr\":\"${JS_ADDR[$s]}\"}" >/dev/null || die "dial"
    r=$(js_call "$c" "{\"cmd\":\"perf\",\"peer\":\"${JS_ID[$s]}\",\"upload\":$big,\"download\":0}" 600) || die "perf up: $r"
    R[$impl,up]=$(rate "$big" "$(jfield "$r" .ms)")
    r=$(js_call "$c" "{\"cmd\":\"perf\",\"peer\":\"${JS_ID[$s]}\",\"upload\":0,\"download\":$big}" 600) || die "perf down: $r"
    R[$impl,down]=$(rate "$big" "$(jfield "$r" .ms)")
    r=$(js_call "$c" "{\"cmd\":\"ping-many\",\"peer\":\"${JS_ID[$s]}\",\"count\":$pings}" 600) || die "ping: $r"
    R[$impl,p50]=$(jfield "$r" .medianUs | xargs printf '%.0f')
    R[$impl,p99]=$(jfield "$r" .p99Us | xargs printf '%.0f')
    r=$(js_call "$c" "{\"cmd\":\"dial-bench\",\"addr\":\"${JS_ADDR[$s]}\",\"count\":$dials}" 600) || die "dial-bench: $r"
    R[$impl,dials]=$(jfield "$r" .perSecond | xargs printf '%.0f')
    js_call "$c" "{\"cmd\":\"hangup\",\"peer\":\"${JS_ID[$s]}\"}" >/dev/null || true
    parallel_dials "$impl" "$s" "$((dials / 2))" "$security"
    proc_stop "$c" 5
    proc_stop "$s" 2
    # 100 connections from 100 identities held by one process of ours, to a fresh server: one
    # that has just moved a gigabyte keeps a grown heap, which hides what connections add.
    local m=${impl}m_$security before after
    start_peer "$impl" "$m" --security "$security" --services identify,ping,echo,perf
    sleep 1
    before=$(rss_kib "${PROC_PID[$m]}")
    proc_start "flood_${impl}_$security" "$BUILD/qov-conn-flood" "${JS_ADDR[$m]}" 100 "$security"
    proc_wait "flood_${impl}_$security" "ready 100" 120 >/dev/null || die "conn flood: $(cat "$QOV_INTEROP_TMP/flood_${impl}_$security.out")"
    sleep 2
    after=$(rss_kib "${PROC_PID[$m]}")
    R[$impl,perconn]=$(awk -v a="$after" -v b="$before" 'BEGIN {printf "%.0f", (a - b) / 100}')
    R[$impl,rss100]=$after
    proc_stop "flood_${impl}_$security" 2
    proc_stop "$m" 2
  done
  out "| upload over one stream (MB/s) | ${R[qov,up]} | ${R[js,up]} |"
  out "| download over one stream (MB/s) | ${R[qov,down]} | ${R[js,down]} |"
  out "| ping round trip, median (µs) | ${R[qov,p50]} | ${R[js,p50]} |"
  out "| ping round trip, p99 (µs) | ${R[qov,p99]} | ${R[js,p99]} |"
  out "| connection set-ups per second (dial, handshake, identify, close), one after another | ${R[qov,dials]} | ${R[js,dials]} |"
  out "| connection set-ups per second, four clients dialling at once | ${R[qov,dials4]} | ${R[js,dials4]} |"
  out "| resident memory, idle host (MiB) | $(mib "${R[qov,idle]}") | $(mib "${R[js,idle]}") |"
  out "| resident memory with 100 connections (MiB) | $(mib "${R[qov,rss100]}") | $(mib "${R[js,rss100]}") |"
  out "| memory per idle connection (KiB) | ${R[qov,perconn]} | ${R[js,perconn]} |"
}

bench_daemon() {
  out ""
  out "## Daemon"
  local dir
  dir=$(mktemp -d)
  printf 'data_dir: %s/data\nlisten_port: 0\napi_port: 0\n' "$dir" >"$dir/config.yaml"
  proc_start qovd "$BUILD/qovd" -config "$dir/config.yaml"
  proc_wait qovd "QOV Node Ready" 30 >/dev/null || die "qovd did not start"
  sleep 2
  out ""
  out "| figure | qovd |"
  out "|---|---|"
  out "| resident memory, idle daemon (MiB) | $(mib "$(rss_kib "${PROC_PID[qovd]}")") |"
  kill -TERM "${PROC_PID[qovd]}"
  proc_stop qovd 5
  rm -rf "$dir"
}

sections=("$@")
if [ ${#sections[@]} -eq 0 ]; then
  sections=(host daemon)
  # Sections of other subsystems, where present.
  for extra in mailbox envelope kad pubsub group api task flood natlab; do
    [ -f "$ROOT/bench/$extra.sh" ] && sections+=("$extra")
  done
fi
out "# qovd benchmarks ($(date -u +%Y-%m-%d), $(nproc) cores)"
for s in "${sections[@]}"; do
  case "$s" in
    host) bench_host noise
          if "$BUILD/qov-testpeer" --security tls --listen /ip4/127.0.0.1/tcp/0 </dev/null 2>/dev/null | grep -q ready; then
            bench_host tls
          fi ;;
    daemon) bench_daemon ;;
    *) [ -x "$ROOT/bench/$s.sh" ] && source "$ROOT/bench/$s.sh" || die "unknown section $s" ;;
  esac
done
