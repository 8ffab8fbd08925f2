#!/usr/bin/env bash
# Times one 1,000,000-row, 8-column execute_query as the page makes it (the
# call and the parse of its answer), in the window under Xvfb and in headless
# Chromium over `--serve`, RUNS times each, interleaved, each in a fresh
# program; prints the medians, their ratio and the window's peak memory (the
# web process's and the program's own) against the answer's size. Uses the server of QDB_PG_* when set,
# else starts its own.
# Usage: backend/bench/window_large_result.sh [rows] [runs]
set -euo pipefail
cd "$(dirname "$0")/../.."
rows=${1:-1000000}
runs=${2:-5}
binary=build/backend/quenfeldb
window_bench=build/backend/bench/window_bench
source backend/bench/serve.sh
build_window_bench "$binary" "$window_bench"

work=$(mktemp -d /tmp/quenfeldb-bench.XXXXXX)
chmod 755 "$work"
source scripts/lib/servers.sh
source backend/bench/pg_rows.sh
serve_pid=""
own_server=""
cleanup() {
  [ -n "$serve_pid" ] && kill "$serve_pid" 2>/dev/null
  [ -n "$own_server" ] && stop_postgres
  rm -rf "$work"
}
trap cleanup EXIT
if [ -z "${QDB_PG_HOST:-}" ]; then start_postgres "$work"; own_server=1; fi
make_bench_rows "$rows"

query="SELECT * FROM bench_rows"
config=$(printf '{"id":"bench","name":"bench","driver":"postgres","host":"%s","port":%s,"username":"%s","password":"%s"}' \
  "$QDB_PG_HOST" "$QDB_PG_PORT" "$QDB_PG_USER" "$QDB_PG_PASSWORD")
args="{\"config\":$config,\"query\":\"$query\"}"

# The answer's size, as the loopback host writes it.
start_serve "$binary" "$work"
bridge_call connect "{\"config\":$config}" -o /dev/null
bridge_call execute_query "{\"connectionId\":\"bench\",\"query\":\"$query\"}" -o "$work/result.json"
bytes=$(stat -c %s "$work/result.json")
kill "$serve_pid"
serve_pid=""

# Other work on the machine moves both figures: its load goes with them.
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

# Each program keeps its settings in a folder of its own.
window_ms=() chromium_ms=() window_kb=() chromium_kb=() program_kb=()
for run in $(seq "$runs"); do
  mkdir -p "$work/window-$run" "$work/chromium-$run"
  out=$(XDG_CONFIG_HOME="$work/window-$run" xvfb-run -a -s "-screen 0 1600x1000x24" \
    "$window_bench" backend/bench/window_call.js "$args")
  window_ms+=("$(sed -n 1p <<<"$out" | sed 's/.*"ms":\([0-9]*\).*/\1/')")
  window_kb+=("$(sed -n 's/^web process peak KiB //p' <<<"$out")")
  program_kb+=("$(sed -n 's/^program peak KiB //p' <<<"$out")")
  grep -q "\"rows\":$rows" <<<"$out" || { echo "window: unexpected answer: $out"; exit 1; }
  out=$(XDG_CONFIG_HOME="$work/chromium-$run" QUENFELDB_BIN="$PWD/$binary" \
    node backend/bench/chromium_call.mjs backend/bench/window_call.js "$args")
  chromium_ms+=("$(sed -n 1p <<<"$out" | sed 's/.*"ms":\([0-9]*\).*/\1/')")
  chromium_kb+=("$(sed -n 's/^renderer peak KiB //p' <<<"$out")")
  grep -q "\"rows\":$rows" <<<"$out" || { echo "chromium: unexpected answer: $out"; exit 1; }
  echo "run $run: window ${window_ms[-1]} ms (web process peak $((window_kb[-1] / 1024)) MiB, program peak $((program_kb[-1] / 1024)) MiB), chromium ${chromium_ms[-1]} ms (renderer peak $((chromium_kb[-1] / 1024)) MiB)"
done

median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
w=$(median "${window_ms[@]}")
c=$(median "${chromium_ms[@]}")

# The web process of the page alone, for scale: connected, one row read, and
# as long open as a timed call (the page's memory grows over its first seconds).
cat >"$work/idle.js" <<'JS'
while (!window.__quenfeldbStores) await new Promise((resolve) => setTimeout(resolve, 50));
const { commands } = window.__quenfeldbStores;
await commands.connect(args.config);
await commands.execute_query(args.config.id, args.query, null);
await new Promise((resolve) => setTimeout(resolve, args.ms));
return "{}";
JS
mkdir -p "$work/idle"
idle=$(XDG_CONFIG_HOME="$work/idle" xvfb-run -a -s "-screen 0 1600x1000x24" "$window_bench" "$work/idle.js" \
  "{\"config\":$config,\"query\":\"$query LIMIT 1\",\"ms\":${w%.*}}")
idle_kb=$(sed -n 's/^web process peak KiB //p' <<<"$idle")
idle_program_kb=$(sed -n 's/^program peak KiB //p' <<<"$idle")
kb=$(median "${window_kb[@]}")
pkb=$(median "${program_kb[@]}")
ckb=$(median "${chromium_kb[@]}")
echo "load average (1, 5, 15 min): $load_before before the runs, $(cut -d' ' -f1-3 /proc/loadavg) after"
echo "rows: $rows, answer: $((bytes / 1048576)) MiB of JSON ($bytes bytes), medians of $runs interleaved runs"
printf 'window (WebKitGTK, Xvfb):   %6.2f s  web process peak %5d MiB\n' "$(awk -v m="$w" 'BEGIN { print m / 1000 }')" $((${kb%.*} / 1024))
printf 'Chromium over --serve:      %6.2f s  renderer peak    %5d MiB\n' "$(awk -v m="$c" 'BEGIN { print m / 1000 }')" $((${ckb%.*} / 1024))
echo "window page alone:                 web process peak $((idle_kb / 1024)) MiB"
echo "window program: peak $((${pkb%.*} / 1024)) MiB, $((idle_program_kb / 1024)) MiB with the page alone"
awk -v w="$w" -v c="$c" -v kb="$kb" -v idle="$idle_kb" -v b="$bytes" 'BEGIN {
  printf "time ratio %.2f (target <= 1.2), web process peak / answer %.2f (target <= 4), ", w / c, kb * 1024 / b
  printf "its growth over the page alone / answer %.2f\n", (kb - idle) * 1024 / b }'
awk -v p="$pkb" -v idle="$idle_program_kb" -v b="$bytes" 'BEGIN {
  printf "program growth over the page alone %.0f MiB (target <= the answer + 64 = %.0f MiB)\n", (p - idle) / 1024, b / 1048576 + 64 }'
