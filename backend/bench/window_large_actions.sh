#!/usr/bin/env bash
# The actions on a page of large values against a small page of as many rows,
# in the window under Xvfb and in headless Chromium over `--serve`, RUNS times
# each, interleaved, each in a fresh program: a PostgreSQL table tab of 20
# rows with a 3 MB text column and one of 20 short rows. Per page and host,
# prints the medians of each quick-filter keystroke's time (typing "p-end" a
# second after a click in the box, and emptying it again, from the input to
# the next frame; target: within 100 ms of the small page's), of the value editor's open time on the first row's
# long value, to its dialog on screen and to the whole value in it (target: within 1 s), and of one keystroke
# in it; and the resident memory of the program and of the web process (the
# window) or renderer (Chromium) before the tab is opened, at the peak and
# 5 s after the tab is closed (target: within 100 MiB of before, in the window).
# Uses the server of QDB_PG_* when set, else starts its own. BENCH_PROGRAM and
# BENCH_WINDOW name other builds to time. With BENCH_SAVE=1 the editor's edit is
# saved and then discarded before the tab closes, instead of cancelled.
# Usage: backend/bench/window_large_actions.sh [runs]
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
if [ -z "${QDB_PG_HOST:-}" ]; then start_postgres "$work" >/dev/null || exit 1; fi

echo "loading the pages"
PGPASSWORD=$QDB_PG_PASSWORD psql -q -h "$QDB_PG_HOST" -p "$QDB_PG_PORT" -U "$QDB_PG_USER" -d postgres \
  -v ON_ERROR_STOP=1 >/dev/null <<'SQL'
DROP TABLE IF EXISTS bench_large_text, bench_small_text;
CREATE TABLE bench_large_text (id int PRIMARY KEY, body text);
CREATE TABLE bench_small_text (id int PRIMARY KEY, body text);
INSERT INTO bench_large_text SELECT g, repeat('p', 3000000) FROM generate_series(1, 20) AS g;
INSERT INTO bench_small_text SELECT g, 'p row ' || g FROM generate_series(1, 20) AS g;
SQL
pg_config=$(jq -cn --arg host "$QDB_PG_HOST" --argjson port "$QDB_PG_PORT" --arg user "$QDB_PG_USER" \
  --arg password "$QDB_PG_PASSWORD" \
  '{id: "pg", name: "pg", driver: "postgres", host: $host, port: $port, username: $user,
    password: $password, database: "postgres"}')

cases=("large|bench_large_text" "small|bench_small_text")
# One run's figures: keystroke median and max, editor open, editor keystroke,
# memory before, peak, after (MiB) of the program and the page's process.
figures() {
  local out=$1 page_peak=$2
  local json
  json=$(sed -n 1p <<<"$out")
  jq -e '.rows' <<<"$json" >/dev/null || { echo "unexpected answer: $json" >&2; return 1; }
  mib() { sed -n "s/^mark $1 program KiB \([0-9]*\) [a-z ]*KiB \([0-9]*\)$/\\$2/p" <<<"$out"; }
  echo "$(jq -r '"\(.keyMedianMs) \(.keyMaxMs) \(.shownMs) \(.openMs) \(.typeMs) \(.chars) \(.whole) \(.keys | map(.rows) | join(","))"' <<<"$json")" \
    "$(( $(mib before 1) / 1024 )) $(( $(sed -n 's/^program peak KiB //p' <<<"$out") / 1024 )) $(( $(mib closed 1) / 1024 ))" \
    "$(( $(mib before 2) / 1024 )) $(( $(sed -n "s/^$page_peak KiB //p" <<<"$out") / 1024 )) $(( $(mib closed 2) / 1024 ))"
}
declare -A results
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
for run in $(seq "$runs"); do
  for c in "${cases[@]}"; do
    IFS='|' read -r name table <<<"$c"
    args=$(jq -cn --argjson config "$pg_config" --arg table "$table" --arg save "${BENCH_SAVE:-0}" \
      '{config: $config, database: "public", table: $table, save: ($save == "1")}')
    mkdir -p "$work/window-$run-$name" "$work/chromium-$run-$name"
    w=$(XDG_CONFIG_HOME="$work/window-$run-$name" xvfb-run -a -s "-screen 0 1600x1000x24" \
      "$window_bench" backend/bench/large_actions.js "$args") || true
    f=$(figures "$w" "web process peak") || exit 1
    results[window,$name]+="$f;"
    echo "run $run, $name, window: $f"
    out=$(XDG_CONFIG_HOME="$work/chromium-$run-$name" QUENFELDB_BIN="$binary" BENCH_VIEWPORT=1280x800 \
      node backend/bench/chromium_call.mjs backend/bench/large_actions.js "$args") || true
    f=$(figures "$out" "renderer peak") || exit 1
    results[chromium,$name]+="$f;"
    echo "run $run, $name, chromium: $f"
  done
done

median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
column() { local n=$1; shift; for s in "$@"; do read -ra f <<<"$s"; echo "${f[$n]}"; done; }
echo "load average (1, 5, 15 min): $load_before before the runs, $(cut -d' ' -f1-3 /proc/loadavg) after"
echo "medians of $runs interleaved runs; times in ms, memory in MiB resident (before opening / peak / 5 s after closing)"
printf '%-6s %-9s %8s %8s %8s %8s %8s %10s %17s %17s  %s\n' page host "key" "key max" "shown" "editor" "ed. key" \
  "chars" "program" "web/renderer" "rows after each key"
for c in "${cases[@]}"; do
  name=${c%%|*}
  for host in window chromium; do
    IFS=';' read -ra samples <<<"${results[$host,$name]}"
    m() { median $(column "$1" "${samples[@]}"); }
    printf '%-6s %-9s %8s %8s %8s %8s %8s %10s %17s %17s  %s\n' "$name" "$host" "$(m 0)" "$(m 1)" "$(m 2)" "$(m 3)" \
      "$(m 4)" "$(m 5)" "$(m 8)/$(m 9)/$(m 10)" "$(m 11)/$(m 12)/$(m 13)" "$(column 7 "${samples[0]}")"
  done
done
echo "key: one quick-filter keystroke on the page (typing p-end, then emptying it); shown: the value editor's dialog"
echo "on screen, editor: with the whole value in it, opened on the first row's longest value; ed. key: one keystroke"
echo "in it; chars: the characters the editor held"
