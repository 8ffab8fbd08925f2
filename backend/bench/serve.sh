# Sourced by the benchmarks: the program's loopback bridge in a fresh process
# (so its peak memory is one result's), and calls to it.

serve_pid=""

# The exit trap of a benchmark that started its servers with start_servers'
# helpers into $work: ends the program, the servers and the folder.
stop_bench() {
  [ -n "$serve_pid" ] && kill "$serve_pid" 2>/dev/null
  stop_servers
  rm -rf "$work"
}

# start_serve PROGRAM WORK: sets serve_pid, serve_base and serve_token.
start_serve() {
  local program=$1 work=$2 url
  "$program" --serve --port 0 >"$work/serve.out" 2>"$work/serve.err" &
  serve_pid=$!
  for _ in $(seq 100); do [ -s "$work/serve.out" ] && break; sleep 0.05; done
  url=$(head -1 "$work/serve.out")
  serve_base=${url%%/\?token=*}
  serve_token=${url##*token=}
}

# bridge_call COMMAND BODY [curl options]
bridge_call() {
  local command=$1 body=$2
  shift 2
  curl -sS --fail-with-body -X POST -H "X-Quenfeldb-Token: $serve_token" -H "Content-Type: application/json" \
    --data-binary "$body" "$serve_base/ipc/$command" "$@"
}

# The peak resident memory of the program so far, in KiB.
serve_peak_kb() { awk '/VmHWM/ {print $2}' "/proc/$serve_pid/status"; }
