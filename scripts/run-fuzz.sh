#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzzing build for a bounded time each.
# Usage: scripts/run-fuzz.sh <build-dir>
#   FUZZ_SECONDS  seconds per target (default 20)
# Corpora grow under <build-dir>/fuzz-corpus/<target>/, seeded from fuzz/corpus/<target>/ when
# that exists; crashes are written to <build-dir>/fuzz-artifacts/. Exits non-zero when any
# target finds a crash.
set -euo pipefail

build=${1:?usage: run-fuzz.sh <build-dir>}
seconds=${FUZZ_SECONDS:-20}
root=$(cd "$(dirname "$0")/.." && pwd)

shopt -s nullglob
targets=()
for t in "$build"/fuzz/*_fuzz; do
  [ -x "$t" ] && targets+=("$t")
done
if [ ${#targets[@]} -eq 0 ]; then
  echo "run-fuzz: no fuzz targets under $build/fuzz" >&2
  exit 1
fi

mkdir -p "$build/fuzz-artifacts" "$build/fuzz-logs"
failed=()
for t in "${targets[@]}"; do
  name=$(basename "$t")
  corpus="$build/fuzz-corpus/$name"
  mkdir -p "$corpus"
  dirs=("$corpus")
  [ -d "$root/fuzz/corpus/$name" ] && dirs+=("$root/fuzz/corpus/$name")
  log="$build/fuzz-logs/$name.log"
  echo "run-fuzz: $name for ${seconds}s"
  if "$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$build/fuzz-artifacts/$name-" "${dirs[@]}" >"$log" 2>&1; then
    grep -E '^stat::number_of_executed_units' "$log" | sed "s/^/run-fuzz: $name /" || true
  else
    echo "run-fuzz: $name FAILED; last lines of $log:" >&2
    tail -n 40 "$log" >&2
    failed+=("$name")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "run-fuzz: failures in ${failed[*]}" >&2
  exit 1
fi
echo "run-fuzz: ${#targets[@]} targets ran ${seconds}s each without a finding"
