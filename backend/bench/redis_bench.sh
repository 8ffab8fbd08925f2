#!/usr/bin/env bash
# Pages a Redis database of KEYS string keys (default 100000) two ways: the
# program's get_rows over the loopback bridge (first page, and the page at
# offset KEYS/2), and `redis-cli --scan --pattern '*'` followed by the
# page's GET and TTL reads in one `redis-cli --pipe`. Prints the median of
# five runs of each and their ratio (target: at most 2x).
# Uses the server of QDB_REDIS_* when set, else starts its own.
# Usage: backend/bench/redis_bench.sh [KEYS]   (after scripts/build)
set -euo pipefail
cd "$(dirname "$0")/../.."
keys=${1:-100000}
program=build/backend/quenfeldb
[ -x "$program" ] || { echo "build first: scripts/build"; exit 1; }

work=$(mktemp -d /tmp/quenfeldb-bench.XXXXXX)
source scripts/lib/servers.sh
source backend/bench/serve.sh
trap stop_bench EXIT
if [ -z "${QDB_REDIS_PORT:-}" ]; then start_redis "$work" >/dev/null || exit 1; fi
db=7
cli=(redis-cli -h "$QDB_REDIS_HOST" -p "$QDB_REDIS_PORT" -n "$db")

echo "loading $keys string keys into database $db"
"${cli[@]}" FLUSHDB >/dev/null
awk -v n="$keys" 'BEGIN { for (i = 1; i <= n; i++) { k = sprintf("key:%07d", i); v = "value " i;
  printf "*3\r\n$3\r\nSET\r\n$%d\r\n%s\r\n$%d\r\n%s\r\n", length(k), k, length(v), v } }' |
  "${cli[@]}" --pipe >/dev/null

now() { date +%s.%N; }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# The client's way: every key name, sorted, then the page's reads in one pipe.
cli_page() {
  local offset=$1
  "${cli[@]}" --scan --pattern '*' | LC_ALL=C sort | sed -n "$((offset + 1)),$((offset + 100))p" |
    awk '{ printf "*2\r\n$3\r\nGET\r\n$%d\r\n%s\r\n*2\r\n$3\r\nTTL\r\n$%d\r\n%s\r\n", length($0), $0, length($0), $0 }' |
    "${cli[@]}" --pipe >/dev/null
}

start_serve "$program" "$work"
config=$(printf '{"id":"b","name":"b","driver":"redis","host":"%s","port":%s,"username":"","password":""}' \
  "$QDB_REDIS_HOST" "$QDB_REDIS_PORT")
bridge_call connect "{\"config\":$config}" -o /dev/null
our_page() {
  bridge_call get_rows "{\"connectionId\":\"b\",\"database\":\"$db\",\"table\":\"string\",\"limit\":100,\"offset\":$1,\"filters\":[]}" \
    -o "$work/page.json"
}

printf '%-22s %12s %12s %8s\n' "page" "redis-cli s" "get_rows s" "ratio"
for offset in 0 $((keys / 2)); do
  cli_times=() our_times=()
  for _ in 1 2 3 4 5; do
    t0=$(now); cli_page "$offset"; t1=$(now)
    cli_times+=("$(echo "$t1 - $t0" | bc -l)")
    t0=$(now); our_page "$offset"; t1=$(now)
    our_times+=("$(echo "$t1 - $t0" | bc -l)")
  done
  rows=$(grep -o '\],\["key:' "$work/page.json" | wc -l)
  [ "$rows" -eq 99 ] || { echo "get_rows answered $((rows + 1)) rows, not 100"; exit 1; }
  cli_s=$(printf '%s\n' "${cli_times[@]}" | median)
  our_s=$(printf '%s\n' "${our_times[@]}" | median)
  printf '%-22s %12.3f %12.3f %8.2f\n' "offset $offset" "$cli_s" "$our_s" "$(echo "$our_s / $cli_s" | bc -l)"
done
