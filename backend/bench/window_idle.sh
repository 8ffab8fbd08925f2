#!/usr/bin/env bash
# Processor time of the window at rest, under Xvfb: the home screen, then a
# connected SQLite query tab, each resting SECONDS after it has settled. The
# figure is the window's processes summed (the program, WebKit's web and
# network processes) in per cent of one core; the X server's share is printed
# beside it. RUNS runs, each in a fresh program; with BASELINE set to another
# build folder, its runs are interleaved with this build's, for a before and
# after. Prints the medians and the load average.
# Usage: backend/bench/window_idle.sh [seconds] [runs]   (BASELINE=/path/to/build)
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-30}
runs=${2:-3}
builds=(${BUILD:-build})
[ -n "${BASELINE:-}" ] && builds=("$BASELINE" "${BUILD:-build}")
for b in "${builds[@]}"; do
  [ -x "$b/backend/bench/window_bench" ] || { echo "no $b/backend/bench/window_bench: build the window_bench target" >&2; exit 1; }
done

work=$(mktemp -d /tmp/quenfeldb-idle.XXXXXX)
xvfb_pid=""
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
export DISPLAY=":$(head -1 "$work/display")"

config=$(printf '{"id":"idle","name":"idle","driver":"sqlite","host":"","port":0,"username":"","password":"","database":"main","filePath":"%s"}' "$work/idle.db")
args=$(printf '{"config":%s,"settleMs":4000,"restMs":%d}' "$config" $((seconds * 1000)))

# Runs window_bench, sampling the processor time of it, its descendants and
# the X server every half second; prints "home_pct tab_pct xvfb_home_pct
# xvfb_tab_pct home_repaints tab_repaints" (repaints of the view a second, "-"
# from a window_bench that does not count them).
sample='
import json, os, subprocess, sys, time
bench, script, args, xvfb = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
def ticks(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12]), int(fields[1])
    except OSError:
        return 0, -1
def tree(root):
    parents = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            parents[int(name)] = ticks(int(name))
    total, ours = 0, {root}
    grew = True
    while grew:
        grew = False
        for pid, (_, ppid) in parents.items():
            if ppid in ours and pid not in ours:
                ours.add(pid); grew = True
    return sum(parents[p][0] for p in ours if p in parents)
child = subprocess.Popen([bench, script, args], stdout=subprocess.PIPE, text=True)
samples = []
while child.poll() is None:
    samples.append((time.time() * 1000, tree(child.pid), ticks(xvfb)[0]))
    time.sleep(0.5)
out = child.stdout.read().splitlines()
spans = json.loads(out[0])
if not spans.get("connected"):
    sys.exit(f"not connected: {out[0]}")
hz = os.sysconf("SC_CLK_TCK")
def share(span, k):
    inside = [s for s in samples if span["from"] <= s[0] <= span["to"]]
    a, b = inside[0], inside[-1]
    return 100.0 * (b[k] - a[k]) / hz / ((b[0] - a[0]) / 1000)
counted = [line for line in out if line.startswith("repaints")]
draws = [int(x) for x in counted[0].split()[1:]] if counted else None
def rate(span):
    if draws is None:
        return "-"
    seen = sum(1 for d in draws if span["from"] <= d <= span["to"])
    return "%.1f" % (seen / ((span["to"] - span["from"]) / 1000))
print(" ".join([f"{share(spans[name], k):.1f}" for k in (1, 2) for name in ("home", "tab")]
               + [rate(spans[name]) for name in ("home", "tab")]))
'

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
declare -A home tab xhome xtab rhome rtab
for run in $(seq "$runs"); do
  for b in "${builds[@]}"; do
    rm -rf "$work/config" "$work/idle.db"
    mkdir -p "$work/config"
    read -r h t xh xt rh rt < <(XDG_CONFIG_HOME="$work/config" python3 -c "$sample" "$b/backend/bench/window_bench" \
      backend/bench/window_idle.js "$args" "$xvfb_pid")
    home[$b]+="$h " tab[$b]+="$t " xhome[$b]+="$xh " xtab[$b]+="$xt " rhome[$b]+="$rh " rtab[$b]+="$rt "
    echo "run $run, $b: home screen $h %, query tab $t % (X server $xh %, $xt %; repaints a second $rh, $rt), load $(cut -d' ' -f1 /proc/loadavg)"
  done
done

median() { [ "$1" = - ] && { echo -; return; }; printf '%s\n' $@ | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
echo "load average (1, 5, 15 min): $load_before before the runs, $(cut -d' ' -f1-3 /proc/loadavg) after"
echo "medians of $runs interleaved runs, ${seconds} s of rest each, per cent of one core summed over the window's processes (target <= 3 on the home screen):"
for b in "${builds[@]}"; do
  printf '  %-28s home screen %5.1f %%  query tab %5.1f %%   (X server %.1f %%, %.1f %%; repaints a second %s, %s)\n' "$b" \
    "$(median ${home[$b]})" "$(median ${tab[$b]})" "$(median ${xhome[$b]})" "$(median ${xtab[$b]})" \
    "$(median ${rhome[$b]})" "$(median ${rtab[$b]})"
done
