#!/usr/bin/env bash
# The most memory a key page takes within its bounds, each case in a fresh
# program read through the loopback bridge: its resident peak (VmHWM) over
# the idle one, the answer's size and the time it took.
#  - "names": 15 string keys with names of 4 MiB (60 MiB of the 64 MiB the
#    names of one scan may take), in a real server;
#  - "value and names": a set of 4,850,000 members of 49 bytes (with 99 of
#    the names, a page just under its 256 MiB, and a reply near its own
#    bound, 1.5 times that) beside 1,090 set keys with names of 60 KiB
#    (63.9 MiB of names), and one of 4,950,000 members, whose page is
#    refused; from redis_page_peer.py, which sends the replies a server
#    would without making the page wait for them.
# With a second program (another build), each case runs in both.
# Uses the server of QDB_REDIS_* when set, else starts its own.
# Usage: backend/bench/redis_page_peak.sh [OTHER_PROGRAM]   (after scripts/build)
set -euo pipefail
cd "$(dirname "$0")/../.."
other=${1:-}
program=build/backend/quenfeldb
[ -x "$program" ] || { echo "build first: scripts/build"; exit 1; }
[ -z "$other" ] || [ -x "$other" ] || { echo "no program at $other"; exit 1; }

work=$(mktemp -d /tmp/quenfeldb-bench.XXXXXX)
source scripts/lib/servers.sh
source backend/bench/serve.sh
cli=(true)
peer_pid=""
cleanup() {
  "${cli[@]}" FLUSHDB >/dev/null 2>&1 || true
  [ -n "$peer_pid" ] && kill "$peer_pid" 2>/dev/null
  stop_bench
}
trap cleanup EXIT
if [ -z "${QDB_REDIS_PORT:-}" ]; then start_redis "$work" >/dev/null || exit 1; fi
db=11
cli=(redis-cli -h "$QDB_REDIS_HOST" -p "$QDB_REDIS_PORT" -n "$db")
profile() { printf '{"id":"b","name":"b","driver":"redis","host":"127.0.0.1","port":%s,"username":"","password":""}' "$1"; }
config=$(profile "$QDB_REDIS_PORT")

# keys COUNT LENGTH COMMAND: COUNT keys named n:<number> padded to LENGTH
# bytes, each made by COMMAND name 1 (SET: the value 1, SADD: the member 1).
keys() {
  awk -v n="$1" -v len="$2" -v cmd="$3" 'BEGIN {
    pad = "x"; while (length(pad) < len) pad = pad pad
    for (i = 0; i < n; i++) {
      k = substr(sprintf("n:%06d:", i) pad, 1, len)
      printf "*3\r\n$%d\r\n%s\r\n$%d\r\n%s\r\n$1\r\n1\r\n", length(cmd), cmd, len, k
    }
  }' | "${cli[@]}" --pipe >/dev/null
}

# page_peak PROGRAM TABLE: one page of TABLE in a fresh program.
page_peak() {
  start_serve "$1" "$work"
  # A loaded machine may take longer than start_serve waits to start the program.
  for _ in $(seq 600); do [ -s "$work/serve.out" ] && break; sleep 0.1; done
  local url
  url=$(head -1 "$work/serve.out")
  serve_base=${url%%/\?token=*} serve_token=${url##*token=}
  bridge_call connect "{\"config\":$config}" -o /dev/null
  local idle_kb peak_kb cpu_before cpu_after t0 t1 bytes outcome=page
  idle_kb=$(serve_peak_kb)
  cpu_before=$(serve_cpu_s)
  t0=$(date +%s.%N)
  bridge_call get_rows "{\"connectionId\":\"b\",\"database\":\"$db\",\"table\":\"$2\",\"limit\":100,\"offset\":0,\"filters\":[]}" \
    -o "$work/page.json" 2>/dev/null || outcome="refused: $(head -c 120 "$work/page.json")"
  t1=$(date +%s.%N)
  peak_kb=$(serve_peak_kb)
  cpu_after=$(serve_cpu_s)
  bytes=$(stat -c %s "$work/page.json")
  kill "$serve_pid" 2>/dev/null; wait "$serve_pid" 2>/dev/null || true
  serve_pid=""
  printf '  %-10s %6d MiB over the idle %d MiB, answer %.1f MiB, %.2f s (%.2f s of processor time); %s\n' \
    "$3" $(((peak_kb - idle_kb) / 1024)) $((idle_kb / 1024)) "$(echo "$bytes / 1048576" | bc -l)" \
    "$(echo "$t1 - $t0" | bc -l)" "$(echo "$cpu_after - $cpu_before" | bc -l)" "$outcome"
}
both() {
  page_peak "$program" "$1" "this build"
  [ -z "$other" ] || page_peak "$other" "$1" "other"
}

"${cli[@]}" FLUSHDB >/dev/null
echo "names: 15 string keys with names of 4 MiB"
keys 15 4194304 SET
both string

# The largest value whose page is read beside 99 of those names, and one that passes the page's bound.
for members in 4850000 4950000; do
  echo "value and names: a set of $members members of 49 bytes beside 1,090 set keys with names of 60 KiB"
  python3 backend/bench/redis_page_peer.py "$members" >"$work/peer.port" &
  peer_pid=$!
  for _ in $(seq 600); do [ -s "$work/peer.port" ] && break; sleep 0.1; done
  config=$(profile "$(cat "$work/peer.port")")
  both set
  kill "$peer_pid"; wait "$peer_pid" 2>/dev/null || true
  peer_pid="" ; : >"$work/peer.port"
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
