#!/usr/bin/env bash
# The fresh-machine start: `scripts/run --serve --port 0` from the checkout
# installs, builds and starts the program, which answers a call over its
# loopback bridge and then stops.
set -uo pipefail
cd "$(dirname "$0")/../.."
work=${1:-$(mktemp -d /tmp/quenfeldb-run.XXXXXX)}
passed=0
failed=0

check() {
  local name=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
  else
    echo "FAILED: $name"
    failed=$((failed + 1))
  fi
}

out="$work/run.out"
err="$work/run.err"
XDG_CONFIG_HOME="$work/run-config" scripts/run --serve --port 0 >"$out" 2>"$err" &
pid=$!  # the program's own once scripts/run has exec'd it
# The first start may build everything.
for _ in $(seq 9000); do
  [ -s "$out" ] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
url=$(head -1 "$out")
check "the first line is the address with its token" \
  grep -qE '^http://127\.0\.0\.1:[0-9]+/\?token=[A-Za-z0-9_-]+$' <<<"$url"
base=${url%%/\?token=*}
token=${url##*token=}

answer=$(curl -sS --max-time 10 -X POST -H "X-Quenfeldb-Token: $token" -H "Content-Type: application/json" \
  --data-binary '{}' "$base/ipc/is_packaged_msix" 2>&1)
check "a call is answered" test "$answer" = "false"
status=$(curl -sS --max-time 10 -o /dev/null -w '%{http_code}' "$base/" 2>&1)
check "the page is served" test "$status" = "200"

kill -TERM "$pid" 2>/dev/null
stopped() {
  for _ in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null
  return 1
}
check "the program stops" stopped
if [ "$failed" -gt 0 ]; then
  echo "--- scripts/run standard error (last lines):"
  tail -20 "$err"
fi

echo "SUITE $passed passed, $failed failed"
