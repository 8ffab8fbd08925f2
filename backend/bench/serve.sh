# Sourced by the benchmarks: the program's loopback bridge in a fresh process
# (so its peak memory is one result's), and calls to it.

serve_pid=""

# build_window_bench PROGRAM WINDOW_BENCH: builds both when either is missing.
build_window_bench() {
  [ -x "$1" ] && [ -x "$2" ] && return
  (cd frontend && npm run build) >/dev/null
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build -j3 --target quenfeldb window_bench >/dev/null
}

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
  # The whole first line, its token included: a loaded machine may show it half written.
  for _ in $(seq 400); do grep -q 'token=.*$' "$work/serve.out" 2>/dev/null && break; sleep 0.05; done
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

# The processor time of the program so far (user and system), in seconds:
# under load a steadier figure than the wall time.
serve_cpu_s() {
  awk -v hz="$(getconf CLK_TCK)" '{ sub(/.*\) /, ""); printf "%.2f\n", ($12 + $13) / hz }' "/proc/$serve_pid/stat"
}

# The peak of one call over the program's idle figure, against the answer's
# size (target: at most the answer + 64 MiB), the call's processor time and
# the load it ran under.
# report_call_peak IDLE_KB PEAK_KB ANSWER_BYTES CPU_BEFORE_S CPU_AFTER_S
report_call_peak() {
  local idle_kb=$1 peak_kb=$2 bytes=$3
  awk -v i="$idle_kb" -v p="$peak_kb" -v b="$bytes" 'BEGIN {
    over = (p - i) / 1024; answer = b / 1048576
    printf "call peak: %d MiB idle, %d MiB peak, %.1f MiB over idle for a %.1f MiB answer (target <= %.1f): %s\n",
      i / 1024, p / 1024, over, answer, answer + 64, over <= answer + 64 ? "met" : "NOT met" }'
  awk -v a="$4" -v b="$5" 'BEGIN { printf "call processor time: %.2f s\n", b - a }'
  echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
}
