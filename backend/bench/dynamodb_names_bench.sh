#!/usr/bin/env bash
# Runs dynamodb_names_bench against DynamoDB Local: the processor time of a
# page of attribute names that collide under a fixed hash beside one of
# ordinary names. Uses the server of QDB_DYNAMODB_* when set, else starts its own.
# Usage: backend/bench/dynamodb_names_bench.sh   (after building dynamodb_names_bench)
set -euo pipefail
cd "$(dirname "$0")/../.."
bench=${QDB_BENCH_PROGRAM:-build/backend/bench/dynamodb_names_bench}
[ -x "$bench" ] || { echo "build first: cmake --build build --target dynamodb_names_bench"; exit 1; }
work=$(mktemp -d /tmp/quenfeldb-bench.XXXXXX)
source scripts/lib/servers.sh
trap 'stop_servers; rm -rf "$work"' EXIT
if [ -z "${QDB_DYNAMODB_PORT:-}" ]; then start_dynamodb "$work" >/dev/null || exit 1; fi
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
"$bench"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
