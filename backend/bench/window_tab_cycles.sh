#!/usr/bin/env bash
# Memory of the window over repeated reads: a PostgreSQL table tab of
# ROWS rows of a SIZE-byte text column opened, refreshed and closed CYCLES
# times in one program under Xvfb, REST_MS after each close. Prints the
# resident memory of the program and of its web process after each cycle, and
# the growth from the 2nd cycle to the last (target: within 80 MiB each, at
# 20 rows of 3 MB over 10 cycles). Uses the server of QDB_PG_* when set, else
# starts its own; BENCH_WINDOW names another window_bench to time.
# Usage: backend/bench/window_tab_cycles.sh [cycles] [rows] [size] [rest_ms]
set -euo pipefail
cd "$(dirname "$0")/../.."
cycles=${1:-10}
rows=${2:-20}
size=${3:-3000000}
rest_ms=${4:-3000}
binary=$(realpath -m build/backend/quenfeldb)
window_bench=${BENCH_WINDOW:-build/backend/bench/window_bench}
source backend/bench/serve.sh
build_window_bench "$binary" "$window_bench"

work=$(mktemp -d /tmp/quenfeldb-bench.XXXXXX)
chmod 755 "$work"
source scripts/lib/servers.sh
trap stop_bench EXIT
if [ -z "${QDB_PG_HOST:-}" ]; then start_postgres "$work" >/dev/null || exit 1; fi

PGPASSWORD=$QDB_PG_PASSWORD psql -q -h "$QDB_PG_HOST" -p "$QDB_PG_PORT" -U "$QDB_PG_USER" -d postgres \
  -v ON_ERROR_STOP=1 -v rows="$rows" -v size="$size" >/dev/null <<'SQL'
DROP TABLE IF EXISTS bench_cycle_text;
CREATE TABLE bench_cycle_text (id int PRIMARY KEY, body text);
INSERT INTO bench_cycle_text SELECT g, repeat('p', :size) FROM generate_series(1, :rows) AS g;
SQL
args=$(jq -cn --arg host "$QDB_PG_HOST" --argjson port "$QDB_PG_PORT" --arg user "$QDB_PG_USER" \
  --arg password "$QDB_PG_PASSWORD" --argjson cycles "$cycles" --argjson rest "$rest_ms" \
  '{config: {id: "pg", name: "pg", driver: "postgres", host: $host, port: $port, username: $user,
    password: $password, database: "postgres"}, database: "public", table: "bench_cycle_text",
    cycles: $cycles, restMs: $rest}')

mkdir -p "$work/config"
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
out=$(XDG_CONFIG_HOME="$work/config" xvfb-run -a -s "-screen 0 1600x1000x24" \
  "$window_bench" backend/bench/tab_cycles.js "$args" 2>"$work/stderr") ||
  { echo "$out" >&2; cat "$work/stderr" >&2; exit 1; }
jq -e '.rows' <<<"$(sed -n 1p <<<"$out")" >/dev/null || { echo "unexpected answer: $(sed -n 1p <<<"$out")" >&2; exit 1; }
echo "load average (1, 5, 15 min): $load_before before, $(cut -d' ' -f1-3 /proc/loadavg) after"
echo "$rows rows of $size bytes, resident MiB after each cycle (program / web process):"
sed -n 's/^mark cycle-\([0-9]*\) program KiB \([0-9]*\) web process KiB \([0-9]*\)$/\1 \2 \3/p' <<<"$out" |
  awk -v last="$cycles" '{ p = int($2 / 1024); w = int($3 / 1024); printf "  cycle %2d: %5d / %5d\n", $1, p, w
    if ($1 == 2) { p2 = p; w2 = w } if ($1 == last) { pl = p; wl = w } }
    END { printf "growth from cycle 2 to %d: program %+d MiB, web process %+d MiB\n", last, pl - p2, wl - w2 }'
