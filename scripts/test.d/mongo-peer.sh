#!/usr/bin/env bash
# The MongoDB wire-protocol peer of the C++ tests, checked with the official
# MongoDB Node driver (node's test runner).
set -uo pipefail
cd "$(dirname "$0")/../../backend/tests/db/mongo/peer"
work=${1:-$(mktemp -d /tmp/quenfeldb-mongo-peer.XXXXXX)}
log="$work/mongo-peer.log"
node --test --test-reporter=tap peer.test.mjs 2>&1 | tee "$log"
p=$(grep -E '^# pass [0-9]+' "$log" | tail -1 | awk '{print $3}')
f=$(grep -E '^# fail [0-9]+' "$log" | tail -1 | awk '{print $3}')
if [ -n "$p" ] && [ -n "$f" ]; then
  echo "SUITE $p passed, $f failed"
else
  echo "SUITE 0 passed, 1 failed"
fi
