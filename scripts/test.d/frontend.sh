#!/usr/bin/env bash
# Front-end suite: Vitest for stores and pure functions, then the end-to-end
# tests in headless Chromium against `quenfeldb --serve`. The profile and
# connection tests run inside a private D-Bus session with a fresh, unlocked
# gnome-keyring.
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

count_node_test() {
  local log=$1 p f
  p=$(grep -E '^# pass [0-9]+' "$log" | tail -1 | awk '{print $3}')
  f=$(grep -E '^# fail [0-9]+' "$log" | tail -1 | awk '{print $3}')
  if [ -n "$p" ] && [ -n "$f" ]; then
    passed=$((passed + p))
    failed=$((failed + f))
  else
    failed=$((failed + 1))
  fi
}

report="$work/vitest.json"
rm -f "$report"
npx vitest run --reporter=default --reporter=json --outputFile="$report"
count_vitest "$report"

log="$work/e2e.log"
node --test --test-reporter=tap --test-concurrency=1 e2e/frame.test.mjs e2e/tabs.test.mjs e2e/grid.test.mjs e2e/editing.test.mjs e2e/filters.test.mjs e2e/documents.test.mjs e2e/export.test.mjs e2e/statusBar.test.mjs e2e/update.test.mjs e2e/memory.test.mjs 2>&1 | tee "$log"
count_node_test "$log"

log="$work/e2e-profiles.log"
../backend/tests/shell/with_keyring.sh node --test --test-reporter=tap e2e/profiles.test.mjs 2>&1 | tee "$log"
count_node_test "$log"

# The connection list and dialog also need the test servers that scripts/test started.
log="$work/e2e-connections.log"
../backend/tests/shell/with_keyring.sh node --test --test-reporter=tap e2e/connections.test.mjs 2>&1 | tee "$log"
count_node_test "$log"

# The query editor and the saved queries: SQLite, the PostgreSQL test server and saved profiles.
for name in editor savedQueries; do
  log="$work/e2e-$name.log"
  ../backend/tests/shell/with_keyring.sh node --test --test-reporter=tap "e2e/$name.test.mjs" 2>&1 | tee "$log"
  count_node_test "$log"
done

# The object tree, the table dialogs, the structure editor and the column editor against the same servers.
log="$work/e2e-tree.log"
node --test --test-reporter=tap --test-concurrency=1 e2e/tree.test.mjs e2e/tableTools.test.mjs e2e/editColumns.test.mjs 2>&1 | tee "$log"
count_node_test "$log"

echo "SUITE $passed passed, $failed failed"
