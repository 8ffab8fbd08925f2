# Sourced by the benchmarks: the 8-column table bench_rows of ROWS rows on the
# server of QDB_PG_*.
# make_bench_rows ROWS
make_bench_rows() {
  local rows=$1
  PGPASSWORD=$QDB_PG_PASSWORD psql -h "$QDB_PG_HOST" -p "$QDB_PG_PORT" -U "$QDB_PG_USER" -d postgres -X -q \
    -v ON_ERROR_STOP=1 >/dev/null <<SQL
SET client_min_messages = warning;
DROP TABLE IF EXISTS bench_rows;
CREATE TABLE bench_rows (id bigint PRIMARY KEY, n int, name text, price numeric(12,2),
                         at timestamp, doc jsonb, flag boolean, ratio float8);
INSERT INTO bench_rows
SELECT g, g % 1000, 'name ' || g, (g % 100000) / 100.0,
       timestamp '2024-01-01' + g * interval '1.5 second',
       jsonb_build_object('k', g, 's', 'v' || (g % 7)), g % 2 = 0, g / 7.0
FROM generate_series(1, $rows) g;
ANALYZE bench_rows;
SQL
}
