#!/usr/bin/env bash
# Reads a whole table of ROWS rows (default 1000000, 8 columns) from MariaDB
# twice in one run: `mariadb --quick -B` printing it, and this program's
# execute_query answering over the loopback bridge. Prints both times, both
# peak memories and their ratios (target: time at most 1.5x, memory at most 3x).
# Usage: backend/bench/mysql_bench.sh [ROWS]   (after scripts/build)
set -euo pipefail
cd "$(dirname "$0")/../.."
rows=${1:-1000000}
# QDB_BENCH_PROGRAM runs another build of the program (an older one, to compare).
program=${QDB_BENCH_PROGRAM:-build/backend/quenfeldb}
[ -x "$program" ] || { echo "build first: scripts/build"; exit 1; }

work=$(mktemp -d /tmp/quenfeldb-bench.XXXXXX)
source scripts/lib/servers.sh
source backend/bench/serve.sh
trap stop_bench EXIT
if [ -z "${QDB_MYSQL_HOST:-}" ]; then
  start_mariadb "$work" >/dev/null || exit 1
fi
client=(mariadb --no-defaults -h "$QDB_MYSQL_HOST" -P "$QDB_MYSQL_PORT" -u "$QDB_MYSQL_USER"
  "-p$QDB_MYSQL_PASSWORD" --skip-ssl)

echo "loading $rows rows"
"${client[@]}" <<SQL
DROP DATABASE IF EXISTS qdb_bench;
CREATE DATABASE qdb_bench CHARACTER SET utf8mb4;
USE qdb_bench;
CREATE TABLE qdb_bench.big (
  id BIGINT PRIMARY KEY, name VARCHAR(40) NOT NULL, qty INT, price DECIMAL(12,2),
  created DATETIME(3), doc JSON, flag BOOL, score DOUBLE);
INSERT INTO qdb_bench.big
  SELECT seq, CONCAT('name ', seq), seq % 1000, seq / 100, '2024-01-02 03:04:05.123' + INTERVAL seq SECOND,
         CONCAT('{"n":', seq, ',"tag":"t', seq % 7, '"}'), seq % 2, seq * 0.25
  FROM seq_1_to_${rows};
SQL

query="SELECT * FROM qdb_bench.big"
# Peak memory (KiB) and wall time of a command, printed as "SECONDS KIB".
measure() { /usr/bin/time -f "%e %M" "$@" 2>&1 >/dev/null | tail -1; }

read -r cli_s cli_kb < <(measure "${client[@]}" --quick -B -e "$query")

# The program over its loopback bridge; its peak memory is read from /proc.
start_serve "$program" "$work"
config=$(printf '{"id":"b","name":"b","driver":"mariadb","host":"%s","port":%s,"username":"%s","password":"%s","sslMode":"disabled"}' \
  "$QDB_MYSQL_HOST" "$QDB_MYSQL_PORT" "$QDB_MYSQL_USER" "$QDB_MYSQL_PASSWORD")
bridge_call connect "{\"config\":$config}" -o /dev/null
base_kb=$(serve_peak_kb)
cpu_before=$(serve_cpu_s)
start=$(date +%s.%N)
bridge_call execute_query "{\"connectionId\":\"b\",\"query\":\"$query\"}" -o "$work/result.json"
end=$(date +%s.%N)
our_kb=$(serve_peak_kb)
cpu_after=$(serve_cpu_s)
got=$(grep -o '\],\[' "$work/result.json" | wc -l)
our_s=$(echo "$end - $start" | bc -l)

printf 'rows                        %d (answer %d bytes, %d rows)\n' "$rows" \
  "$(stat -c %s "$work/result.json")" "$((got + 1))"
printf 'mariadb --quick -B          %8.2f s  %8d KiB peak\n' "$cli_s" "$cli_kb"
printf 'execute_query over bridge   %8.2f s  %8d KiB peak (%d KiB before the query)\n' \
  "$our_s" "$our_kb" "$base_kb"
printf 'ratio                       %8.2f x time  %6.2f x memory\n' \
  "$(echo "$our_s / $cli_s" | bc -l)" "$(echo "$our_kb / $cli_kb" | bc -l)"
report_call_peak "$base_kb" "$our_kb" "$(stat -c %s "$work/result.json")" "$cpu_before" "$cpu_after"
