# make bench, section "flood" (sourced by scripts/bench.sh): connection floods against a daemon
# held to 1,024 open files (the end-to-end flood suite, which prints one line of figures per
# flood), then 2,000 full connections from fresh identities against a daemon on the default
# limit, with its memory at the peak and a minute after.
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
  out "## ${FLOOD_FULL_CONNS:-2000} full connections from fresh identities (default open-file limit)"
  out ""
  local dir; dir=$(mktemp -d)
  printf 'data_dir: %s/data\nlisten_port: 0\napi_port: 0\nrelay_enabled: false\nrelay_client: false\n' "$dir" >"$dir/qovd.yaml"
  "$BUILD/qovd" -config "$dir/qovd.yaml" >"$dir/out" 2>"$dir/err" &
  local pid=$! i addr=""
  for i in $(seq 1 300); do
    addr=$(grep -o '/ip4/127.0.0.1/tcp/[0-9]*/p2p/[A-Za-z0-9]*' "$dir/out" | head -1) && [ -n "$addr" ] && break
    sleep 0.1
  done
  sleep 1
  local idle; idle=$(rss_kib "$pid")
  local fifo="$dir/flood.in"; mkfifo "$fifo"
  "$BUILD/qov-conn-flood" "$addr" "${FLOOD_FULL_CONNS:-2000}" <"$fifo" >"$dir/flood.out" 2>&1 &
  local fpid=$!
  exec {hold}>"$fifo"
  for i in $(seq 1 1200); do grep -q '^ready' "$dir/flood.out" && break; sleep 0.1; done
  local peak; peak=$(rss_kib "$pid")
  local files; files=$(ls "/proc/$pid/fd" | wc -l)
  exec {hold}>&-
  timeout 30 tail --pid="$fpid" -f /dev/null || kill "$fpid" 2>/dev/null || true
  sleep 60
  local after; after=$(rss_kib "$pid")
  out "| idle MiB | connected | peak MiB | open files at the peak | a minute after MiB | log bytes |"
  out "|---|---|---|---|---|---|"
  out "| $(mib "$idle") | $(awk '{print $2}' "$dir/flood.out" | head -1) | $(mib "$peak") | $files | $(mib "$after") | $(wc -c <"$dir/err") |"
  kill "$pid"; wait "$pid" 2>/dev/null || true
  rm -rf "$dir"
}
bench_flood
