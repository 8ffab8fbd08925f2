#!/usr/bin/env bash
# A key page whose one value is a collection of MEMBERS members (default
# 1000000), read through the loopback bridge, against redis-cli reading the
# same value: a set of prefixed members (member:0 ...) and one of plain
# numbers against `SMEMBERS | LC_ALL=C sort`, a hash against `HGETALL`, a
# sorted set against `ZRANGE 0 -1 WITHSCORES`, a list against `LRANGE 0 -1`.
# Prints the median of REPS runs (default 5) of each and their ratio (target:
# at most 1.0). With a second program (another build), both are timed in the
# same run, turn about, and printed side by side. ONLY=<type> times that one.
# Uses the server of QDB_REDIS_* when set, else starts its own.
# Usage: backend/bench/redis_value_pages.sh [MEMBERS] [OTHER_PROGRAM]   (after scripts/build)
set -euo pipefail
cd "$(dirname "$0")/../.."
members=${1:-1000000}
other=${2:-}
reps=${REPS:-5}
program=build/backend/quenfeldb
[ -x "$program" ] || { echo "build first: scripts/build"; exit 1; }
[ -z "$other" ] || [ -x "$other" ] || { echo "no program at $other"; exit 1; }

work=$(mktemp -d /tmp/quenfeldb-bench.XXXXXX)
source scripts/lib/servers.sh
source backend/bench/serve.sh
cli=(true)
other_pid=""
cleanup() {
  "${cli[@]}" FLUSHDB >/dev/null 2>&1 || true
  [ -n "$other_pid" ] && kill "$other_pid" 2>/dev/null
  stop_bench
}
trap cleanup EXIT
if [ -z "${QDB_REDIS_PORT:-}" ]; then start_redis "$work" >/dev/null || exit 1; fi
db=10
cli=(redis-cli -h "$QDB_REDIS_HOST" -p "$QDB_REDIS_PORT" -n "$db")

# load COMMAND KEY FORMAT: COMMAND KEY followed by the words FORMAT makes of
# each number 0 .. MEMBERS-1 (printf with the number once or twice), 1,000 at a time.
load() {
  awk -v n="$members" -v cmd="$1" -v key="$2" -v fmt="$3" 'BEGIN {
    words = gsub(/%d/, "%d", fmt)
    for (i = 0; i < n; i += 1000) {
      last = i + 999 >= n ? n - 1 : i + 999
      printf "*%d\r\n$%d\r\n%s\r\n$%d\r\n%s\r\n", 2 + words * (last - i + 1), length(cmd), cmd, length(key), key
      for (j = i; j <= last; j++) {
        line = sprintf(fmt, j, j)
        split(line, part, " ")
        for (w = 1; w <= words; w++) printf "$%d\r\n%s\r\n", length(part[w]), part[w]
      }
    }
  }' | "${cli[@]}" --pipe >/dev/null
}

echo "loading 5 values of $members members into database $db"
"${cli[@]}" FLUSHDB >/dev/null
load SADD prefixed "member:%d"
load SADD numbers "%d"
load HSET fields "field:%d %d"
load ZADD scores "%d member:%d"
load RPUSH items "item:%d"

now() { date +%s.%N; }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

start_serve "$program" "$work"
# A loaded machine may take longer than start_serve waits to start the program.
for _ in $(seq 600); do [ -s "$work/serve.out" ] && break; sleep 0.1; done
url=$(head -1 "$work/serve.out")
after_base=${url%%/\?token=*} after_token=${url##*token=}
if [ -n "$other" ]; then
  mkdir -p "$work/other"
  "$other" --serve --port 0 >"$work/other/serve.out" 2>"$work/other/serve.err" &
  other_pid=$!
  for _ in $(seq 600); do [ -s "$work/other/serve.out" ] && break; sleep 0.1; done
  url=$(head -1 "$work/other/serve.out")
  before_base=${url%%/\?token=*} before_token=${url##*token=}
fi
config=$(printf '{"id":"b","name":"b","driver":"redis","host":"%s","port":%s,"username":"","password":""}' \
  "$QDB_REDIS_HOST" "$QDB_REDIS_PORT")
# call BASE TOKEN COMMAND BODY OUT
call() {
  curl -sS --fail-with-body -X POST -H "X-Quenfeldb-Token: $2" -H "Content-Type: application/json" \
    --data-binary "$4" "$1/ipc/$3" -o "$5"
}
call "$after_base" "$after_token" connect "{\"config\":$config}" /dev/null
[ -z "$other" ] || call "$before_base" "$before_token" connect "{\"config\":$config}" /dev/null

# page BASE TOKEN TABLE KEY: the page of that one key, checked to hold it.
page() {
  call "$1" "$2" get_rows "{\"connectionId\":\"b\",\"database\":\"$db\",\"table\":\"$3\",\"limit\":100,\"offset\":0,\"filters\":[{\"logic\":\"and\",\"column\":\"key\",\"operator\":\"eq\",\"value\":\"$4\"}]}" \
    "$work/page.json"
  head -c 1000 "$work/page.json" | grep -qF "\"rows\":[[\"$4\"" ||
    { echo "no page of $4: $(head -c 300 "$work/page.json")" >&2; return 1; }
}
peer() {
  case $1 in
    set) "${cli[@]}" SMEMBERS "$2" | LC_ALL=C sort >/dev/null ;;
    hash) "${cli[@]}" HGETALL "$2" >/dev/null ;;
    zset) "${cli[@]}" ZRANGE "$2" 0 -1 WITHSCORES >/dev/null ;;
    list) "${cli[@]}" LRANGE "$2" 0 -1 >/dev/null ;;
  esac
}
seconds() { local t0; t0=$(now); "$@" || return 1; echo "$(now) - $t0" | bc -l; }

if [ -n "$other" ]; then
  printf '%-24s %10s %10s %10s %8s %8s\n' "value" "redis-cli" "before s" "after s" "before" "after"
else
  printf '%-24s %10s %10s %8s\n' "value" "redis-cli" "page s" "ratio"
fi
for value in "set prefixed" "set numbers" "hash fields" "zset scores" "list items"; do
  read -r table key <<<"$value"
  [ -z "${ONLY:-}" ] || [ "$ONLY" = "$table" ] || continue
  cli_t=() before_t=() after_t=()
  for _ in $(seq "$reps"); do
    t=$(seconds peer "$table" "$key") || exit 1
    cli_t+=("$t")
    if [ -n "$other" ]; then
      t=$(seconds page "$before_base" "$before_token" "$table" "$key") || exit 1
      before_t+=("$t")
    fi
    t=$(seconds page "$after_base" "$after_token" "$table" "$key") || exit 1
    after_t+=("$t")
  done
  cli_s=$(printf '%s\n' "${cli_t[@]}" | median)
  after_s=$(printf '%s\n' "${after_t[@]}" | median)
  if [ -n "$other" ]; then
    before_s=$(printf '%s\n' "${before_t[@]}" | median)
    printf '%-24s %10.3f %10.3f %10.3f %8.2f %8.2f\n' "$table $key" "$cli_s" "$before_s" "$after_s" \
      "$(echo "$before_s / $cli_s" | bc -l)" "$(echo "$after_s / $cli_s" | bc -l)"
  else
    printf '%-24s %10.3f %10.3f %8.2f\n' "$table $key" "$cli_s" "$after_s" "$(echo "$after_s / $cli_s" | bc -l)"
  fi
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
