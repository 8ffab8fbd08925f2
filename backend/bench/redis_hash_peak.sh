#!/usr/bin/env bash
# The peak memory of a key page whose one value is a hash of FIELDS small
# fields (default 5000000: fields 1..N, each value its field's number), read
# through the loopback bridge by a fresh program: its resident peak (VmHWM)
# before and after the page (target: under 640 MiB over the idle peak), the
# answer's size and the time it took.
# Uses the server of QDB_REDIS_* when set, else starts its own.
# Usage: backend/bench/redis_hash_peak.sh [FIELDS]   (after scripts/build)
set -euo pipefail
cd "$(dirname "$0")/../.."
fields=${1:-5000000}
program=build/backend/quenfeldb
[ -x "$program" ] || { echo "build first: scripts/build"; exit 1; }

work=$(mktemp -d /tmp/quenfeldb-bench.XXXXXX)
source scripts/lib/servers.sh
source backend/bench/serve.sh
cli=(true)
cleanup() {
  "${cli[@]}" FLUSHDB >/dev/null 2>&1 || true
  stop_bench
}
trap cleanup EXIT
if [ -z "${QDB_REDIS_PORT:-}" ]; then start_redis "$work" >/dev/null || exit 1; fi
db=9
cli=(redis-cli -h "$QDB_REDIS_HOST" -p "$QDB_REDIS_PORT" -n "$db")

echo "loading a hash of $fields fields into database $db"
"${cli[@]}" FLUSHDB >/dev/null
awk -v n="$fields" 'BEGIN { for (i = 1; i <= n; i += 1000) { last = i + 999 > n ? n : i + 999
  printf "*%d\r\n$4\r\nHSET\r\n$1\r\nh\r\n", 2 + 2 * (last - i + 1)
  for (j = i; j <= last; j++) printf "$%d\r\n%d\r\n$%d\r\n%d\r\n", length(j), j, length(j), j } }' |
  "${cli[@]}" --pipe >/dev/null
echo "HLEN: $("${cli[@]}" HLEN h)"

start_serve "$program" "$work"
config=$(printf '{"id":"b","name":"b","driver":"redis","host":"%s","port":%s,"username":"","password":""}' \
  "$QDB_REDIS_HOST" "$QDB_REDIS_PORT")
bridge_call connect "{\"config\":$config}" -o /dev/null
idle_kb=$(serve_peak_kb)
cpu_before=$(serve_cpu_s)
t0=$(date +%s.%N)
bridge_call get_rows "{\"connectionId\":\"b\",\"database\":\"$db\",\"table\":\"hash\",\"limit\":50,\"offset\":0,\"filters\":[]}" \
  -o "$work/page.json" || { echo "get_rows failed: $(head -c 300 "$work/page.json")"; exit 1; }
t1=$(date +%s.%N)
peak_kb=$(serve_peak_kb)
cpu_after=$(serve_cpu_s)
bytes=$(stat -c %s "$work/page.json")
printf 'get_rows: %.2f s (%.2f s of processor time), answer %.1f MiB, peak %d MiB: %d MiB over the idle %d MiB\n' \
  "$(echo "$t1 - $t0" | bc -l)" "$(echo "$cpu_after - $cpu_before" | bc -l)" "$(echo "$bytes / 1048576" | bc -l)" \
  $((peak_kb / 1024)) $(((peak_kb - idle_kb) / 1024)) $((idle_kb / 1024))
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
