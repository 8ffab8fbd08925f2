#!/usr/bin/env bash
# Scrolls a 1,000,000-row, 8-column result from top to bottom in the grid,
# one step a frame, in the window under Xvfb and in headless Chromium over
# `--serve` at the window's size, RUNS times each, interleaved, each in a fresh
# program; prints every run, the medians of the frame rates and the load.
# Without a graphics processor the window paints in software, as it does on
# such a machine. Uses the server of QDB_PG_* when set, else starts its own.
# Usage: backend/bench/window_grid_scroll.sh [runs] [rows]
set -euo pipefail
cd "$(dirname "$0")/../.."
runs=${1:-5}
rows=${2:-1000000}
binary=build/backend/quenfeldb
window_bench=build/backend/bench/window_bench
source backend/bench/serve.sh
build_window_bench "$binary" "$window_bench"

work=$(mktemp -d /tmp/quenfeldb-bench.XXXXXX)
chmod 755 "$work"
source scripts/lib/servers.sh
own_server=""
cleanup() {
  [ -n "$own_server" ] && stop_postgres
  rm -rf "$work"
}
trap cleanup EXIT
if [ -z "${QDB_PG_HOST:-}" ]; then start_postgres "$work"; own_server=1; fi

# The grid benchmark's result: numbers, text, a timestamp, a flag, nulls.
query="SELECT g AS id, g * 2 AS doubled, 'row ' || g AS label, g / 3.0::float8 AS ratio,
  timestamp '2024-01-01' + g * interval '1 second' AS ts, (g % 2 = 0) AS flag, md5(g::text) AS hash,
  CASE WHEN g % 10 = 0 THEN NULL ELSE g % 7 END AS maybe FROM generate_series(1, $rows) AS g"
config=$(jq -cn --arg host "$QDB_PG_HOST" --argjson port "$QDB_PG_PORT" --arg user "$QDB_PG_USER" \
  --arg password "$QDB_PG_PASSWORD" \
  '{id: "bench", name: "bench", driver: "postgres", host: $host, port: $port, username: $user,
    password: $password, database: "postgres"}')
args=$(jq -cn --argjson config "$config" --arg query "$query" '{config: $config, query: $query, steps: 600}')

fps() { sed -n 1p <<<"$1" | jq -r .fps; }
check() {
  jq -e --argjson rows "$rows" '.rows == $rows and .reachedEnd' <<<"$(sed -n 1p <<<"$2")" >/dev/null ||
    { echo "$1: unexpected answer: $2"; exit 1; }
}

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
window_fps=() chromium_fps=()
for run in $(seq "$runs"); do
  mkdir -p "$work/window-$run" "$work/chromium-$run"
  out=$(XDG_CONFIG_HOME="$work/window-$run" xvfb-run -a -s "-screen 0 1600x1000x24" \
    "$window_bench" backend/bench/grid_scroll.js "$args")
  check window "$out"
  window_fps+=("$(fps "$out")")
  view=$(sed -n 1p <<<"$out" | jq -r .view)
  out=$(XDG_CONFIG_HOME="$work/chromium-$run" QUENFELDB_BIN="$PWD/$binary" BENCH_VIEWPORT=1280x800 \
    node backend/bench/chromium_call.mjs backend/bench/grid_scroll.js "$args")
  check chromium "$out"
  chromium_fps+=("$(fps "$out")")
  echo "run $run: window ${window_fps[-1]} frames/s (grid $view), chromium ${chromium_fps[-1]} frames/s;" \
    "load $(cut -d' ' -f1 /proc/loadavg)"
done

median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
echo "load average (1, 5, 15 min): $load_before before the runs, $(cut -d' ' -f1-3 /proc/loadavg) after"
echo "rows: $rows, 600 steps top to bottom, medians of $runs interleaved runs"
echo "window (WebKitGTK, Xvfb, software paint): $(median "${window_fps[@]}") frames/s (target >= 45)"
echo "Chromium over --serve, 1280x800:          $(median "${chromium_fps[@]}") frames/s"
