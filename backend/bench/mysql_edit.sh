#!/usr/bin/env bash
# update_row of one cell after a page read, against MariaDB, for this tree's
# build and the builds of older commits (the same bench source built in each),
# run in turn round after round (interleaved, as the machine's load changes).
# Prints each run, then each build's medians over the rounds of the median
# wall time and the processor time a call.
# Usage: backend/bench/mysql_edit.sh [rounds] [calls] [commit...]
# (this tree's bench: build/backend/bench/mysql_edit_bench; each commit is
# exported with git archive and built in a temporary directory, or in
# $BENCH_TREES, where a build made before is used again).
set -euo pipefail
cd "$(dirname "$0")/../.."
rounds=${1:-7}
calls=${2:-2000}
shift 2 || shift $# || true
commits=("$@")

work=$(mktemp -d /tmp/quenfeldb-bench.XXXXXX)
source scripts/lib/servers.sh
trap 'stop_servers; rm -rf "$work"' EXIT

binaries=(build/backend/bench/mysql_edit_bench)
trees=${BENCH_TREES:-$work}
for commit in "${commits[@]}"; do
  src="$trees/src-$commit"
  if [ -x "$src/build/backend/bench/mysql_edit_bench" ]; then
    binaries+=("$src/build/backend/bench/mysql_edit_bench")
    continue
  fi
  mkdir -p "$src"
  git archive "$commit" | tar -x -C "$src"
  cp backend/bench/mysql_edit_bench.cpp "$src/backend/bench/"
  grep -q mysql_edit_bench "$src/backend/bench/CMakeLists.txt" ||
    printf 'add_executable(mysql_edit_bench mysql_edit_bench.cpp)\ntarget_link_libraries(mysql_edit_bench PRIVATE qdb_mysql qdb_warnings)\n' \
      >>"$src/backend/bench/CMakeLists.txt"
  cmake -S "$src" -B "$src/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$work/cmake-$commit.log" 2>&1 ||
    { tail -20 "$work/cmake-$commit.log"; exit 1; }
  cmake --build "$src/build" -j4 --target mysql_edit_bench >"$work/build-$commit.log" 2>&1 ||
    { tail -20 "$work/build-$commit.log"; exit 1; }
  binaries+=("$src/build/backend/bench/mysql_edit_bench")
done

if [ -z "${QDB_MYSQL_PORT:-}" ]; then start_mariadb "$work" >/dev/null; fi

results="$work/results"
names=(this "${commits[@]}")
for round in $(seq "$rounds"); do
  for i in "${!binaries[@]}"; do
    out=$("${binaries[$i]}" "$calls" 1)
    echo "round $round ${names[$i]}: $out"
    sed "s|^|$i |" <<<"$out" >>"$results"
  done
done
echo "medians over $rounds rounds of $calls calls (microseconds a call):"
for i in "${!binaries[@]}"; do
  for column in 3 7; do
    awk -v b="$i" -v c="$column" '$1 == b { print $c }' "$results" | sort -g |
      awk '{ v[NR] = $1 } END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.1f\n", m }' \
      >"$work/m"
    [ "$column" = 3 ] && wall=$(cat "$work/m") || cpu=$(cat "$work/m")
  done
  printf '%-10s wall %8s  cpu %8s\n' "${names[$i]}" "$wall" "$cpu"
done
