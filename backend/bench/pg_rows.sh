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

# The table bench_kinds of ROWS rows, one column of each kind a large result
# most often holds: int, bigint past 2^53, numeric, text with quotes,
# timestamptz, bool, bytea and jsonb with a decimal written as 2.50.
# make_bench_kinds ROWS
make_bench_kinds() {
  local rows=$1
  PGPASSWORD=$QDB_PG_PASSWORD psql -h "$QDB_PG_HOST" -p "$QDB_PG_PORT" -U "$QDB_PG_USER" -d postgres -X -q \
    -v ON_ERROR_STOP=1 >/dev/null <<SQL
SET client_min_messages = warning;
DROP TABLE IF EXISTS bench_kinds;
CREATE TABLE bench_kinds (n int, id bigint, price numeric(14,4), name text, at timestamptz, flag boolean,
                          raw bytea, doc jsonb);
INSERT INTO bench_kinds
SELECT g % 100000, g * 9007199254741, (g % 1000000) / 7.0, 'name ' || g || ' "q"',
       timestamptz '2024-01-01 00:00:00+00' + g * interval '1.25 second', g % 3 = 0,
       decode(md5(g::text), 'hex'),
       jsonb_build_object('id', g, 'score', ((g % 1000) / 4.0)::numeric(8,2),
                          'tags', jsonb_build_array('a', 'b' || (g % 5)), 'ok', g % 2 = 0)
FROM generate_series(1::bigint, $rows) g;
ANALYZE bench_kinds;
SQL
}
