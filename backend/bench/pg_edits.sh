#!/usr/bin/env bash
# update_row, insert_row, a 100-row page and SELECT 1 through the PostgreSQL
# driver, on a table without triggers, on one keyed by citext and on one
# keyed by an enum (pg_calls_bench edits), for this tree's build and the builds of older
# commits (the same bench source built in each), run in turn round after
# round (interleaved, as the machine's load changes). Prints each run, then
# each build's medians over the rounds of the median wall time, the
# program's processor time and the server backend's processor time a call,
# and with CALLGRIND=1 callgrind's instructions a call of each kind.
# Usage: backend/bench/pg_edits.sh [rounds] [calls] [commit...]
# (this tree's bench: build/backend/bench/pg_calls_bench; each commit is
# exported with git archive and built in a temporary directory, or in
# $BENCH_TREES, where a build made before is used again).
set -euo pipefail
cd "$(dirname "$0")/../.."
rounds=${1:-7}
calls=${2:-500}
shift 2 || shift $# || true
commits=("$@")

work=$(mktemp -d /tmp/quenfeldb-bench.XXXXXX)
# The server runs as another user (nobody, under root), who must reach its folder.
chmod 755 "$work"
source scripts/lib/servers.sh
trap 'stop_servers; rm -rf "$work"' EXIT

binaries=(build/backend/bench/pg_calls_bench)
trees=${BENCH_TREES:-$work}
for commit in "${commits[@]}"; do
  src="$trees/src-$commit"
  mkdir -p "$src"
  [ -f "$src/CMakeLists.txt" ] || git archive "$commit" | tar -x -C "$src"
  cp backend/bench/pg_calls_bench.cpp "$src/backend/bench/"
  grep -q pg_calls_bench "$src/backend/bench/CMakeLists.txt" ||
    printf 'add_executable(pg_calls_bench pg_calls_bench.cpp)\ntarget_link_libraries(pg_calls_bench PRIVATE qdb_postgres qdb_warnings)\n' \
      >>"$src/backend/bench/CMakeLists.txt"
  cmake -S "$src" -B "$src/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$work/cmake-$commit.log" 2>&1 ||
    { tail -20 "$work/cmake-$commit.log"; exit 1; }
  cmake --build "$src/build" -j4 --target pg_calls_bench >"$work/build-$commit.log" 2>&1 ||
    { tail -20 "$work/build-$commit.log"; exit 1; }
  binaries+=("$src/build/backend/bench/pg_calls_bench")
done

if [ -z "${QDB_PG_PORT:-}" ]; then start_postgres "$work" >/dev/null; fi

names=(this "${commits[@]}")
results="$work/results"
for round in $(seq "$rounds"); do
  for i in "${!binaries[@]}"; do
    out=$("${binaries[$i]}" edits "$calls")
    echo "round $round ${names[$i]}:"
    echo "$out"
    sed "s|^|$i |" <<<"$out" >>"$results"
  done
done
median() { sort -g | awk '{ v[NR] = $1 } END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.1f", m }'; }
echo "medians over $rounds rounds of $calls calls (microseconds a call):"
for kind in $(awk '$1 == 0 { print $2 }' "$results" | awk '!seen[$0]++'); do
  for i in "${!binaries[@]}"; do
    wall=$(awk -v b="$i" -v k="$kind" '$1 == b && $2 == k { print $4 }' "$results" | median)
    cpu=$(awk -v b="$i" -v k="$kind" '$1 == b && $2 == k { print $6 }' "$results" | median)
    server=$(awk -v b="$i" -v k="$kind" '$1 == b && $2 == k { print $8 }' "$results" | median)
    printf '%-14s %-10s wall %8s  cpu %7s  server %7s\n' "$kind" "${names[$i]}" "$wall" "$cpu" "$server"
  done
done
if [ -n "${CALLGRIND:-}" ]; then
  echo "callgrind, instructions a call (100 calls of each kind alone):"
  for kind in update insert page select citext-update citext-insert citext-page enum-update enum-insert; do
    for i in "${!binaries[@]}"; do
      valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file="$work/cg.out" \
        "${binaries[$i]}" edits 100 "$kind" >/dev/null 2>"$work/cg.log"
      total=$(awk '/^summary:/ { print $2 }' "$work/cg.out")
      printf '%-14s %-10s %10d\n' "$kind" "${names[$i]}" $((total / 100))
    done
  done
fi
