#!/usr/bin/env bash
# Medians of short SQL Server calls (1,000 pings, 1,000 execute_query of
# SELECT 1) against the scripted TDS peer, in wall and processor time, for
# one or more builds of sqlserver_calls_bench run in turn, round after round
# (interleaved, as the machine's load changes). Prints each run, then each
# build's medians over the rounds.
# Usage: backend/bench/sqlserver_calls.sh [rounds] [bench binary...]
# (default: build/backend/bench/sqlserver_calls_bench; build older trees'
# bench from this source to compare).
set -euo pipefail
cd "$(dirname "$0")/../.."
rounds=${1:-5}
shift || true
binaries=("$@")
[ ${#binaries[@]} -gt 0 ] || binaries=(build/backend/bench/sqlserver_calls_bench)

work=$(mktemp -d /tmp/quenfeldb-bench.XXXXXX)
chmod 755 "$work"
source scripts/lib/servers.sh
trap 'stop_servers; rm -rf "$work"' EXIT
if [ -z "${QDB_MSSQL_DIR:-}" ]; then start_sqlserver_peer "$work" >/dev/null; fi
user=bench_$$
echo '{}' >"$QDB_MSSQL_DIR/scripts/$user.json"

results="$work/results"
for round in $(seq "$rounds"); do
  for i in "${!binaries[@]}"; do
    out=$("${binaries[$i]}" "$QDB_MSSQL_HOST" "$QDB_MSSQL_PLAIN_PORT" "$user" 1000)
    echo "round $round ${binaries[$i]}: $(tr '\n' ' ' <<<"$out")"
    sed "s|^|$i |" <<<"$out" >>"$results"
    : >"$QDB_MSSQL_DIR/logs/$user.jsonl"  # the peer's log of the run
  done
done
echo "medians over $rounds rounds (microseconds a call):"
for i in "${!binaries[@]}"; do
  for kind in ping select1; do
    for column in 4 6; do
      awk -v b="$i" -v k="$kind" -v c="$column" '$1 == b && $2 == k { print $c }' "$results" | sort -g |
        awk '{ v[NR] = $1 } END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.1f\n", m }' \
        >"$work/m"
      [ "$column" = 4 ] && wall=$(cat "$work/m") || cpu=$(cat "$work/m")
    done
    printf '%-60s %-8s wall %8s  cpu %8s\n' "${binaries[$i]}" "$kind" "$wall" "$cpu"
  done
done
rm -f "$QDB_MSSQL_DIR/scripts/$user.json" "$QDB_MSSQL_DIR/logs/$user.jsonl"
