#!/usr/bin/env bash
# What a person waits for: N runs of `./run demo --window`, each timing the
# installer's first visible window, its first painted page, the whole run and
# the installer's own time in it, beside the first window of a minimal GTK
# program started just before it on the same display (the floor). Run by
# hand, never by CI. See README.md.
#
#   bench/startup/run.sh [RUNS] [--deferred]
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=${ORU_ROOT:-$(cd "$HERE/../.." && pwd)}
RUNS=10
DEMO_ARGS=(--window)
for arg in "$@"; do
  case "$arg" in
    --deferred) DEMO_ARGS+=(--deferred) ;;
    ''|*[!0-9]*) echo "usage: $0 [RUNS] [--deferred]" >&2; exit 2 ;;
    *) RUNS=$arg ;;
  esac
done
for tool in Xvfb xdotool import python3 pkg-config g++; do
  command -v "$tool" >/dev/null || { echo "$0: $tool is missing (./run deps installs it)" >&2; exit 1; }
done
pkg-config --exists x11 xdamage gtk+-3.0 || { echo "$0: the X11, XDamage and GTK 3 headers are missing" >&2; exit 1; }

WORK=${BENCH_DIR:-$(mktemp -d /tmp/oru-startup-bench.XXXXXX)}
mkdir -p "$WORK"
g++ -O2 -std=c++20 -o "$WORK/probe" "$HERE/first_window_probe.cpp" $(pkg-config --cflags --libs x11 xdamage)
g++ -O2 -std=c++20 -o "$WORK/floor" "$HERE/floor_window.cpp" $(pkg-config --cflags --libs gtk+-3.0)

# The installer runs under this: the floor window first, then the installer
# under the probe, while the log watcher stamps each line of its log with
# the monotonic clock the probe uses (the log itself has whole seconds).
cat >"$WORK/launch.sh" <<'LAUNCH'
#!/usr/bin/env bash
out=$1; shift
work=$(dirname "$out")
python3 - "$ORU_TEMP_DIR" "$out.lines" <<'WATCH' &
import os, sys, time
temp, out = sys.argv[1], sys.argv[2]
paths = [os.path.join(temp, "Quorvane/ORU/qvORU.log"), os.path.join(temp, "oru-0/Quorvane/ORU/qvORU.log")]
offset, log = 0, None
with open(out, "w") as sink:
    open(out + ".ready", "w").close()
    while True:
        if log is None:
            log = next((p for p in paths if os.path.exists(p)), None)
        if log is not None:
            with open(log, "rb") as f:
                f.seek(offset)
                data = f.read()
            end = data.rfind(b"\n") + 1
            if end:
                now = time.monotonic_ns()
                for line in data[:end].decode("utf-8", "replace").splitlines():
                    sink.write("%d\t%s\n" % (now, line))
                sink.flush()
                offset += end
        time.sleep(0.002)
WATCH
watcher=$!
# Ready before the floor and the installer start, so that it stamps the log
# from the installer's first line on and competes with neither's start.
for _ in $(seq 200); do [ -e "$out.lines.ready" ] && break; sleep 0.01; done
"$work/probe" "$out.floor" "Floor window" -- "$work/floor" || true
rc=0
"$work/probe" "$out" "Quorvane Studio" -- "$@" || rc=$?
sleep 0.1  # the last lines
kill "$watcher" 2>/dev/null || true
exit "$rc"
LAUNCH
chmod +x "$WORK/launch.sh"

echo "== $RUNS runs of ./run demo ${DEMO_ARGS[*]} in $ROOT (work folder $WORK)"
for i in $(seq "$RUNS"); do
  if ORU_DEMO_LAUNCHER="$WORK/launch.sh $WORK/run.$i" "$ROOT/run" demo "${DEMO_ARGS[@]}" >"$WORK/demo.$i.out" 2>&1; then
    echo "run $i: ok"
  else
    echo "run $i: the demo failed ($WORK/demo.$i.out)"
  fi
done

python3 - "$WORK" "$RUNS" <<'PY'
import os, re, statistics, sys
work, runs = sys.argv[1], int(sys.argv[2])

def probe(path):
    if not os.path.exists(path):
        return None
    line = open(path).read().split("\n")[0]
    return {k: float(v) for k, v in re.findall(r"(\w+)=(-?[\d.]+)", line)}

def union_ms(intervals):
    total, end = 0, None
    for a, b in sorted(intervals):
        if end is None or a > end:
            total += b - a
            end = b
        elif b > end:
            total += b - end
            end = b
    return total / 1e6

rows = {k: [] for k in ("floor window", "first window", "first paint", "whole run", "waiting for the user",
                        "package downloads", "package runs", "installer's own time")}
for i in range(1, runs + 1):
    oru, floor = probe("%s/run.%d" % (work, i)), probe("%s/run.%d.floor" % (work, i))
    if floor and floor["window_ms"] >= 0:
        rows["floor window"].append(floor["window_ms"])
    if not oru or oru["exit"] != 0 or oru["window_ms"] < 0:
        continue
    start = int(oru["start_ns"])
    lines = []
    for raw in open("%s/run.%d.lines" % (work, i), errors="replace"):
        t, _, text = raw.rstrip("\n").partition("\t")
        lines.append((int(t), text))
    def times(part):
        return [t for t, text in lines if part in text]
    shown = start + int(oru["window_ms"] * 1e6)
    end = start + int(oru["run_ms"] * 1e6)
    waits, downloads, package_runs = [], [], []
    clicks = times("] OnClick install.")
    if clicks:
        waits.append((shown, clicks[0]))
    begins, ends = times("multi, thread begin."), times("multi, download success.")
    if begins and ends:
        downloads.append((min(begins), max(ends)))
    for a, b in zip(times("] RunExe: "), times("] RunExe ret=")):
        package_runs.append((a, b))
    rows["first window"].append(oru["window_ms"])
    if oru["paint_ms"] >= 0:
        rows["first paint"].append(oru["paint_ms"])
    rows["whole run"].append(oru["run_ms"])
    rows["waiting for the user"].append(union_ms(waits))
    rows["package downloads"].append(union_ms(downloads))
    rows["package runs"].append(union_ms(package_runs))
    rows["installer's own time"].append(oru["run_ms"] - union_ms(waits + downloads + package_runs))

print("%-22s %5s %9s %9s %9s %9s" % ("ms", "runs", "median", "min", "max", "stdev"))
for name, values in rows.items():
    if not values:
        print("%-22s %5d" % (name, 0))
        continue
    sd = statistics.stdev(values) if len(values) > 1 else 0.0
    print("%-22s %5d %9.1f %9.1f %9.1f %9.1f" % (name, len(values), statistics.median(values), min(values),
                                                 max(values), sd))
first, floor = rows["first window"], rows["floor window"]
if first and floor:
    print("first_window_over_floor=%.2f" % (statistics.median(first) / statistics.median(floor)))
PY
