# make bench, section "mailbox" (sourced by scripts/bench.sh): the persistent mail server's
# figures from qov-mailbox-bench, on the disk that holds the build directory.
out ""
out "## Mailbox"
out ""
out "| figure | qovd |"
out "|---|---|"
[ -x "$BUILD/qov-mailbox-bench" ] || die "no $BUILD/qov-mailbox-bench"
while IFS= read -r line; do out "$line"; done < <("$BUILD/qov-mailbox-bench" "$BUILD/mailbox-bench" 2>/dev/null)
