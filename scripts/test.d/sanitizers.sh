#!/usr/bin/env bash
# The back-end tests built a second time with AddressSanitizer, LeakSanitizer
# and UBSan into build-asan/ and run against the test servers scripts/test
# started. The window's tests stay out: WebKit's own processes are not ours.
# Every sanitizer report counts as a failure, besides the test it stopped.
set -uo pipefail
cd "$(dirname "$0")/../.."
work=${1:-$(mktemp -d /tmp/quenfeldb-sanitizers.XXXXXX)}
build=build-asan
passed=0
failed=0

# scripts/test starts the build beside the normal pass's tests
# (scripts/lib/sanitizer-build.sh); alone, this suite builds first.
status="$work/sanitizer-build.status"
if [ ! -e "$work/sanitizer-build.started" ]; then
  bash scripts/lib/sanitizer-build.sh "$work"
fi
started=$SECONDS
while [ ! -s "$status" ] && kill -0 "$(cat "$work/sanitizer-build.started")" 2>/dev/null; do sleep 1; done
[ "$SECONDS" -gt "$started" ] && echo "waited $((SECONDS - started)) s for the sanitizer build"
cat "$work/sanitizer-build.log"
if [ "$(cat "$status" 2>/dev/null)" != 0 ]; then
  echo "sanitizer build failed"
  echo "SUITE 0 passed, 1 failed"
  exit 0
fi

# AddressSanitizer's reports go to files of their own, so that one from a
# child process (the program the loopback tests start) is seen too; UBSan
# writes to standard error only, which CTest keeps for every test.
reports="$work/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"
export ASAN_OPTIONS="detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:log_path=$reports/asan"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

# Left out: the TDS peer's own check runs Python clients only; and a program
# starved of descriptors cannot be checked, since UBSan's type check itself
# opens a pipe (and reports every new thread's state as a bad object).
skip='^(SqlServerPeer\.ReadByPytdsAndTsql|ServeUnderLoad\.AcceptWaitsWhenOutOfDescriptors)$'
# The PostgreSQL standby refuses log-ins only until the first pass's test
# promotes it; once it takes them, that test finds no standby and is skipped.
if [ -n "${QDB_PG_STANDBY_PORT:-}" ] &&
  /usr/lib/postgresql/15/bin/pg_isready -q -h 127.0.0.1 -p "$QDB_PG_STANDBY_PORT"; then
  unset QDB_PG_STANDBY_PORT QDB_PG_STANDBY_PROMOTE
fi
started=$SECONDS
log="$work/ctest-asan.log"
(cd "$build" && ctest --output-on-failure -j "$(nproc)" --timeout 600 -LE ui -E "$skip") 2>&1 | tee "$log"
echo "sanitizer run: $((SECONDS - started)) s"
summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -1)
if [ -n "$summary" ]; then
  total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$summary")
  bad=$(sed -E 's/.*passed, ([0-9]+) tests failed.*/\1/' <<<"$summary")
  passed=$((passed + total - bad))
  failed=$((failed + bad))
else
  failed=$((failed + 1))
fi

for report in "$reports"/*; do
  [ -e "$report" ] || continue
  # Only refused allocations that the process lived through: a test that
  # asks for the release build's null (allocator_may_return_null, as the
  # SQL Server tests of lying sizes do) gets a warning line for each.
  grep -qvE '^==[0-9]+==WARNING: AddressSanitizer failed to allocate 0x[0-9a-f]+ bytes$' "$report" || continue
  echo "--- sanitizer report $(basename "$report"):"
  cat "$report"
  failed=$((failed + 1))
done
undefined=$(grep -cE ': runtime error: ' "$build/Testing/Temporary/LastTest.log")
if [ "$undefined" -gt 0 ]; then
  echo "--- UBSan reports:"
  grep -E ': runtime error: ' "$build/Testing/Temporary/LastTest.log"
  failed=$((failed + undefined))
fi

echo "SUITE $passed passed, $failed failed"
