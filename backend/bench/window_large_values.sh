#!/usr/bin/env bash
# Opens table tabs of large values and, beside each, one of small values with
# as many rows, in the window under Xvfb and in headless Chromium over
# `--serve`, RUNS times each, interleaved, each in a fresh program: a Redis
# page of 21 string keys of 3 MB, a MongoDB page of 30 documents of 2 MB (in
# its document view and in the grid) and a PostgreSQL page of 20 rows with a
# 3 MB text column. Prints, per page and host, the medians of the time from
# the open to the answer in the tab (the call and its parse), from the answer
# to the first row drawn, and from the answer to a click on the first row
# answered on screen (target: within 1 s, and no slower than the small page),
# with the web process's (renderer's) peak memory.
# Uses the servers of QDB_PG_*, QDB_REDIS_* and QDB_MONGO_* when set, else
# starts its own. BENCH_PROGRAM and BENCH_WINDOW name other builds to time.
# Usage: backend/bench/window_large_values.sh [runs]
set -euo pipefail
cd "$(dirname "$0")/../.."
runs=${1:-3}
binary=$(realpath -m "${BENCH_PROGRAM:-build/backend/quenfeldb}")
window_bench=${BENCH_WINDOW:-build/backend/bench/window_bench}
source backend/bench/serve.sh
build_window_bench "$binary" "$window_bench"

work=$(mktemp -d /tmp/quenfeldb-bench.XXXXXX)
chmod 755 "$work"
source scripts/lib/servers.sh
trap stop_bench EXIT
# (Each start is the left of a list: its own failing tests must not end the script.)
if [ -z "${QDB_PG_HOST:-}" ]; then start_postgres "$work" >/dev/null || exit 1; fi
if [ -z "${QDB_REDIS_PORT:-}" ]; then start_redis "$work" >/dev/null || exit 1; fi
if [ -z "${QDB_MONGO_PORT:-}" ]; then start_mongo_peer "$work" >/dev/null || exit 1; fi

echo "loading the pages"
# Redis: database 41 holds the large keys, 42 as many small ones.
redis=(redis-cli -h "$QDB_REDIS_HOST" -p "$QDB_REDIS_PORT")
"${redis[@]}" -n 41 FLUSHDB >/dev/null
"${redis[@]}" -n 42 FLUSHDB >/dev/null
head -c 3000000 /dev/zero | tr '\0' 'r' >"$work/value"
for i in $(seq -w 1 21); do
  "${redis[@]}" -n 41 -x SET "large:$i" <"$work/value" >/dev/null
  "${redis[@]}" -n 42 SET "small:$i" "value $i" >/dev/null
done

# PostgreSQL: 20 rows with a 3 MB text column, and 20 with a short one.
PGPASSWORD=$QDB_PG_PASSWORD psql -q -h "$QDB_PG_HOST" -p "$QDB_PG_PORT" -U "$QDB_PG_USER" -d postgres \
  -v ON_ERROR_STOP=1 >/dev/null <<'SQL'
DROP TABLE IF EXISTS bench_large_text, bench_small_text;
CREATE TABLE bench_large_text (id int PRIMARY KEY, body text);
CREATE TABLE bench_small_text (id int PRIMARY KEY, body text);
INSERT INTO bench_large_text SELECT g, repeat('p', 3000000) FROM generate_series(1, 20) AS g;
INSERT INTO bench_small_text SELECT g, 'row ' || g FROM generate_series(1, 20) AS g;
SQL

# MongoDB: 30 documents of 2 MB, and 30 small ones, written through the program.
pg_config=$(jq -cn --arg host "$QDB_PG_HOST" --argjson port "$QDB_PG_PORT" --arg user "$QDB_PG_USER" \
  --arg password "$QDB_PG_PASSWORD" \
  '{id: "pg", name: "pg", driver: "postgres", host: $host, port: $port, username: $user,
    password: $password, database: "postgres"}')
redis_config=$(jq -cn --arg host "$QDB_REDIS_HOST" --argjson port "$QDB_REDIS_PORT" \
  '{id: "redis", name: "redis", driver: "redis", host: $host, port: $port, username: "", password: ""}')
mongo_config=$(jq -cn --arg host "$QDB_MONGO_HOST" --argjson port "$QDB_MONGO_PORT" --arg user "$QDB_MONGO_USER" \
  --arg password "$QDB_MONGO_PASSWORD" \
  '{id: "mongo", name: "mongo", driver: "mongodb", host: $host, port: $port, username: $user,
    password: $password, database: "bench"}')
start_serve "$binary" "$work"
bridge_call connect "{\"config\":$mongo_config}" -o /dev/null
head -c 2000000 /dev/zero | tr '\0' 'm' >"$work/doc"
for i in $(seq 1 30); do
  jq -cn --rawfile body "$work/doc" --argjson i "$i" \
    '{connectionId: "mongo", database: "bench",
      query: ({insert: "large", documents: [{_id: $i, name: "doc \($i)", body: $body}]} | tojson)}' >"$work/insert.json"
  bridge_call execute_query @"$work/insert.json" -o /dev/null
  jq -cn --argjson i "$i" \
    '{connectionId: "mongo", database: "bench",
      query: ({insert: "small", documents: [{_id: $i, name: "doc \($i)", body: "small \($i)"}]} | tojson)}' \
    >"$work/insert.json"
  bridge_call execute_query @"$work/insert.json" -o /dev/null
done
kill "$serve_pid"
serve_pid=""

# name, profile, database, table, view ("" for the tab's own)
cases=(
  "redis-large|$redis_config|41|string|"
  "redis-small|$redis_config|42|string|"
  "mongo-large-documents|$mongo_config|bench|large|"
  "mongo-small-documents|$mongo_config|bench|small|"
  "mongo-large-grid|$mongo_config|bench|large|table"
  "mongo-small-grid|$mongo_config|bench|small|table"
  "postgres-large|$pg_config|public|bench_large_text|"
  "postgres-small|$pg_config|public|bench_small_text|"
)

# BENCH_CASES: a pattern of the case names to run (all by default).
selected=()
for c in "${cases[@]}"; do [[ ${c%%|*} =~ ${BENCH_CASES:-.} ]] && selected+=("$c"); done
cases=("${selected[@]}")

figure() { sed -n 1p <<<"$1" | jq -r ".$2 // \"-\""; }
declare -A results
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
for run in $(seq "$runs"); do
  for c in "${cases[@]}"; do
    IFS='|' read -r name config database table view <<<"$c"
    args=$(jq -cn --argjson config "$config" --arg database "$database" --arg table "$table" --arg view "$view" \
      '{config: $config, database: $database, table: $table} + (if $view == "" then {} else {view: $view} end)')
    mkdir -p "$work/window-$run-$name" "$work/chromium-$run-$name"
    w=$(XDG_CONFIG_HOME="$work/window-$run-$name" xvfb-run -a -s "-screen 0 1600x1000x24" \
      "$window_bench" backend/bench/large_page.js "$args")
    [ "$(figure "$w" rows)" != "-" ] || { echo "window, $name: unexpected answer: $(sed -n 1p <<<"$w")"; exit 1; }
    kb=$(sed -n 's/^web process peak KiB //p' <<<"$w")
    results[window,$name]+="$(figure "$w" answerMs) $(figure "$w" drawnMs) $(figure "$w" readyMs) $kb;"
    echo "run $run, $name, window: $(sed -n 1p <<<"$w"), web process peak $((kb / 1024)) MiB"
    out=$(XDG_CONFIG_HOME="$work/chromium-$run-$name" QUENFELDB_BIN="$binary" BENCH_VIEWPORT=1280x800 \
      node backend/bench/chromium_call.mjs backend/bench/large_page.js "$args")
    [ "$(figure "$out" rows)" != "-" ] || { echo "chromium, $name: unexpected answer: $(sed -n 1p <<<"$out")"; exit 1; }
    kb=$(sed -n 's/^renderer peak KiB //p' <<<"$out")
    results[chromium,$name]+="$(figure "$out" answerMs) $(figure "$out" drawnMs) $(figure "$out" readyMs) $kb;"
    echo "run $run, $name, chromium: $(sed -n 1p <<<"$out"), renderer peak $((kb / 1024)) MiB"
  done
  echo "run $run done; load $(cut -d' ' -f1 /proc/loadavg)"
done

median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
echo "load average (1, 5, 15 min): $load_before before the runs, $(cut -d' ' -f1-3 /proc/loadavg) after"
echo "medians of $runs interleaved runs, in ms; memory: the web process's (window) or renderer's (Chromium) peak"
printf '%-24s %-9s %9s %9s %17s %9s\n' page host "answer" "drawn" "click answered" "peak MiB"
for c in "${cases[@]}"; do
  name=${c%%|*}
  for host in window chromium; do
    IFS=';' read -ra samples <<<"${results[$host,$name]}"
    answer=() drawn=() ready=() kb=()
    for s in "${samples[@]}"; do
      read -r a d r k <<<"$s"
      answer+=("$a") drawn+=("$d") ready+=("$r") kb+=("$k")
    done
    printf '%-24s %-9s %9s %9s %17s %9d\n' "$name" "$host" "$(median "${answer[@]}")" "$(median "${drawn[@]}")" \
      "$(median "${ready[@]}")" $(($(median "${kb[@]}" | cut -d. -f1) / 1024))
  done
done
echo "answer: from the open to the page in the tab; drawn and click answered: from then on (target: click within 1000 ms)"
