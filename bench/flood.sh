# make bench, section "flood" (sourced by scripts/bench.sh): connection floods against a daemon
# held to 1,024 open files (the end-to-end flood suite, which prints one line of figures per
# flood), then full connections from fresh identities (FLOOD_FULL_CONNS, "2000 20000" by
# default) against a daemon on the default limit, with its memory at the peak and a minute after.

# CPU time of a process in clock ticks, user and system.
cpu_ticks() { awk '{sub(/^.*\) /, ""); print $12 + $13}' "/proc/$1/stat"; }

# flood_full_row CONNS SOURCES: a fresh daemon on the default open-file limit (raised to the hard
# limit at its start), flooded by qov-flood --mode full from SOURCES addresses; its memory and
# open files sampled every half second through the flood, a fresh peer's ping tried from
# 127.0.0.1 for up to 15 s once a quarter of the flood has been tried, and its memory a minute
# after the flood ends. Bounded: the flood is given 10 minutes, the probe 30 s.
flood_full_row() {
  local conns=$1 sources=$2
  local dir; dir=$(mktemp -d)
  printf 'data_dir: %s/data\nlisten_port: 0\napi_port: 0\nrelay_enabled: false\nrelay_client: false\n' "$dir" >"$dir/qovd.yaml"
  "$BUILD/qovd" -config "$dir/qovd.yaml" >"$dir/out" 2>"$dir/err" &
  local pid=$! i addr="" port
  for i in $(seq 1 300); do
    addr=$(grep -o '/ip4/127.0.0.1/tcp/[0-9]*/p2p/[A-Za-z0-9]*' "$dir/out" | head -1) && [ -n "$addr" ] && break
    sleep 0.1
  done
  [ -n "$addr" ] || { kill "$pid"; die "qovd did not start: $(tail -5 "$dir/err")"; }
  port=$(cut -d/ -f5 <<<"$addr")
  sleep 2
  local idle; idle=$(rss_kib "$pid")
  local log0; log0=$(wc -c <"$dir/err")
  local fifo="$dir/flood.in"; mkfifo "$fifo"
  local cpu0; cpu0=$(cpu_ticks "$pid")
  local t0; t0=$(date +%s.%N)
  "$BUILD/qov-flood" --target "127.0.0.1:$port" --mode full --conns "$conns" --from 127.0.0.2 \
    --sources "$sources" --parallel 64 --seconds 700 <"$fifo" >"$dir/flood.out" 2>"$dir/flood.err" &
  local fpid=$!
  exec {hold}>"$fifo"
  # Peak resident memory and open files, sampled until the flood tool has exited.
  ( peak=0 files=0
    while kill -0 "$fpid" 2>/dev/null; do
      r=$(rss_kib "$pid") f=$(ls "/proc/$pid/fd" | wc -l)
      [ "$r" -gt "$peak" ] && peak=$r
      [ "$f" -gt "$files" ] && files=$f
      echo "$peak $files" >"$dir/peak"
      sleep 0.5
    done ) &
  local spid=$!
  # A fresh peer from another address, once a quarter of the flood has been tried.
  for i in $(seq 1 1200); do
    [ "$(awk -F'[ =]' '/^progress/ {t = $3} END {print t + 0}' "$dir/flood.out")" -ge $((conns / 4)) ] && break
    grep -q '^ready' "$dir/flood.out" && break
    sleep 0.1
  done
  # Tried again until it is answered or the handshake time limit (15 s) has passed.
  local p0 through="no" took
  p0=$(date +%s)
  while :; do
    timeout 15 "$BUILD/qov-hostile-peer" probe --daemon "$addr" >"$dir/probe.out" 2>&1 &&
      grep -q rtt_us "$dir/probe.out" && through="yes" && break
    [ $(($(date +%s) - p0)) -ge 15 ] && break
    sleep 0.2
  done
  took=$(awk -v a="$p0" -v b="$(date +%s.%N)" 'BEGIN {printf "%.1f", b - a}')
  for i in $(seq 1 6000); do grep -q '^ready' "$dir/flood.out" && break; kill -0 "$fpid" 2>/dev/null || break; sleep 0.1; done
  local t1; t1=$(date +%s.%N)
  local cpu1; cpu1=$(cpu_ticks "$pid")
  local ready; ready=$(grep '^ready' "$dir/flood.out" | head -1)
  exec {hold}>&-
  timeout 30 tail --pid="$fpid" -f /dev/null || kill "$fpid" 2>/dev/null || true
  wait "$spid" 2>/dev/null || true
  local log1; log1=$(wc -c <"$dir/err")
  sleep 60
  local after; after=$(rss_kib "$pid")
  local peak files; read -r peak files <"$dir/peak"
  field() { grep -o "$1=[0-9]*" <<<"$ready" | cut -d= -f2; }
  out "| $conns | $(mib "$idle") | $(mib "$peak") | $(mib "$after") | $files | $((log1 - log0)) | $(field opened) | $(field refused) | $(field failed) | $through in ${took}s | $(awk -v c="$((cpu1 - cpu0))" -v hz="$(getconf CLK_TCK)" -v a="$t0" -v b="$t1" 'BEGIN {printf "%.2f", c / hz / (b - a)}') | $(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.0f", b - a}') |"
  [ -s "$dir/flood.err" ] && sed 's/^/    flood: /' "$dir/flood.err" | head -16
  kill "$pid"; wait "$pid" 2>/dev/null || true
  rm -rf "$dir"
}

bench_flood() {
  if [ -z "${FLOOD_FULL_ONLY:-}" ]; then
  out ""
  out "## Floods against one daemon (open-file limit 1,024)"
  out ""
  out "| flood | connections | sources | idle MiB | peak MiB | after MiB | open files | log bytes | fresh peer through | CPU (cores) |"
  out "|---|---|---|---|---|---|---|---|---|---|"
  local line
  while IFS= read -r line; do
    # flood MODE conns=N sources=N idle_mib=X peak_mib=X after_mib=X open_files=N log_bytes=N fresh_peer=yes in Xs cpu=X
    out "$(awk '{
      for (i = 3; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
      printf "| %s | %s | %s | %s | %s | %s | %s | %s | %s in %s | %s |", $2, v["conns"], v["sources"],
        v["idle_mib"], v["peak_mib"], v["after_mib"], v["open_files"], v["log_bytes"], v["fresh_peer"], $(NF-1), v["cpu"]
    }' <<<"$line")"
  done < <(QOV_IN_NETNS=1 "$BUILD/e2e_flood_test" 2>/dev/null | grep '^flood ')
  fi

  out ""
  out "## Full connections from fresh identities over loopback addresses (default open-file limit)"
  out ""
  out "Each connection completes TCP, multistream, Noise with a fresh ed25519 key and yamux, answers"
  out "identify and is held; at most 64 handshakes in flight; ${FLOOD_SOURCES:-200} source addresses."
  out ""
  out "| connections | idle MiB | peak MiB | a minute after MiB | open files, peak | log bytes | accepted | refused | failed | fresh peer through | CPU (cores) | flood s |"
  out "|---|---|---|---|---|---|---|---|---|---|---|---|"
  local n
  for n in ${FLOOD_FULL_CONNS:-2000 20000}; do flood_full_row "$n" "${FLOOD_SOURCES:-200}"; done
}
bench_flood
