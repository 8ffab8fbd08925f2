#!/usr/bin/env bash
# Times a 1,000,000-row, 8-column result (int, bigint, numeric, text,
# timestamptz, bool, bytea, jsonb) two ways against one PostgreSQL server,
# interleaved round by round: `psql -At` printing the table, and the
# program's execute_query answering over the loopback bridge, each round in a
# fresh process. Prints each round's wall and processor time (user + system)
# of both, their medians and ratios, and the program's peak memory. Uses the
# server of QDB_PG_* when set, else starts its own. BENCH_SSLMODE sets the
# sslmode of both (default prefer).
# Usage: backend/bench/postgres_large_result.sh [rows] [rounds]
set -euo pipefail
cd "$(dirname "$0")/../.."
rows=${1:-1000000}
rounds=${2:-5}
# QDB_BENCH_PROGRAM runs another build of the program (an older one, to compare).
binary=${QDB_BENCH_PROGRAM:-build/backend/quenfeldb}
[ -x "$binary" ] || scripts/build >/dev/null

work=$(mktemp -d /tmp/quenfeldb-bench.XXXXXX)
chmod 755 "$work"
source scripts/lib/servers.sh
source backend/bench/serve.sh
source backend/bench/pg_rows.sh
serve_pid=""
cleanup() {
  [ -n "$serve_pid" ] && kill "$serve_pid" 2>/dev/null
  stop_postgres
  rm -rf "$work"
}
trap cleanup EXIT
if [ -z "${QDB_PG_HOST:-}" ]; then start_postgres "$work"; fi

export PGPASSWORD=$QDB_PG_PASSWORD
# Both connect with the same sslmode (BENCH_SSLMODE, prefer by default: TLS
# when the server offers it), so that both pay for TLS or neither does.
sslmode=${BENCH_SSLMODE:-prefer}
export PGSSLMODE=$sslmode
psql_args=(-h "$QDB_PG_HOST" -p "$QDB_PG_PORT" -U "$QDB_PG_USER" -d postgres -X -q)
make_bench_kinds "$rows"
query="SELECT * FROM bench_kinds"
config=$(printf '{"config":{"id":"bench","name":"bench","driver":"postgres","host":"%s","port":%s,"username":"%s","password":"%s","sslMode":"%s"}}' \
  "$QDB_PG_HOST" "$QDB_PG_PORT" "$QDB_PG_USER" "$QDB_PG_PASSWORD" "$sslmode")
tls_query="SELECT coalesce((SELECT version FROM pg_stat_ssl WHERE ssl AND pid = pg_backend_pid()), 'no TLS')"
# One read of the table first, so that both read it from the server's cache.
psql "${psql_args[@]}" -At -c "$query" >/dev/null

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
: >"$work/psql" >"$work/ours"
for round in $(seq "$rounds"); do
  # psql: wall, processor time and peak resident memory of the whole client.
  read -r wall user sys kb < <(/usr/bin/time -f "%e %U %S %M" psql "${psql_args[@]}" -At -c "$query" \
    2>&1 >/dev/null | tail -1)
  psql_cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", u + s }')
  echo "$wall $psql_cpu $kb" >>"$work/psql"

  start_serve "$binary" "$work"
  bridge_call connect "$config" -o /dev/null
  if [ "$round" = 1 ]; then
    ours_tls=$(bridge_call execute_query "{\"connectionId\":\"bench\",\"query\":\"$tls_query\"}" |
      sed -n 's/.*"rows":\[\["\([^"]*\)"\].*/\1/p')
    echo "sslmode $sslmode: psql $(psql "${psql_args[@]}" -At -c "$tls_query"), execute_query $ours_tls"
  fi
  idle_kb=$(serve_peak_kb)
  cpu_before=$(serve_cpu_s)
  ours_s=$(bridge_call execute_query "{\"connectionId\":\"bench\",\"query\":\"$query\"}" \
    -o "$work/result.json" -w '%{time_total}')
  cpu_after=$(serve_cpu_s)
  ours_kb=$(serve_peak_kb)
  kill "$serve_pid"
  wait "$serve_pid" 2>/dev/null || true
  serve_pid=""
  ours_cpu=$(awk -v a="$cpu_before" -v b="$cpu_after" 'BEGIN { printf "%.2f", b - a }')
  echo "$ours_s $ours_cpu $ours_kb $idle_kb" >>"$work/ours"
  printf 'round %d: psql -At %5.2f s wall %5.2f s cpu | execute_query %5.2f s wall %5.2f s cpu\n' \
    "$round" "$wall" "$psql_cpu" "$ours_s" "$ours_cpu"
done
bytes=$(stat -c %s "$work/result.json")
grep -q '"rows":\[\[1,9007199254741,' "$work/result.json" ||
  { echo "unexpected answer: $(head -c 300 "$work/result.json")"; exit 1; }

psql_wall=$(cut -d' ' -f1 "$work/psql" | median)
psql_cpu=$(cut -d' ' -f2 "$work/psql" | median)
psql_kb=$(cut -d' ' -f3 "$work/psql" | median)
ours_wall=$(cut -d' ' -f1 "$work/ours" | median)
ours_cpu=$(cut -d' ' -f2 "$work/ours" | median)
ours_kb=$(cut -d' ' -f3 "$work/ours" | median)
idle_kb=$(cut -d' ' -f4 "$work/ours" | median)
echo "rows: $rows, rounds: $rounds, answer: $((bytes / 1048576)) MiB of JSON; medians:"
printf 'psql -At:       %6.2f s wall  %6.2f s processor  peak %5d MiB\n' "$psql_wall" "$psql_cpu" $((psql_kb / 1024))
printf 'execute_query:  %6.2f s wall  %6.2f s processor  peak %5d MiB\n' "$ours_wall" "$ours_cpu" $((ours_kb / 1024))
awk -v a="$ours_wall" -v b="$psql_wall" -v c="$ours_cpu" -v d="$psql_cpu" \
  'BEGIN { printf "wall ratio %.2f (target <= 1), processor ratio %.2f (target <= 1)\n", a / b, c / d }'
report_call_peak "$idle_kb" "$ours_kb" "$bytes" 0 "$ours_cpu"
