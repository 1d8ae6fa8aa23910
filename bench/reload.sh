#!/usr/bin/env bash
# What a SIGHUP reload costs with a large configuration: SERVERS servers at a 1 s refresh (a
# closed port, so every cycle is a quick failed connect), then a file that adds 10 and removes
# 10. Reports the reload's own time (the "took" of its record), the main thread's CPU over the
# reload against the same length of time without one, and how much later than one refresh
# after the previous cycle the untouched collectors' cycles began while it ran.
#
#   bench/reload.sh [SERVERS]                  # default 500
#   SKERRY_BUILD=build/mine bench/reload.sh    # default build/release
set -euo pipefail
cd "$(dirname "$0")/.."

servers=${1:-500}
build=${SKERRY_BUILD:-build/release}
binary=$build/sabrel-skerry
[ -x "$binary" ] || { echo "missing $binary: cmake --build --preset release" >&2; exit 1; }
. bench/scratch.sh

write_config() { # FIRST LAST: servers dbFIRST..dbLAST
  python3 - "$1" "$2" >"$tmp/c.toml.new" <<'PY'
import sys
first, last = int(sys.argv[1]), int(sys.argv[2])
print('Refresh = "1s"')
for i in range(first, last + 1):
    print('[[Server]]\nName = "db%d"\nConnStr = "host=127.0.0.1 port=1 user=x dbname=x"\nTags = ["t%d"]' % (i, i % 10))
PY
  mv "$tmp/c.toml.new" "$tmp/c.toml"
}

write_config 0 $((servers - 1))
port=$(free_port)
"$binary" -l "127.0.0.1:$port" --logfile "$tmp/log" "$tmp/c.toml" &
pid=$!
pids+=("$pid")
until grep -q "sabrel-skerry is running" "$tmp/log" 2>/dev/null; do sleep 0.1; done
sleep 3 # every collector past its first cycle

main_cpu() { # the main thread's CPU time so far, in ns
  cut -d' ' -f1 "/proc/$pid/task/$pid/schedstat"
}

# The cycles of ten untouched servers, sampled every 50 ms for WINDOW seconds.
watch_cycles() {
  python3 - "$port" "$1" <<'PY'
import json, sys, time, urllib.request
port, window = int(sys.argv[1]), float(sys.argv[2])
names = ["db%d" % i for i in range(10, 20)]
seen = {n: [] for n in names}
end = time.time() + window
while time.time() < end:
    for n in names:
        with urllib.request.urlopen("http://127.0.0.1:%d/api/v1/server/%s" % (port, n)) as r:
            at = json.load(r)["fetched_at"]
        if not seen[n] or seen[n][-1] != at:
            seen[n].append(at)
    time.sleep(0.05)
def secs(t):
    from datetime import datetime
    return datetime.fromisoformat(t[:26].rstrip("Z")).timestamp()
late = 0.0
for n, ts in seen.items():
    for a, b in zip(ts, ts[1:]):
        late = max(late, secs(b) - secs(a) - 1.0)
print("%.1f" % (late * 1000))
PY
}

before=$(main_cpu)
quiet_late=$(watch_cycles 4)
quiet=$(($(main_cpu) - before))

write_config 10 $((servers + 9))
before=$(main_cpu)
(sleep 1 && kill -HUP "$pid") &
reload_late=$(watch_cycles 4)
loaded=$(($(main_cpu) - before))
until grep -q "configuration reloaded" "$tmp/log"; do sleep 0.1; done

grep "configuration reloaded" "$tmp/log" | sed 's/^.*configuration reloaded/reload:/'
echo "main thread CPU over 4 s: without a reload $((quiet / 1000)) us, with one $((loaded / 1000)) us (difference $(((loaded - quiet) / 1000)) us)"
echo "untouched collectors, latest cycle start past its refresh: without a reload ${quiet_late} ms, with one ${reload_late} ms"
