#!/usr/bin/env bash
# Processor time of the PostgreSQL driver for one result of 400,000 rows of
# four time columns (time, timetz, timestamp, timestamptz, with fractions),
# read by execute_query: libpq's parse and the conversion into the answer's
# rows, without the bridge. Prints each run and the least. Uses the server of
# QDB_PG_* when set, else starts its own.
# Usage: backend/bench/pg_time_columns.sh [rows] [runs]
set -euo pipefail
cd "$(dirname "$0")/../.."
rows=${1:-400000}
runs=${2:-7}
# QDB_BENCH_PROGRAM runs another build of pg_time_bench (an older one, to compare).
binary=${QDB_BENCH_PROGRAM:-build/backend/bench/pg_time_bench}
if [ ! -x "$binary" ]; then
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build -j3 --target pg_time_bench >/dev/null
fi

work=$(mktemp -d /tmp/quenfeldb-bench.XXXXXX)
chmod 755 "$work"
source scripts/lib/servers.sh
started=""
cleanup() {
  [ -n "$started" ] && stop_postgres
  rm -rf "$work"
}
trap cleanup EXIT
if [ -z "${QDB_PG_HOST:-}" ]; then start_postgres "$work"; started=1; fi

PGPASSWORD=$QDB_PG_PASSWORD psql -h "$QDB_PG_HOST" -p "$QDB_PG_PORT" -U "$QDB_PG_USER" -d postgres -X -q \
  -v ON_ERROR_STOP=1 >/dev/null <<SQL
SET client_min_messages = warning;
DROP TABLE IF EXISTS bench_times;
CREATE TABLE bench_times (t time, tz timetz, ts timestamp, tstz timestamptz);
INSERT INTO bench_times
SELECT time '00:00' + g * interval '0.137 second', timetz '00:00+05:30' + g * interval '0.25 second',
       timestamp '2024-01-01' + g * interval '1.5 second',
       timestamptz '2024-01-01 00:00+00' + g * interval '0.001 second'
FROM generate_series(1, $rows) g;
ANALYZE bench_times;
SQL
echo "rows: $rows x 4 time columns"
"$binary" "SELECT * FROM bench_times" "$runs"
