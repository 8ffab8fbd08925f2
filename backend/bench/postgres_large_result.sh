#!/usr/bin/env bash
# Times a 1,000,000-row, 8-column result two ways against one PostgreSQL
# server: `psql -At` printing the table, and the program's execute_query
# answering over the loopback bridge. Prints both times, their ratio and both
# peak memories. Uses the server of QDB_PG_* when set, else starts its own.
# Usage: backend/bench/postgres_large_result.sh [rows]
set -euo pipefail
cd "$(dirname "$0")/../.."
rows=${1:-1000000}
# QDB_BENCH_PROGRAM runs another build of the program (an older one, to compare).
binary=${QDB_BENCH_PROGRAM:-build/backend/quenfeldb}
[ -x "$binary" ] || scripts/build >/dev/null

work=$(mktemp -d /tmp/quenfeldb-bench.XXXXXX)
chmod 755 "$work"
source scripts/lib/servers.sh
source backend/bench/serve.sh
source backend/bench/pg_rows.sh
serve_pid=""
cleanup() {
  [ -n "$serve_pid" ] && kill "$serve_pid" 2>/dev/null
  stop_postgres
  rm -rf "$work"
}
trap cleanup EXIT
if [ -z "${QDB_PG_HOST:-}" ]; then start_postgres "$work"; fi

export PGPASSWORD=$QDB_PG_PASSWORD
psql_args=(-h "$QDB_PG_HOST" -p "$QDB_PG_PORT" -U "$QDB_PG_USER" -d postgres -X -q)
make_bench_rows "$rows"
query="SELECT * FROM bench_rows"

# psql: wall time and peak resident memory of the whole client.
read -r psql_s psql_kb < <(/usr/bin/time -f "%e %M" psql "${psql_args[@]}" -At -c "$query" \
  2>&1 >/dev/null | tail -1)

start_serve "$binary" "$work"
config=$(printf '{"config":{"id":"bench","name":"bench","driver":"postgres","host":"%s","port":%s,"username":"%s","password":"%s"}}' \
  "$QDB_PG_HOST" "$QDB_PG_PORT" "$QDB_PG_USER" "$QDB_PG_PASSWORD")
bridge_call connect "$config" -o /dev/null
idle_kb=$(serve_peak_kb)
cpu_before=$(serve_cpu_s)
ours_s=$(bridge_call execute_query "{\"connectionId\":\"bench\",\"query\":\"$query\"}" \
  -o "$work/result.json" -w '%{time_total}')
ours_kb=$(serve_peak_kb)
cpu_after=$(serve_cpu_s)
bytes=$(stat -c %s "$work/result.json")
grep -q '"rows":\[\[1,' "$work/result.json" || { echo "unexpected answer: $(head -c 300 "$work/result.json")"; exit 1; }

echo "rows: $rows, answer: $((bytes / 1048576)) MiB of JSON"
printf 'psql -At:       %6.2f s  peak %5d MiB\n' "$psql_s" $((psql_kb / 1024))
printf 'execute_query:  %6.2f s  peak %5d MiB\n' "$ours_s" $((ours_kb / 1024))
awk -v a="$ours_s" -v b="$psql_s" -v c="$ours_kb" -v d="$psql_kb" \
  'BEGIN { printf "time ratio %.2f (target <= 1.5), memory ratio %.2f (target <= 3)\n", a / b, c / d }'
report_call_peak "$idle_kb" "$ours_kb" "$bytes" "$cpu_before" "$cpu_after"
