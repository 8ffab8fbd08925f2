#!/usr/bin/env bash
# Times a 1,000,000-row, 8-column result two ways against the scripted TDS
# peer (no SQL Server can run here): FreeTDS's bsqldb printing it to
# /dev/null, and the program's execute_query answering over the loopback
# bridge, rows written straight into the row text. The peer replays one
# prebuilt token stream for both. Prints both times and their ratio.
# Usage: backend/bench/sqlserver_bench.sh [rows]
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
trap stop_bench EXIT
if [ -z "${QDB_MSSQL_DIR:-}" ]; then start_sqlserver_peer "$work" >/dev/null; fi

user=bench_$$
query="SELECT * FROM bench_rows"
printf '{"rules":[{"match":"^SELECT \\\\* FROM bench_rows","respond":[{"bench":{"rows":%d}}]}]}' "$rows" \
  >"$QDB_MSSQL_DIR/scripts/$user.json"
printf '[bench]\n\thost = %s\n\tport = %s\n\ttds version = 7.4\n\tclient charset = UTF-8\n' \
  "$QDB_MSSQL_HOST" "$QDB_MSSQL_PLAIN_PORT" >"$work/freetds.conf"
# Once unmeasured: the peer builds its token stream on first use.
echo "$query" | FREETDSCONF=$work/freetds.conf bsqldb -S bench -U "$user" -P pw >/dev/null 2>&1

start=$(date +%s.%N)
echo "$query" | FREETDSCONF=$work/freetds.conf bsqldb -S bench -U "$user" -P pw >/dev/null 2>&1
bsqldb_s=$(echo "$(date +%s.%N) - $start" | bc)

start_serve "$binary" "$work"
config=$(printf '{"config":{"id":"bench","name":"bench","driver":"sqlserver","host":"%s","port":%s,"username":"%s","password":"pw"}}' \
  "$QDB_MSSQL_HOST" "$QDB_MSSQL_PLAIN_PORT" "$user")
bridge_call connect "$config" -o /dev/null
idle_kb=$(serve_peak_kb)
cpu_before=$(serve_cpu_s)
ours_s=$(bridge_call execute_query "{\"connectionId\":\"bench\",\"query\":\"$query\"}" \
  -o "$work/result.json" -w '%{time_total}')
peak_kb=$(serve_peak_kb)
cpu_after=$(serve_cpu_s)
bytes=$(stat -c %s "$work/result.json")
grep -q '"rows":\[\[1,' "$work/result.json" || { echo "unexpected answer: $(head -c 300 "$work/result.json")"; exit 1; }

echo "rows: $rows, answer: $((bytes / 1048576)) MiB of JSON"
printf 'bsqldb > /dev/null: %6.2f s\n' "$bsqldb_s"
printf 'execute_query:      %6.2f s\n' "$ours_s"
awk -v a="$ours_s" -v b="$bsqldb_s" 'BEGIN { printf "time ratio %.2f (target <= 1.5)\n", a / b }'
report_call_peak "$idle_kb" "$peak_kb" "$bytes" "$cpu_before" "$cpu_after"
rm -f "$QDB_MSSQL_DIR/scripts/$user.json"
