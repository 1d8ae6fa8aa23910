#!/usr/bin/env bash
# Many idle keep-alive connections against the daemon's web side
# (bench_web_serve): what each costs the server, and whether fresh requests
# and a client that trickles its header one byte a second slow anyone down.
#
#   bench/idle_connections.sh [CONNECTIONS] [TRICKLE_SECONDS]   # defaults: 10000 70
#   SKERRY_BUILD=build/mine bench/idle_connections.sh           # default build/release
#   SKERRY_MAX_CONNECTIONS=10000 bench/idle_connections.sh      # at the cap: each probe evicts
#
# Every figure comes from this run on loopback; the clients are
# bench/idle_connections.py and curl.
set -euo pipefail
cd "$(dirname "$0")/.."

connections=${1:-10000}
trickle_seconds=${2:-70}
probes=20
build=${SKERRY_BUILD:-build/release}
serve=$build/bench/bench_web_serve
[ -x "$serve" ] || { echo "missing $serve: cmake --build --preset release --target bench_web_serve" >&2; exit 1; }

. bench/scratch.sh

# The client holds one descriptor per connection.
ulimit -n "$(ulimit -Hn)"

"$serve" 127.0.0.1:0 >"$tmp/serve.out" 2>"$tmp/serve.log" &
serve_pid=$!
pids+=("$serve_pid")
for _ in $(seq 100); do
  grep -q '^port ' "$tmp/serve.out" 2>/dev/null && break
  sleep 0.05
done
port=$(awk '/^port /{print $2}' "$tmp/serve.out")
url=http://127.0.0.1:$port/api/v1/server/db1

rss_kb() { awk '/^VmRSS:/{print $2}' "/proc/$serve_pid/status"; }
fds() { ls "/proc/$serve_pid/fd" | wc -l; }
# User plus system time of the server in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$serve_pid/stat"; }
threads() { awk '/^Threads:/{print $2}' "/proc/$serve_pid/status"; }

# PROBES fresh connections, each one GET of the snapshot with curl; prints
# the statuses and the median and maximum total time.
probe() {
  local label=$1
  for _ in $(seq "$probes"); do
    curl -s -o /dev/null -w '%{http_code} %{time_total}\n' "$url"
  done >"$tmp/probe"
  sort -k2 -n "$tmp/probe" | awk -v label="$label" -v n="$probes" '
    { code[$1]++; t[NR] = $2 * 1000 }
    END {
      codes = ""; for (c in code) codes = codes c "x" code[c] " "
      printf "%-32s %d curl GETs: %smedian %.2f ms, max %.2f ms\n", label, n, codes, t[int((NR + 1) / 2)], t[NR]
    }'
}

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "server: pid $serve_pid, port $port, $(threads) threads, open files limit $(awk '/Max open files/{print $4}' "/proc/$serve_pid/limits")"
curl -s -o /dev/null "$url"
probe "no idle connections"
rss0=$(rss_kb)
fd0=$(fds)
echo "server before: VmRSS ${rss0} kB, ${fd0} descriptors"

python3 bench/idle_connections.py idle "$port" "$connections" "$tmp/ready" &
idle_pid=$!
pids+=("$idle_pid")
for _ in $(seq 1200); do
  [ -f "$tmp/ready" ] && break
  kill -0 "$idle_pid" 2>/dev/null || { echo "idle client failed" >&2; exit 1; }
  sleep 0.1
done
[ -f "$tmp/ready" ] || { echo "idle client not ready after 120 s" >&2; exit 1; }

ticks0=$(cpu_ticks)
sleep 5
ticks1=$(cpu_ticks)
rss1=$(rss_kb)
fd1=$(fds)
hz=$(getconf CLK_TCK)
echo "server with $connections idle: VmRSS ${rss1} kB, ${fd1} descriptors, $(threads) threads"
awk -v a="$rss0" -v b="$rss1" -v n="$connections" -v f0="$fd0" -v f1="$fd1" 'BEGIN {
  printf "per idle connection: %.2f kB resident, %.3f descriptors\n", (b - a) / n, (f1 - f0) / n }'
awk -v t="$((ticks1 - ticks0))" -v hz="$hz" 'BEGIN {
  printf "server CPU over 5 s with every connection idle: %.0f ms\n", t * 1000 / hz }'
probe "$connections idle"

python3 bench/idle_connections.py trickle "$port" "$trickle_seconds" &
trickle_pid=$!
pids+=("$trickle_pid")
sleep 2
probe "$connections idle + 1 trickling"
sleep 5
probe "$connections idle + 1 trickling"
wait "$trickle_pid"
probe "after the trickling client"

python3 bench/idle_connections.py newcomers "$port" 1000

kill -USR1 "$idle_pid"
wait "$idle_pid"
sleep 1
echo "server after the idle client left: VmRSS $(rss_kb) kB, $(fds) descriptors"
echo "server log records: $(wc -l <"$tmp/serve.log")"
