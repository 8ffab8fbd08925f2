#!/usr/bin/env bash
# One Scan item of N short attributes read two ways: in process (get_rows
# against dynamodb_wide_bench's loopback peer) and end to end (get_rows over
# the program's loopback bridge, curl's total time, against the same peer).
# Prints the medians and their ratios to N = 1,000: a linear read stays near
# N / 1,000 (target: 40,000 within 40x).
# Usage: backend/bench/dynamodb_wide_bench.sh [N ...]   (after building
# quenfeldb and dynamodb_wide_bench; QDB_BENCH_PROGRAM=path times another
# build of the program end to end)
set -euo pipefail
cd "$(dirname "$0")/../.."
program=${QDB_BENCH_PROGRAM:-build/backend/quenfeldb}
bench=build/backend/bench/dynamodb_wide_bench
[ -x "$program" ] && [ -x "$bench" ] || { echo "build first: quenfeldb and dynamodb_wide_bench"; exit 1; }
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(1000 5000 10000 20000 40000)
[[ " ${sizes[*]} " == *" 1000 "* ]] || sizes=(1000 "${sizes[@]}")

work=$(mktemp -d /tmp/quenfeldb-bench.XXXXXX)
source backend/bench/serve.sh
peer_pid=""
stop() {
  [ -n "$serve_pid" ] && kill "$serve_pid" 2>/dev/null
  [ -n "$peer_pid" ] && kill "$peer_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap stop EXIT

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
"$bench" "${sizes[@]}" | awk 'NR > 1 { print $1, $2, $4 }' >"$work/in_process"

# The peer reads until its input ends: a pipe that stays open while we run.
mkfifo "$work/peer.in"
"$bench" --peer <"$work/peer.in" >"$work/peer.out" &
peer_pid=$!
exec 3>"$work/peer.in"
for _ in $(seq 100); do [ -s "$work/peer.out" ] && break; sleep 0.05; done
port=$(head -1 "$work/peer.out")
start_serve "$program" "$work"
config=$(printf '{"id":"b","name":"b","driver":"dynamodb","host":"127.0.0.1","port":%s,"username":"bench","password":"bench"}' "$port")
bridge_call connect "{\"config\":$config}" -o /dev/null

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
for n in "${sizes[@]}"; do
  runs=$(( (n < 20000 ? 100000 / n : 5) | 1 ))
  body="{\"connectionId\":\"b\",\"database\":\"default\",\"table\":\"w$n\",\"limit\":10,\"offset\":0,\"filters\":[]}"
  bridge_call get_rows "$body" -o /dev/null  # the peer makes its body
  for _ in $(seq "$runs"); do bridge_call get_rows "$body" -o "$work/page.json" -w '%{time_total}\n'; done |
    median >"$work/e2e.$n"
  columns=$(python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))["columns"]))' "$work/page.json")
  [ "$columns" -eq "$n" ] || { echo "get_rows answered $columns columns, not $n"; exit 1; }
  echo "$n $(cat "$work/e2e.$n")"
done >"$work/end_to_end"

printf '%-11s %13s %8s %13s %8s %13s %8s\n' attributes "in-proc wall" "x 1,000" "in-proc cpu" "x 1,000" \
  "end-to-end s" "x 1,000"
join <(sort "$work/in_process") <(sort "$work/end_to_end") | sort -n | awk '
  $1 == 1000 { w = $2; c = $3; e = $4 }
  { printf "%-11d %13.4f %8.1f %13.4f %8.1f %13.4f %8.1f\n", $1, $2, $2 / w, $3, $3 / c, $4, $4 / e }'
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
