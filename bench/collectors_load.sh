#!/usr/bin/env bash
# Many collectors against one local cluster: the daemon's CPU use (share of
# one core) and resident memory over a measuring window, after a warm-up.
#
#   bench/collectors_load.sh [COLLECTORS] [SECONDS] [up|down]
#
# "down" points every collector at a port where nothing listens, to show
# what a collector of an unreachable server costs.
set -euo pipefail
cd "$(dirname "$0")/.."

count=${1:-200}
seconds=${2:-60}
mode=${3:-up}
binary=${SKERRY_BINARY:-build/release/sabrel-skerry}
major=${SKERRY_BENCH_MAJOR:-17}
[ -x "$binary" ] || { echo "build the release preset first ($binary missing)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/skerry-load.XXXXXX")
chmod 755 "$work"
daemon=""
cleanup() {
  [ -n "$daemon" ] && kill "$daemon" 2>/dev/null && wait "$daemon" 2>/dev/null || true
  [ "$mode" = up ] && scripts/pg stop "$work/pg" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

if [ "$mode" = up ]; then
  connstr=$(scripts/pg start "$major" "$work/pg" --set max_connections=$((count + 20)) |
    sed -n 's/^connstr=//p')
else
  # A port nobody listens on: every connect fails at once.
  connstr="host=127.0.0.1 port=1 user=postgres dbname=postgres connect_timeout=5"
fi

{
  echo 'Refresh = "1s"'
  for i in $(seq 1 "$count"); do
    printf '[[Server]]\nName = "s%d"\nConnStr = "%s"\n' "$i" "$connstr"
  done
} >"$work/config.toml"

"$binary" --listen 127.0.0.1:0 --logfile "$work/daemon.log" "$work/config.toml" &
daemon=$!

ticks=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$daemon/stat"; }
sleep 10
start_cpu=$(cpu)
start_ns=$(date +%s%N)
sleep "$seconds"
end_cpu=$(cpu)
end_ns=$(date +%s%N)
rss_kb=$(awk '/^VmRSS/ {print $2}' "/proc/$daemon/status")
hwm_kb=$(awk '/^VmHWM/ {print $2}' "/proc/$daemon/status")

awk -v c0="$start_cpu" -v c1="$end_cpu" -v t0="$start_ns" -v t1="$end_ns" -v hz="$ticks" \
  -v rss="$rss_kb" -v hwm="$hwm_kb" -v n="$count" -v mode="$mode" 'BEGIN {
    wall = (t1 - t0) / 1e9; cpu = (c1 - c0) / hz
    printf "collectors=%d mode=%s window=%.1fs cpu=%.2fs (%.2f%% of one core) rss=%.1fMB peak_rss=%.1fMB\n",
      n, mode, wall, cpu, 100 * cpu / wall, rss / 1024, hwm / 1024
  }'
errors=$(grep -c 'ERROR' "$work/daemon.log" || true)
echo "log: $(wc -l <"$work/daemon.log") lines, $errors ERROR lines"
