# make bench, section "api" (sourced by scripts/bench.sh): the HTTP API of qovd under wrk, with
# two daemons on loopback: GET /api/v1/status over keep-alive at 64 connections, and POST
# /api/v1/message/send from A to B at 64 connections, counting the sends B acknowledged (A logs
# each acknowledgement, which it has no registration for, as "ACK for unknown message").
out ""
out "## HTTP API"
out ""
command -v wrk >/dev/null || die "wrk is not installed (scripts/install-deps.sh)"
API_SECS=${API_SECS:-10}
api_dir=$(mktemp -d)
api_cfg() {  # name listen_port api_port [extra]
  printf 'data_dir: %s/%s\nlisten_port: %s\napi_port: %s\n%s' "$api_dir" "$1" "$2" "$3" "${4:-}" \
    >"$api_dir/$1.yaml"
}
api_cfg b 15002 15102
proc_start api_b "$BUILD/qovd" -config "$api_dir/b.yaml"
proc_wait api_b "QOV Node Ready" 60 >/dev/null || die "qovd b did not start"
line=$(proc_wait api_b "Addr[0]: " 10) || die "qovd b has no address"
b_addr=${line##* }
b_peer=${b_addr##*/}
api_cfg a 15001 15101 "bootstrap_peers:
  - $b_addr
"
proc_start api_a "$BUILD/qovd" -config "$api_dir/a.yaml"
proc_wait api_a "QOV Node Ready" 60 >/dev/null || die "qovd a did not start"
grep -q "Connected to bootstrap" "$QOV_INTEROP_TMP/api_a.err" || die "qovd a did not connect to b"

# wrk_run NAME ARGS...: requests per second and p99 latency (ms) of one run into R[NAME,*].
declare -A R=()
wrk_run() {
  local name=$1 log
  shift
  log=$(wrk -t2 -c64 -d"${API_SECS}s" --latency "$@") || die "wrk: $log"
  R[$name,rps]=$(awk '/^Requests\/sec:/ {printf "%.0f", $2}' <<<"$log")
  R[$name,p99]=$(awk '$1 == "99%" {v = $2; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v);
                   f = (u == "us") ? 0.001 : (u == "s") ? 1000 : 1; printf "%.2f", v * f}' <<<"$log")
  R[$name,total]=$(awk '/requests in/ {print $1}' <<<"$log")
}
acks() { grep -c "ACK for unknown message" "$QOV_INTEROP_TMP/api_a.err" || true; }

wrk_run status "http://127.0.0.1:15101/api/v1/status"
before=$(acks)
QOV_BENCH_PEER=$b_peer wrk_run send -s "$ROOT/bench/api_send.lua" \
  "http://127.0.0.1:15101/api/v1/message/send"
# Acknowledgements still on their way when wrk stopped.
prev=-1
for _ in $(seq 50); do
  now=$(acks)
  [ "$now" = "$prev" ] && break
  prev=$now
  sleep 0.2
done
acked=$(( $(acks) - before ))
out "| figure | qovd |"
out "|---|---|"
out "| GET /api/v1/status, 64 keep-alive connections (requests/s) | ${R[status,rps]} |"
out "| GET /api/v1/status p99 latency (ms) | ${R[status,p99]} |"
out "| POST /api/v1/message/send A to B, 64 connections (requests/s) | ${R[send,rps]} |"
out "| POST /api/v1/message/send p99 latency (ms) | ${R[send,p99]} |"
out "| sends acknowledged by B per second ($acked acknowledgements; wrk counted ${R[send,total]} answers) | $(( acked / API_SECS )) |"
kill -TERM "${PROC_PID[api_a]}" "${PROC_PID[api_b]}"
proc_stop api_a 10
proc_stop api_b 10
rm -rf "$api_dir"
