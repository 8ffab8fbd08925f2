#!/usr/bin/env bash
# Front-end suite: Vitest for stores and pure functions.
set -uo pipefail
cd "$(dirname "$0")/../../frontend"
work=${1:-$(mktemp -d /tmp/quenfeldb-frontend.XXXXXX)}
passed=0
failed=0

count_vitest() {
  local report=$1
  if [ -s "$report" ]; then
    passed=$((passed + $(node -e 'const r=require(process.argv[1]);console.log(r.numPassedTests)' "$report")))
    failed=$((failed + $(node -e 'const r=require(process.argv[1]);console.log(r.numFailedTests)' "$report")))
  else
    failed=$((failed + 1))
  fi
}

report="$work/vitest.json"
rm -f "$report"
npx vitest run --reporter=default --reporter=json --outputFile="$report"
count_vitest "$report"

echo "SUITE $passed passed, $failed failed"
