#!/usr/bin/env bash
# Many connections each sending a large request body to a GET route of the
# daemon: its resident memory before, at its peak during, and after the flood.
#
#   bench/body_flood.sh [CONNECTIONS] [BYTES] [ADDRESSES]   # defaults: 5000 1048576 8
#   SKERRY_BUILD=build/mine bench/body_flood.sh   # default build/release
#
# The daemon runs as a process with one configured server that is down;
# each mode (declared and chunked bodies) gets a daemon of its own. The
# client is bench/body_flood.py, connecting from ADDRESSES loopback
# addresses, so that the daemon's limit of a quarter of its connections per
# address does not turn most of the flood away unread. As root, the daemon's and the client's
# open-files limits are raised to hold every connection.
set -euo pipefail
cd "$(dirname "$0")/.."

connections=${1:-5000}
bytes=${2:-1048576}
addresses=${3:-8}
build=${SKERRY_BUILD:-build/release}
daemon=${SKERRY_DAEMON:-$build/sabrel-skerry}
[ -x "$daemon" ] || { echo "missing $daemon: cmake --build --preset release" >&2; exit 1; }

. bench/scratch.sh

limit=$((connections + 1000))
if [ "$(id -u)" = 0 ]; then
  ulimit -Hn "$limit" 2>/dev/null || true
  ulimit -n "$limit"
  run=(prlimit --nofile="$limit:$limit")
else
  ulimit -n "$(ulimit -Hn)"
  run=()
fi

cat >"$tmp/c.toml" <<'TOML'
Refresh = "30s"
[[Server]]
Name = "down"
ConnStr = "host=127.0.0.1 port=1 user=x dbname=x connect_timeout=1"
TOML

rss_kb() { awk '/^VmRSS:/{print $2}' "/proc/$1/status"; }

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
for mode in declared chunked; do
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  "${run[@]}" "$daemon" -l "127.0.0.1:$port" "$tmp/c.toml" >"$tmp/daemon.log" 2>&1 &
  pid=$!
  pids+=("$pid")
  for _ in $(seq 100); do
    grep -q 'sabrel-skerry is running' "$tmp/daemon.log" 2>/dev/null && break
    sleep 0.05
  done
  # A few hundred requests at once first, so that every loop thread has
  # served some and the figure before is that of a daemon in use.
  "${run[@]}" python3 bench/body_flood.py "$port" 300 declared 0 >/dev/null
  sleep 1
  before=$(rss_kb "$pid")
  echo "$mode: daemon pid $pid, open files limit $(awk '/Max open files/{print $4}' "/proc/$pid/limits"), VmRSS before ${before} kB"

  # The peak, sampled every 20 ms while the client runs.
  rm -f "$tmp/done" "$tmp/peak"
  (
    peak=0
    while [ ! -f "$tmp/done" ]; do
      r=$(rss_kb "$pid" 2>/dev/null || echo 0)
      [ "$r" -gt "$peak" ] && peak=$r && echo "$peak" >"$tmp/peak"
      sleep 0.02
    done
  ) &
  sampler=$!
  "${run[@]}" python3 bench/body_flood.py "$port" "$connections" "$mode" "$bytes" "$addresses"
  touch "$tmp/done"
  wait "$sampler"
  sleep 3
  after=$(rss_kb "$pid")
  peak=$(cat "$tmp/peak")
  awk -v m="$mode" -v b="$before" -v p="$peak" -v a="$after" 'BEGIN {
    printf "%s: VmRSS peak during the flood %d kB (%.1f MB), after %d kB: %+.1f %% of before\n",
      m, p, p / 1024, a, (a - b) * 100 / b }'
  echo "$mode: a fresh GET after the flood: $(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/api/v1/info")"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
done
