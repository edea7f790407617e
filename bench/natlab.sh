# make bench, section "natlab" (sourced by scripts/bench.sh): the NAT laboratory
# (scripts/nat-lab.sh). Throughput and ping round trip over a relayed connection through a js
# circuit relay v2 server (no limits), between a peer behind each home router, ours
# (qov-testpeer) beside js-libp2p's (tests/interop/lab/relay_path.sh); then hole punching between
# the two home networks, NAT_LAB_RUNS times (default 20) each, for our daemons through the js
# relay with its default limits and through one without limits, and for js-libp2p nodes: how many
# runs reached a direct connection and how long after the relayed one (bench/nat_lab_runs.sh).
# Targets: 19 of 20 runs, direct within 1 s of the relayed connection.
bench_natlab() {
  out ""
  out "## NAT laboratory: a relayed connection, and hole punching"
  local runs=${NAT_LAB_RUNS:-20} mib=${NAT_LAB_MIB:-16} impl line
  declare -A N=()
  for impl in qov js; do
    if [ "$impl" = qov ]; then
      line=$(bash "$ROOT/tests/interop/lab/relay_path.sh" qov "$BUILD" "$mib" 2>/dev/null | tail -n 1) || line=""
    else
      line=$(bash "$ROOT/tests/interop/lab/relay_path.sh" js "$mib" 2>/dev/null | tail -n 1) || line=""
    fi
    if [ -n "$line" ]; then
      N[$impl,up]=$(jfield "$line" .upload_mbs)
      N[$impl,down]=$(jfield "$line" .download_mbs)
      N[$impl,p50]=$(jfield "$line" .ping_p50_ms)
      N[$impl,p99]=$(jfield "$line" .ping_p99_ms)
    fi
  done
  out ""
  out "Relayed connection, $mib MiB each way, through a js relay on the laboratory's internet:"
  out ""
  out "| figure | ours (qov-testpeer) | js-libp2p |"
  out "|---|---|---|"
  out "| upload over the relayed connection (MB/s) | ${N[qov,up]:-failed} | ${N[js,up]:-failed} |"
  out "| download over the relayed connection (MB/s) | ${N[qov,down]:-failed} | ${N[js,down]:-failed} |"
  out "| ping round trip over it, median (ms) | ${N[qov,p50]:-failed} | ${N[js,p50]:-failed} |"
  out "| ping round trip over it, p99 (ms) | ${N[qov,p99]:-failed} | ${N[js,p99]:-failed} |"
  out ""
  out "Hole punching between the two home networks, $runs runs each (js-libp2p with the"
  out "laboratory's workarounds: public-ranges and dial-role hooks, a fixed dial port, no"
  out "unilateral attempt):"
  out ""
  out "| nodes | relay | direct connection (runs) | relayed → direct, min / median / max (ms) |"
  out "|---|---|---|---|"
  local relay flags name
  for impl in qov qov-unlimited js; do
    case "$impl" in
      qov) name="qovd daemons"; relay="js defaults (128 KiB, 2 min)"; flags="" ;;
      qov-unlimited) name="qovd daemons"; relay="no limits"; flags="--relay-data-limit 0 --relay-duration-limit 0" ;;
      js) name="js-libp2p nodes"; relay="js defaults (128 KiB, 2 min)"; flags="" ;;
    esac
    if [ "$impl" = js ]; then
      line=$(bash "$ROOT/bench/nat_lab_runs.sh" js "$runs" 2>/dev/null) || line=""
    else
      # Set even when empty: empty means the relay's js defaults.
      line=$(QOV_LAB_RELAY_FLAGS="$flags" bash "$ROOT/bench/nat_lab_runs.sh" qov "$BUILD" "$runs" 2>/dev/null) || line=""
    fi
    if [ -z "$line" ]; then
      out "| $name | $relay | failed | |"
    elif [ "$(jfield "$line" .punched)" = 0 ]; then
      out "| $name | $relay | 0 of $runs | |"
    else
      out "| $name | $relay | $(jfield "$line" .punched) of $runs | $(jfield "$line" .min_ms) / $(jfield "$line" .p50_ms) / $(jfield "$line" .max_ms) |"
    fi
  done
}
bench_natlab
