#!/usr/bin/env bash
# The reach and time of a key page in a database of KEYS string keys (default
# 1200000, key:0 ... key:N-1): get_rows over the loopback bridge with a filter
# that names one key, with a glob filter (like key:5555%, which the scan must
# look for in the whole database) and with no filter (which stops at the
# 100,000 keys that are paged). Prints the median of five runs of each, the
# rows it answered, and `redis-cli --scan` over the same pattern for scale.
# Uses the server of QDB_REDIS_* when set (its DEBUG command open to loopback),
# else starts its own.
# Usage: backend/bench/redis_scan_bench.sh [KEYS]   (after scripts/build)
set -euo pipefail
cd "$(dirname "$0")/../.."
keys=${1:-1200000}
program=build/backend/quenfeldb
[ -x "$program" ] || { echo "build first: scripts/build"; exit 1; }

work=$(mktemp -d /tmp/quenfeldb-bench.XXXXXX)
source scripts/lib/servers.sh
source backend/bench/serve.sh
cli=(true)
cleanup() {
  "${cli[@]}" FLUSHDB >/dev/null 2>&1 || true
  stop_bench
}
trap cleanup EXIT
if [ -z "${QDB_REDIS_PORT:-}" ]; then start_redis "$work" >/dev/null || exit 1; fi
db=8
cli=(redis-cli -h "$QDB_REDIS_HOST" -p "$QDB_REDIS_PORT" -n "$db")

echo "loading $keys string keys into database $db"
"${cli[@]}" FLUSHDB >/dev/null
"${cli[@]}" DEBUG POPULATE "$keys" key >/dev/null

now() { date +%s.%N; }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

start_serve "$program" "$work"
config=$(printf '{"id":"b","name":"b","driver":"redis","host":"%s","port":%s,"username":"","password":""}' \
  "$QDB_REDIS_HOST" "$QDB_REDIS_PORT")
bridge_call connect "{\"config\":$config}" -o /dev/null
page() {
  bridge_call get_rows "{\"connectionId\":\"b\",\"database\":\"$db\",\"table\":\"string\",\"limit\":200,\"offset\":0,\"filters\":$1}" \
    -o "$work/page.json"
}

printf '%-24s %6s %12s\n' "get_rows filter" "rows" "median s"
run() {
  local label=$1 filters=$2 times=() t0 t1 rows
  for _ in 1 2 3 4 5; do
    t0=$(now); page "$filters"; t1=$(now)
    times+=("$(echo "$t1 - $t0" | bc -l)")
  done
  rows=$(grep -o '\["key:' "$work/page.json" | wc -l)
  printf '%-24s %6d %12.3f\n' "$label" "$rows" "$(printf '%s\n' "${times[@]}" | median)"
}
run "eq key:555555" '[{"logic":"and","column":"key","operator":"eq","value":"key:555555"}]'
run "like key:5555%" '[{"logic":"and","column":"key","operator":"like","value":"key:5555%"}]'
run "none (100,000 paged)" '[]'

times=()
for _ in 1 2 3 4 5; do
  t0=$(now); "${cli[@]}" --scan --pattern 'key:5555*' >/dev/null; t1=$(now)
  times+=("$(echo "$t1 - $t0" | bc -l)")
done
printf '%-24s %6s %12.3f\n' "redis-cli --scan key:5555*" "" "$(printf '%s\n' "${times[@]}" | median)"
