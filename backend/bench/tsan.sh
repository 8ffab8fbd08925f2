#!/usr/bin/env bash
# ThreadSanitizer over the tests that exercise threads: the dispatcher with
# its connection lanes and disconnects, the loopback host under load, the
# pools and every driver's stall tests. Builds into build-tsan/; uses the test servers
# of the QDB_* variables when set (as scripts/test sets them), else starts
# its own. Prints each report and ends with "N passed, N failed" (a report
# is a failure). Usage: backend/bench/tsan.sh [ctest -R pattern]
set -uo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
build=build-tsan
pattern=${1:-'^(DispatcherTest\.|ServeUnderLoad\.|[A-Za-z]+Stall\.|MongoBridge\.|Pool\.|SqlServerPool\.|[A-Za-z]+\.Concurrent)'}
targets=(core_tests serve_tests pool_tests postgres_tests mysql_tests redis_tests dynamodb_unit_tests sqlserver_tests
  mongo_unit_tests mongo_tests)

started=$SECONDS
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DQDB_SANITIZE=thread >/dev/null || exit 1
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}" || { echo "0 passed, 1 failed"; exit 1; }
echo "tsan build: $((SECONDS - started)) s"

work=$(mktemp -d /tmp/quenfeldb-tsan.XXXXXX)
chmod 755 "$work"
source scripts/lib/servers.sh
trap 'stop_servers; rm -rf "$work"' EXIT
if [ -z "${QDB_PG_HOST:-}" ]; then start_servers "$work" || { echo "0 passed, 1 failed"; exit 1; }; fi

reports="$work/reports"
mkdir -p "$reports"
export TSAN_OPTIONS="halt_on_error=0:second_deadlock_stack=1:suppressions=$root/backend/bench/tsan.supp:log_path=$reports/tsan"

started=$SECONDS
log="$work/ctest.log"
# Two at a time: TSan's own cost is high, and the stall tests measure time.
(cd "$build" && ctest --output-on-failure -j 2 --timeout 600 -R "$pattern") 2>&1 | tee "$log"
echo "tsan run: $((SECONDS - started)) s"
summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -1)
if [ -n "$summary" ]; then
  total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$summary")
  failed=$(sed -E 's/.*passed, ([0-9]+) tests failed.*/\1/' <<<"$summary")
  passed=$((total - failed))
else
  passed=0
  failed=1
fi
for report in "$reports"/*; do
  [ -e "$report" ] || continue
  echo "--- $(basename "$report"):"
  cat "$report"
  failed=$((failed + 1))
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
