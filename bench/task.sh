# make bench, section "task" (sourced by scripts/bench.sh): the agent-to-agent task round trip
# from qov-task-bench: two nodes wired as qovd wires them, in one process on loopback; A creates
# a task for B, B's built-in agent answers and completes it, A's copy turns COMPLETED (two
# signed envelopes and two acknowledgements per task), with 1 and 64 tasks in flight.
bench_task() {
  out ""
  out "## Agent-to-agent tasks: create on A → COMPLETED on A"
  out ""
  out "| in flight | tasks/s | p50 (ms) | p99 (ms) | not completed |"
  out "|---|---|---|---|---|"
  [ -x "$BUILD/qov-task-bench" ] || die "no $BUILD/qov-task-bench"
  local line
  while IFS= read -r line; do
    out "| $(jfield "$line" .inflight) | $(jfield "$line" .rate | xargs printf '%.0f') | $(jfield "$line" .p50_ms | xargs printf '%.2f') | $(jfield "$line" .p99_ms | xargs printf '%.2f') | $(jfield "$line" .failed) |"
  done < <("$BUILD/qov-task-bench" --seconds 3 --inflight 1,64 2>/dev/null)
}
bench_task
