# Test servers on loopback, each in its own folder under the test run's
# work folder. Each start_* exports the address its tests read.
# shellcheck shell=bash

server_pids=()

start_servers() {
  local work=$1
  : "$work"
}

stop_servers() {
  local pid
  for pid in "${server_pids[@]:-}"; do
    [ -n "$pid" ] && kill "$pid" 2>/dev/null
  done
  wait 2>/dev/null
}
