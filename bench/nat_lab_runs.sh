#!/usr/bin/env bash
# Hole punching through the NAT laboratory, repeated: each run builds a fresh laboratory, reaches
# the node in home 1 from the node in home 2 through the relay and waits for the direct
# connection. Prints one JSON line:
#   {"impl","runs","punched","min_ms","p50_ms","max_ms"}   times from relayed to direct
#   bench/nat_lab_runs.sh js [RUNS]          js-libp2p nodes (tests/interop/lab_nat.test.sh)
#   bench/nat_lab_runs.sh qov BUILD [RUNS]   qovd daemons (tests/e2e/nat_lab.test.sh)
# Every run is bounded in time by the test it runs; a run that fails counts as not punched.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
impl=${1:?js or qov}
case "$impl" in
  js) runs=${2:-20}; cmd=(bash "$ROOT/tests/interop/lab_nat.test.sh") ;;
  qov) build=${2:?build dir}; runs=${3:-20}; cmd=(bash "$ROOT/tests/e2e/nat_lab.test.sh" "$build") ;;
  *) echo "nat_lab_runs: js or qov, not $impl" >&2; exit 2 ;;
esac
times=()
for ((i = 1; i <= runs; i++)); do
  if line=$(QOV_LAB_PUNCH_ONLY=1 "${cmd[@]}" 2>/dev/null | grep -E 'direct [0-9]+ ms after the relayed'); then
    times+=("$(sed -E 's/.*direct ([0-9]+) ms after the relayed.*/\1/' <<<"$line")")
  fi
  echo "nat_lab_runs: $impl run $i of $runs: ${line:-no direct connection}" >&2
  line=""
done
printf '%s\n' "${times[@]}" | sort -g | awk -v impl="$impl" -v runs="$runs" '
  NF { t[++n] = $1 }
  END {
    if (n == 0) { printf "{\"impl\":\"%s\",\"runs\":%d,\"punched\":0}\n", impl, runs; exit }
    printf "{\"impl\":\"%s\",\"runs\":%d,\"punched\":%d,\"min_ms\":%d,\"p50_ms\":%d,\"max_ms\":%d}\n",
      impl, runs, n, t[1], t[int((n + 1) / 2)], t[n]
  }'
