#!/usr/bin/env bash
# Runs the libFuzzer targets of a fuzzing build (make fuzz), each until it has made FUZZ_RUNS
# executions or spent FUZZ_SECONDS, whichever comes first, FUZZ_JOBS targets at a time, and
# prints one table: executions, coverage (cov: edges, ft: features) and corpus size per target.
# Usage: scripts/run-fuzz.sh <build-dir> [target...]
#   FUZZ_SECONDS  time bound per target (default 20)
#   FUZZ_RUNS     execution bound per target (default 2000000; -1: none)
#   FUZZ_JOBS     targets run at once (default 2, at most the number of cores)
#   FUZZ_ARGS     more libFuzzer options for every target
# Targets run in the order given, else in name order. Corpora grow under
# <build-dir>/fuzz-corpus/<target>/, seeded from fuzz/corpus/<target>/ when that exists; crashes
# are written to <build-dir>/fuzz-artifacts/, logs to <build-dir>/fuzz-logs/<target>.log, and
# the table to <build-dir>/fuzz-logs/summary.txt as well. Exits non-zero when a target finds a
# crash (or fails otherwise).
set -euo pipefail

build=${1:?usage: run-fuzz.sh <build-dir> [target...]}
shift
seconds=${FUZZ_SECONDS:-20}
runs=${FUZZ_RUNS:-2000000}
cores=$(nproc)
jobs=${FUZZ_JOBS:-$((cores < 2 ? cores : 2))}
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$build" && pwd)

targets=()
if [ $# -gt 0 ]; then
  for name in "$@"; do
    name=$(basename "$name")
    if [ ! -x "$build/fuzz/$name" ]; then
      echo "run-fuzz: no fuzz target $build/fuzz/$name" >&2
      exit 1
    fi
    targets+=("$name")
  done
else
  shopt -s nullglob
  for t in "$build"/fuzz/*_fuzz; do
    [ -x "$t" ] && targets+=("$(basename "$t")")
  done
  shopt -u nullglob
fi
if [ ${#targets[@]} -eq 0 ]; then
  echo "run-fuzz: no fuzz targets under $build/fuzz" >&2
  exit 1
fi

# Symbolized stacks in crash reports, and undefined behaviour ends a run like a crash does.
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ]; then
  for s in llvm-symbolizer-16 llvm-symbolizer; do
    if command -v "$s" >/dev/null; then
      export ASAN_SYMBOLIZER_PATH=$(command -v "$s")
      break
    fi
  done
fi
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

artifacts="$build/fuzz-artifacts"
logs="$build/fuzz-logs"
mkdir -p "$artifacts" "$logs"

# One target: libFuzzer's output goes to its log, its exit status to <log>.rc.
run_one() {
  local name=$1 corpus="$build/fuzz-corpus/$1" log="$logs/$1.log"
  local dirs=("$corpus")
  mkdir -p "$corpus"
  [ -d "$root/fuzz/corpus/$name" ] && dirs+=("$root/fuzz/corpus/$name")
  local rc=0 start=$SECONDS
  # shellcheck disable=SC2086  # FUZZ_ARGS is a list of options
  "$build/fuzz/$name" -runs="$runs" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$artifacts/$name-" ${FUZZ_ARGS:-} "${dirs[@]}" \
    >"$log" 2>&1 || rc=$?
  echo "$((SECONDS - start))" >"$log.time"
  echo "$rc" >"$log.rc"
}

stamp="$logs/.started"
touch "$stamp"
echo "run-fuzz: ${#targets[@]} targets, ${runs} runs or ${seconds}s each, ${jobs} at a time"
running=0
for name in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  echo "run-fuzz: start $name"
  rm -f "$logs/$name.log.rc" "$logs/$name.log.time"
  run_one "$name" &
  running=$((running + 1))
done
wait || true

# The last libFuzzer status line ("#N  DONE  cov: C ft: F corp: U/S ...") gives the coverage;
# the final stats give the executions.
field() {  # field <name> <status line>: the word after "<name>:"
  sed -nE "s/.* $1: ([^ ]+).*/\\1/p" <<<"$2"
}

failed=()
table=$(
  printf '%-26s %-8s %12s %8s %8s %8s %-12s %8s\n' target result executions exec/s cov ft corpus seconds
  for name in "${targets[@]}"; do
    log="$logs/$name.log"
    rc=$(cat "$log.rc" 2>/dev/null || echo missing)
    result=ok
    if [ "$rc" != 0 ]; then
      result=FAILED
      grep -qE '^(==[0-9]+==ERROR|SUMMARY: |.*deadly signal)' "$log" && result=CRASH
      grep -q 'ERROR: libFuzzer: timeout' "$log" && result=TIMEOUT
      grep -q 'ERROR: libFuzzer: out-of-memory' "$log" && result=OOM
    fi
    status=$(grep -E '^#[0-9]+' "$log" | tail -n 1 || true)
    execs=$(sed -nE 's/^stat::number_of_executed_units: *([0-9]+).*/\1/p' "$log" | tail -n 1)
    [ -n "$execs" ] || execs=$(sed -nE 's/^#([0-9]+).*/\1/p' <<<"$status")
    rate=$(sed -nE 's/^stat::average_exec_per_sec: *([0-9]+).*/\1/p' "$log" | tail -n 1)
    [ -n "$rate" ] || rate=$(field 'exec/s' "$status")
    cov=$(field cov "$status")
    ft=$(field ft "$status")
    corp=$(field corp "$status")
    secs=$(cat "$log.time" 2>/dev/null || true)
    printf '%-26s %-8s %12s %8s %8s %8s %-12s %8s\n' "$name" "$result" "${execs:--}" "${rate:--}" \
      "${cov:--}" "${ft:--}" "${corp:--}" "${secs:--}"
  done
)
echo "$table" | tee "$logs/summary.txt"
echo "(corpus: inputs/bytes in the last status line)" | tee -a "$logs/summary.txt"

for name in "${targets[@]}"; do
  rc=$(cat "$logs/$name.log.rc" 2>/dev/null || echo missing)
  if [ "$rc" != 0 ]; then
    failed+=("$name")
    echo "run-fuzz: $name FAILED (exit $rc); last lines of $logs/$name.log:" >&2
    tail -n 40 "$logs/$name.log" >&2
  fi
done
mapfile -t found < <(find "$artifacts" -type f -newer "$stamp" | sort)
if [ ${#found[@]} -gt 0 ]; then
  echo "run-fuzz: inputs that failed (add each to fuzz/corpus/<target>/ once fixed):"
  printf '  %s\n' "${found[@]}"
fi
if [ ${#failed[@]} -gt 0 ]; then
  echo "run-fuzz: failures in ${failed[*]}" >&2
  exit 1
fi
echo "run-fuzz: ${#targets[@]} targets ran without a finding"
