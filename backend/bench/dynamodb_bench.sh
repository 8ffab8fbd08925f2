#!/usr/bin/env bash
# Pages a DynamoDB Local table of ITEMS items of 8 attributes (default
# 100000) two ways: the program's get_rows over the loopback bridge (the
# first page of 100, and the page at offset ITEMS/2), and a paginated boto3
# scan (Debian's python3-boto3) reading from the start to the same items.
# Both must scan from the start: DynamoDB has no offsets. Prints the median
# of five runs of each and their ratio (target: at most 1.5x).
# Uses the server of QDB_DYNAMODB_* when set, else starts its own.
# Usage: backend/bench/dynamodb_bench.sh [ITEMS]   (after scripts/build)
set -euo pipefail
cd "$(dirname "$0")/../.."
items=${1:-100000}
program=build/backend/quenfeldb
[ -x "$program" ] || { echo "build first: scripts/build"; exit 1; }

work=$(mktemp -d /tmp/quenfeldb-bench.XXXXXX)
source scripts/lib/servers.sh
source backend/bench/serve.sh
trap stop_bench EXIT
if [ -z "${QDB_DYNAMODB_PORT:-}" ]; then start_dynamodb "$work" >/dev/null || exit 1; fi
port=$QDB_DYNAMODB_PORT
key=bench$RANDOM$RANDOM
table=bench_items
helper=backend/bench/dynamodb_bench.py

echo "loading $items items into $table"
python3 "$helper" load "$port" "$key" "$table" "$items"

now() { date +%s.%N; }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

start_serve "$program" "$work"
config=$(printf '{"id":"b","name":"b","driver":"dynamodb","host":"127.0.0.1","port":%s,"username":"%s","password":"bench"}' \
  "$port" "$key")
bridge_call connect "{\"config\":$config}" -o /dev/null
our_page() {
  bridge_call get_rows "{\"connectionId\":\"b\",\"database\":\"default\",\"table\":\"$table\",\"limit\":100,\"offset\":$1,\"filters\":[]}" \
    -o "$work/page.json"
}

printf '%-22s %12s %12s %8s\n' "page" "boto3 s" "get_rows s" "ratio"
for offset in 0 $((items / 2)); do
  our_times=()
  boto_out=$(python3 "$helper" page "$port" "$key" "$table" "$offset" 5)
  awk '$2 != 100 { print "boto3 read " $2 " items, not 100"; exit 1 }' <<<"$boto_out"
  for _ in 1 2 3 4 5; do
    t0=$(now); our_page "$offset"; t1=$(now)
    our_times+=("$(echo "$t1 - $t0" | bc -l)")
  done
  rows=$(python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))["rows"]))' "$work/page.json")
  [ "$rows" -eq 100 ] || { echo "get_rows answered $rows rows, not 100"; exit 1; }
  boto_s=$(awk '{ print $1 }' <<<"$boto_out" | median)
  our_s=$(printf '%s\n' "${our_times[@]}" | median)
  printf '%-22s %12.3f %12.3f %8.2f\n' "offset $offset" "$boto_s" "$our_s" "$(echo "$our_s / $boto_s" | bc -l)"
done
