#!/usr/bin/env bash
# A compressed long run of the daemon under steady load with reloads: history on, SERVERS real
# servers at a 1 s refresh spread over a few throwaway clusters with several databases each,
# STREAMS event streams held open, RATE requests a second against one server's snapshot, one
# server's history and /metrics, and a SIGHUP every RELOAD seconds with a file that adds a few
# servers, removes a few others and changes one, so that collectors come and go.
#
# The run first waits HISTORY (so every history is full and its memory at its bound), then runs
# RUN minutes more. VmRSS, open descriptors and threads are sampled every 10 s; the summary sets
# the samples after the fill against the one at its end.
#
#   bench/soak.sh [RUN_MINUTES] [RELOAD_SECONDS]   # defaults: 20, 60
#   SKERRY_BUILD=build/mine bench/soak.sh          # default build/release
#   Environment: SOAK_SERVERS (50), SOAK_STREAMS (100), SOAK_RATE (200), SOAK_HISTORY (3m),
#   SOAK_CLUSTERS (3), SOAK_DATABASES (4 per cluster), SKERRY_BENCH_MAJOR (17).
set -euo pipefail
cd "$(dirname "$0")/.."

run_minutes=${1:-20}
reload_every=${2:-60}
servers=${SOAK_SERVERS:-50}
streams=${SOAK_STREAMS:-100}
rate=${SOAK_RATE:-200}
history=${SOAK_HISTORY:-3m}
clusters=${SOAK_CLUSTERS:-3}
databases=${SOAK_DATABASES:-4}
major=${SKERRY_BENCH_MAJOR:-17}
build=${SKERRY_BUILD:-build/release}
binary=$build/sabrel-skerry
[ -x "$binary" ] || { echo "missing $binary: cmake --build --preset release" >&2; exit 1; }
case $history in
  *h) fill=$((${history%h} * 3600)) ;;
  *m) fill=$((${history%m} * 60)) ;;
  *s) fill=${history%s} ;;
  *) echo "SOAK_HISTORY takes s, m or h" >&2; exit 2 ;;
esac
. bench/scratch.sh
chmod 755 "$tmp" # the clusters run as the server user

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "soak: servers=$servers streams=$streams rate=$rate/s history=$history run=${run_minutes}m reload=${reload_every}s clusters=$clusters major=$major"

# Each cluster has room for every server's connection plus the added ones.
conns=()
for c in $(seq 1 "$clusters"); do
  facts=$(scripts/pg start "$major" "$tmp/pg$c" --set max_connections=$((servers + 40)) --owner $$)
  for d in $(seq 1 "$databases"); do
    scripts/pg psql "$tmp/pg$c" -q -c "CREATE DATABASE d$d" >/dev/null
  done
  conns+=("$(sed -n 's/^connstr=//p' <<<"$facts" | sed 's/dbname=[^ ]*//')")
done

# The configuration at reload GEN: servers s1..s(SERVERS-CHURN) stay throughout; the last
# CHURN slots hold a window of names that moves by SHIFT at every reload (SHIFT added, SHIFT
# removed), and one of the staying servers, in turn, gets another application_name (changed:
# it reconnects and keeps its name).
churn=10
shift_by=3
write_config() { # GEN
  python3 - "$1" "$servers" "$churn" "$shift_by" "$history" "$databases" "${conns[@]}" >"$tmp/c.toml.new" <<'PY'
import sys
gen, servers, churn, shift, history, dbs = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5], int(sys.argv[6])
conns = sys.argv[7:]
print('Refresh = "1s"\nHistory = "%s"' % history)
stay = servers - churn
names = [("s%d" % i, i) for i in range(1, stay + 1)]
names += [("x%d" % i, stay + 1 + i) for i in range(gen * shift, gen * shift + churn)]
for name, k in names:
    # How many reloads so far chose this server to change.
    times = sum(1 for g in range(1, gen + 1) if g % stay + 1 == k) if k <= stay else 0
    conn = "%s dbname=d%d" % (conns[k % len(conns)], k % dbs + 1)
    print('[[Server]]\nName = "%s"\nConnStr = "%s application_name=soak-%d"\nTags = ["t%d"]' % (name, conn, times, k % 5))
PY
  mv "$tmp/c.toml.new" "$tmp/c.toml"
}
write_config 0

port=$(free_port)
"$binary" -l "127.0.0.1:$port" --logfile "$tmp/log" "$tmp/c.toml" &
pid=$!
pids+=("$pid")
until grep -q "sabrel-skerry is running" "$tmp/log" 2>/dev/null; do sleep 0.1; done
# The load starts once every server has its first snapshot: before that, its routes answer
# 404 and log an ERROR, by design. /api/v1/servers holds the snapshots there are.
python3 - "$port" "$servers" <<'PY'
import json, sys, time, urllib.request
port, servers = int(sys.argv[1]), int(sys.argv[2])
for _ in range(600):
    with urllib.request.urlopen("http://127.0.0.1:%d/api/v1/servers" % port) as r:
        if len(json.load(r)) >= servers:
            break
    time.sleep(0.1)
PY

# The clients: one process holds STREAMS event streams open (reconnecting any that closes) and
# one sends RATE requests a second over keep-alive connections. Each prints its counts at
# the end, when it gets SIGTERM.
python3 - "$port" "$streams" >"$tmp/streams.out" 2>&1 <<'PY' &
import selectors, signal, socket, sys
port, count = int(sys.argv[1]), int(sys.argv[2])
sel = selectors.DefaultSelector()
stats = {"opened": 0, "closed": 0, "bytes": 0, "events": 0}
def open_one():
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /api/v1/events HTTP/1.1\r\nHost: x\r\nAccept: text/event-stream\r\n\r\n")
    s.setblocking(False)
    sel.register(s, selectors.EVENT_READ)
    stats["opened"] += 1
def stop(*_):
    print("streams: opened=%(opened)d closed_by_daemon=%(closed)d events=%(events)d bytes=%(bytes)d" % stats)
    sys.exit(0)
signal.signal(signal.SIGTERM, stop)
for _ in range(count):
    open_one()
while True:
    for key, _ in sel.select():
        try:
            data = key.fileobj.recv(65536)
        except BlockingIOError:
            continue
        except OSError:
            data = b""
        if not data:
            sel.unregister(key.fileobj)
            key.fileobj.close()
            stats["closed"] += 1
            open_one()
            continue
        stats["bytes"] += len(data)
        stats["events"] += data.count(b"server_data_updated")
PY
pids+=("$!")
streams_pid=$!

python3 - "$port" "$rate" "$((servers - churn))" >"$tmp/requests.out" 2>&1 <<'PY' &
import collections, http.client, signal, sys, threading, time
port, rate, stay = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
threads = 4
codes = collections.Counter()
lock = threading.Lock()
running = True
def stop(*_):
    global running
    running = False
signal.signal(signal.SIGTERM, stop)
def worker(k):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    period = threads / rate
    nxt = time.monotonic()
    i = k
    while running:
        name = "s%d" % (i % stay + 1)
        path = ("/api/v1/server/%s" % name, "/api/v1/history/%s" % name, "/metrics")[i % 3]
        i += threads
        try:
            conn.request("GET", path)
            r = conn.getresponse()
            r.read()
            key = "%s %d" % (path.split("/")[3] if path.startswith("/api") else "metrics", r.status)
        except Exception as e:
            key = "failed " + type(e).__name__
            conn.close()
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        with lock:
            codes[key] += 1
        nxt += period
        time.sleep(max(0.0, nxt - time.monotonic()))
ts = [threading.Thread(target=worker, args=(k,)) for k in range(threads)]
start = time.monotonic()
for t in ts: t.start()
while running:
    time.sleep(0.2)
for t in ts: t.join()
total = sum(codes.values())
print("requests: total=%d rate=%.0f/s %s" % (total, total / (time.monotonic() - start),
      " ".join("%s=%d" % (k.replace(" ", ":"), v) for k, v in sorted(codes.items()))))
PY
pids+=("$!")
requests_pid=$!

sample() { # prints: seconds rss_kb fds threads
  printf '%s %s %s %s\n' "$(($(date +%s) - t0))" \
    "$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")" \
    "$(find "/proc/$pid/fd" -mindepth 1 -maxdepth 1 | wc -l)" \
    "$(awk '/^Threads:/ {print $2}' "/proc/$pid/status")"
}

t0=$(date +%s)
end_fill=$((t0 + fill))
end_run=$((end_fill + run_minutes * 60))
next_sample=$t0
next_reload=$((end_fill + reload_every))
gen=0
reloads=0
: >"$tmp/samples"
while :; do
  now=$(date +%s)
  [ "$now" -lt "$end_run" ] || break
  if [ "$now" -ge "$next_sample" ]; then
    sample >>"$tmp/samples"
    [ "$now" -lt "$end_fill" ] || [ -s "$tmp/fill" ] || tail -n 1 "$tmp/samples" >"$tmp/fill"
    next_sample=$((next_sample + 10))
  fi
  if [ "$now" -ge "$next_reload" ]; then
    gen=$((gen + 1))
    write_config "$gen"
    kill -HUP "$pid"
    reloads=$((reloads + 1))
    next_reload=$((next_reload + reload_every))
  fi
  sleep 1
done
sample >>"$tmp/samples"
kill -0 "$pid" 2>/dev/null || { echo "the daemon ended during the run" >&2; exit 1; }
kill -TERM "$streams_pid" "$requests_pid"
wait "$streams_pid" "$requests_pid" 2>/dev/null || true
cp "$tmp/samples" "${SOAK_SAMPLES:-/dev/null}" 2>/dev/null || true
cp "$tmp/log" "${SOAK_LOG:-/dev/null}" 2>/dev/null || true

cat "$tmp/streams.out" "$tmp/requests.out"
awk -v fill="$(cut -d' ' -f1 "$tmp/fill")" '
  { t[NR] = $1; rss[NR] = $2; fd[NR] = $3; th[NR] = $4 }
  $1 == fill { f = NR }
  END {
    min = max = rss[f]; fmin = fmax = fd[f]; tmin = tmax = th[f]
    for (i = f; i <= NR; i++) {
      if (rss[i] < min) min = rss[i]; if (rss[i] > max) max = rss[i]
      if (fd[i] < fmin) fmin = fd[i]; if (fd[i] > fmax) fmax = fd[i]
      if (th[i] < tmin) tmin = th[i]; if (th[i] > tmax) tmax = th[i]
    }
    printf "rss at the end of the fill (%d s): %d kB\n", t[f], rss[f]
    printf "rss after it (%d samples): min %d kB, max %d kB, last %d kB\n", NR - f + 1, min, max, rss[NR]
    printf "rss drift: max %+.1f %%, last %+.1f %% of the fill\n", (max - rss[f]) * 100 / rss[f], (rss[NR] - rss[f]) * 100 / rss[f]
    # A sample may land on a large reply being built; the medians of the first and the last
    # fifth of the run after the fill show a trend without those.
    n = NR - f + 1; k = int(n / 5); if (k < 1) k = 1
    a = median(rss, f, f + k - 1); b = median(rss, NR - k + 1, NR)
    printf "rss median, first and last fifth after the fill: %d kB, %d kB (%+.1f %%)\n", a, b, (b - a) * 100 / a
    printf "descriptors after the fill: min %d, max %d, last %d (at the fill %d)\n", fmin, fmax, fd[NR], fd[f]
    printf "threads after the fill: min %d, max %d\n", tmin, tmax
  }
  function median(v, from, to,    w, i, j, m, x) {
    m = 0
    for (i = from; i <= to; i++) w[++m] = v[i]
    for (i = 2; i <= m; i++) { x = w[i]; for (j = i - 1; j >= 1 && w[j] > x; j--) w[j + 1] = w[j]; w[j + 1] = x }
    return m % 2 ? w[(m + 1) / 2] : (w[m / 2] + w[m / 2 + 1]) / 2
  }' "$tmp/samples"
logged=$(grep -c "configuration reloaded" "$tmp/log" || true)
echo "reloads: sent $reloads, logged $logged ($([ "$logged" -eq "$reloads" ] && echo every one || echo MISSING))"
errors=$(grep -c " ERROR " "$tmp/log" || true)
echo "ERROR lines: $errors"
grep " ERROR " "$tmp/log" | sed -E 's/^.* ERROR [^ ]+ //; s/ [a-z_]+=.*$//' | sort | uniq -c | sort -rn | sed 's/^/  /' || true
warns=$(grep -c " WARN " "$tmp/log" || true)
echo "WARN lines: $warns"
grep " WARN " "$tmp/log" | sed -E 's/^.* WARN [^ ]+ //; s/ [a-z_]+=.*$//' | sort | uniq -c | sort -rn | sed 's/^/  /' || true
