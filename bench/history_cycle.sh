#!/usr/bin/env bash
# The daemon's CPU per cycle with and without history, in the same minutes:
# one throwaway PostgreSQL cluster, watched by the daemon as SERVERS servers
# at a 1 s refresh in simple mode, with History = "1h" and History = "0s" in
# turns (the order turned each round), ROUNDS windows of SECONDS each.
#
#   bench/history_cycle.sh [SECONDS] [ROUNDS] [SERVERS]   # defaults: 60, 2, 10
#
# SKERRY_BUILD is the build directory holding sabrel-skerry (default
# build/release); SKERRY_BENCH_MAJOR the server's major (default 15). CPU is
# user plus system time over the daemon's threads from
# /proc/<pid>/task/*/schedstat; cycles are the "starting collection cycle"
# records of the window (the daemon runs with --debug in both settings).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
rounds=${2:-2}
servers=${3:-10}
build=${SKERRY_BUILD:-build/release}
major=${SKERRY_BENCH_MAJOR:-15}
binary=$build/sabrel-skerry

work=$(mktemp -d)
chmod 755 "$work"
daemon=""
cleanup() {
  [ -n "$daemon" ] && kill "$daemon" 2>/dev/null || true
  scripts/pg stop "$work/pg" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

cpu_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{s += $1} END {printf "%.0f", s}'; }
status_kb() { awk -v f="$2:" '$1 == f {print $2}' "/proc/$1/status"; }

connstr=$(scripts/pg start "$major" "$work/pg" | sed -n 's/^connstr=//p')
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"

declare -A total_ns total_cycles
for ((round = 1; round <= rounds; round++)); do
  # The order turns each round, so that a drift of the machine's load falls on both alike.
  order="1h 0s"
  ((round % 2 == 0)) && order="0s 1h"
  for history in $order; do
    {
      printf 'Refresh = "1s"\nHistory = "%s"\n' "$history"
      for ((i = 0; i < servers; i++)); do
        printf '[[Server]]\nName = "s%d"\nConnStr = "%s"\n' "$i" "$connstr"
      done
    } >"$work/config.toml"
    "$binary" --debug --listen 127.0.0.1:0 --logfile "$work/daemon.log" "$work/config.toml" &
    daemon=$!
    sleep 5
    from=$(stat -c %s "$work/daemon.log")
    n0=$(cpu_ns "$daemon")
    sleep "$seconds"
    n1=$(cpu_ns "$daemon")
    rss=$(status_kb "$daemon" VmRSS)
    cycles=$(tail -c +"$((from + 1))" "$work/daemon.log" | grep -c 'starting collection cycle' || true)
    kill "$daemon" && wait "$daemon" 2>/dev/null || true
    daemon=""
    : >"$work/daemon.log"
    total_ns[$history]=$((${total_ns[$history]:-0} + n1 - n0))
    total_cycles[$history]=$((${total_cycles[$history]:-0} + cycles))
    awk -v h="$history" -v r="$round" -v ns="$((n1 - n0))" -v n="$cycles" -v rss="$rss" 'BEGIN {
      printf "round %d History=%s: cycles=%d cpu_per_cycle_us=%.1f rss=%.1fMB\n", r, h, n, ns / 1e3 / n, rss / 1024 }'
  done
done
awk -v a="${total_ns[1h]}" -v na="${total_cycles[1h]}" -v b="${total_ns[0s]}" -v nb="${total_cycles[0s]}" 'BEGIN {
  x = a / 1e3 / na; y = b / 1e3 / nb
  printf "all rounds: History=1h cpu_per_cycle_us=%.1f, History=0s cpu_per_cycle_us=%.1f, ratio %.3f\n", x, y, x / y }'
