#!/usr/bin/env bash
# Many collectors against one local cluster: the daemon's CPU use (share of
# one core), resident memory, wake-ups, and how late cycles start after their
# tick, over a measuring window after a warm-up.
#
#   bench/collectors_load.sh [COLLECTORS] [SECONDS] [up|down] [REFRESH]
#
# REFRESH is a duration text such as 1s (the default) or 10s. In "up" mode
# the collectors are spread over SKERRY_BENCH_CLUSTERS clusters (default 1),
# in turn; SKERRY_BENCH_QUERY_MODE sets the QueryMode (default simple);
# SKERRY_BENCH_CLUSTER_NICE (default 0: unchanged) runs the clusters at that
# niceness, so that servers sharing the CPUs stand in for servers on other
# machines and lateness shows the daemon, not the servers;
# SKERRY_BENCH_CLUSTER_SHARES (root only) does the same with a CPU control
# group of that weight, which holds where hundreds of backends outweigh any
# niceness (see make_group). "down" points
# every collector at a port where nothing listens, to show what a collector
# of an unreachable server costs. The daemon runs with --debug: it logs one
# "starting collection cycle" record per ticked cycle, whose `late` attribute
# gives the lateness; those records also count the cycles. The CPU figure
# includes writing these records.
set -euo pipefail
cd "$(dirname "$0")/.."

count=${1:-200}
seconds=${2:-60}
mode=${3:-up}
refresh=${4:-1s}
binary=${SKERRY_BINARY:-build/release/sabrel-skerry}
major=${SKERRY_BENCH_MAJOR:-17}
clusters=${SKERRY_BENCH_CLUSTERS:-1}
query_mode=${SKERRY_BENCH_QUERY_MODE:-simple}
cluster_nice=${SKERRY_BENCH_CLUSTER_NICE:-0}
cluster_shares=${SKERRY_BENCH_CLUSTER_SHARES:-0}
[ -x "$binary" ] || { echo "build the release preset first ($binary missing)" >&2; exit 1; }
case $mode in up | down) ;; *) echo "mode is up or down, not \"$mode\"" >&2; exit 2 ;; esac

# Go-style duration text (1h2m3.5s, 12ms, 350µs, 0s) in seconds.
awk_duration='
  function duration(s,   total, n) {
    total = 0
    while (s != "" && match(s, /^[0-9.]+/)) {
      n = substr(s, 1, RLENGTH)
      s = substr(s, RLENGTH + 1)
      if (!match(s, /^[^0-9.]+/)) return -1
      if (!(substr(s, 1, RLENGTH) in unit)) return -1
      total += n * unit[substr(s, 1, RLENGTH)]
      s = substr(s, RLENGTH + 1)
    }
    return s == "" ? total : -1
  }
  BEGIN {
    unit["h"] = 3600; unit["m"] = 60; unit["s"] = 1; unit["ms"] = 1e-3
    unit["µs"] = 1e-6; unit["us"] = 1e-6; unit["ns"] = 1e-9
  }'
export LC_ALL=C
refresh_s=$(awk "$awk_duration"' BEGIN { print duration(ARGV[1]); exit }' "$refresh")
awk -v r="$refresh_s" 'BEGIN { exit !(r > 0) }' || { echo "bad refresh \"$refresh\"" >&2; exit 2; }
# Past the start-up (every collector connects at once) and two ticks.
warmup=$(awk -v r="$refresh_s" 'BEGIN { w = 2 * r + 2; print (w < 10 ? 10 : w) }')

work=$(mktemp -d "${TMPDIR:-/tmp}/skerry-load.XXXXXX")
chmod 755 "$work"
daemon=""
# Stops the daemon as an operator would and reports how long that took; one
# that is still stopping after a minute is killed.
stop_daemon() {
  local t0 i
  t0=$(date +%s%N)
  kill "$daemon" 2>/dev/null || return 0
  for i in $(seq 600); do
    kill -0 "$daemon" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$daemon" 2>/dev/null; then
    echo "shutdown: still stopping after 60s ($(grep -c 'stopped collector' "$work/daemon.log") of $count collectors stopped), killed"
    kill -KILL "$daemon" 2>/dev/null || true
  else
    awk -v t0="$t0" -v t1="$(date +%s%N)" 'BEGIN { printf "shutdown: %.1fs\n", (t1 - t0) / 1e9 }'
  fi
  wait "$daemon" 2>/dev/null || true
  daemon=""
}
group=""
cleanup() {
  [ -n "$daemon" ] && { kill -KILL "$daemon" 2>/dev/null; wait "$daemon" 2>/dev/null; }
  if [ "$mode" = up ]; then
    for c in $(seq 1 "$clusters"); do scripts/pg stop "$work/pg$c" >/dev/null 2>&1 || true; done
  fi
  # Empty once the clusters' last backends have gone; a group with
  # processes in it cannot be removed.
  if [ -n "$group" ]; then
    for _ in $(seq 100); do rmdir "$group" 2>/dev/null && break; sleep 0.1; done
    [ ! -d "$group" ] || echo "note: CPU control group $group left behind; rmdir it once empty" >&2
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# SKERRY_BENCH_CLUSTER_SHARES=N (root only) puts the clusters into a CPU
# control group of that weight against 1024 for every process outside
# (cgroup v2 cpu.weight or v1 cpu.shares). Niceness alone does not keep
# hundreds of backends that wake at the same tick off the daemon's cores:
# their weights add up.
make_group() {
  local base
  if grep -qw cpu /sys/fs/cgroup/cgroup.controllers 2>/dev/null; then
    group=$(mktemp -d /sys/fs/cgroup/skerry-bench-XXXXXX) &&
      echo $(((cluster_shares * 100 + 512) / 1024 > 0 ? (cluster_shares * 100 + 512) / 1024 : 1)) >"$group/cpu.weight"
  else
    base=/sys/fs/cgroup/cpu
    group=$(mktemp -d "$base/skerry-bench-XXXXXX") &&
      echo $((cluster_shares > 2 ? cluster_shares : 2)) >"$group/cpu.shares"
  fi
}
if [ "$mode" = up ] && [ "$cluster_shares" -gt 0 ]; then
  make_group 2>/dev/null || {
    echo "no CPU control group for the clusters (root and a CPU controller needed)" >&2
    [ -z "$group" ] || rmdir "$group" 2>/dev/null || true
    group=""
  }
fi

connstrs=()
if [ "$mode" = up ]; then
  per_cluster=$(((count + clusters - 1) / clusters))
  for c in $(seq 1 "$clusters"); do
    connstrs+=("$(scripts/pg start "$major" "$work/pg$c" --set max_connections=$((per_cluster + 20)) \
      --owner $$ | sed -n 's/^connstr=//p')")
    # Backends are forked from the postmaster and inherit its priority. The
    # postmaster leads a session of its own, and where the kernel groups the
    # processes of each session (autogroup), niceness weighs only within a
    # group: the group's own niceness is what sets it against the daemon.
    if [ "$cluster_nice" -ne 0 ]; then
      pm=$(head -n 1 "$work/pg$c/data/postmaster.pid")
      renice -n "$cluster_nice" -p "$pm" >/dev/null
      [ ! -w "/proc/$pm/autogroup" ] || echo "$cluster_nice" >"/proc/$pm/autogroup"
    fi
    # The backends forked later join the postmaster's group; its helpers,
    # started already, are moved one by one.
    if [ -n "$group" ]; then
      pm=$(head -n 1 "$work/pg$c/data/postmaster.pid")
      for p in "$pm" $(pgrep -P "$pm"); do echo "$p" >"$group/cgroup.procs" 2>/dev/null || true; done
    fi
  done
else
  # A port nobody listens on: every connect fails at once.
  connstrs=("host=127.0.0.1 port=1 user=postgres dbname=postgres connect_timeout=5")
fi

{
  echo "Refresh = \"$refresh\""
  echo "QueryMode = \"$query_mode\""
  for i in $(seq 1 "$count"); do
    printf '[[Server]]\nName = "s%d"\nConnStr = "%s"\n' "$i" "${connstrs[$(((i - 1) % ${#connstrs[@]}))]}"
  done
} >"$work/config.toml"

"$binary" --debug --listen 127.0.0.1:0 --logfile "$work/daemon.log" "$work/config.toml" &
daemon=$!

ticks=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$daemon/stat"; }
# The clusters share the CPUs with the daemon: their CPU time (postmaster and backends,
# which live as long as the collectors' connections) shows when the server
# rather than the daemon is what delays the cycles.
cluster_cpu() {
  [ "$mode" = up ] || { echo 0; return; }
  local pms=() c pm
  for c in $(seq 1 "$clusters"); do pms+=("$(head -n 1 "$work/pg$c/data/postmaster.pid")"); done
  # One cat for all: hundreds of processes spawned here would stretch the window.
  # A backend that ends between pgrep and cat is left out, not an error.
  { cat $(for pm in "${pms[@]}"; do printf '/proc/%s/stat ' "$pm" $(pgrep -P "$pm"); done) \
    2>/dev/null || true; } | awk '{s += $14 + $15} END {print s + 0}'
}
# Context switches of all the daemon's threads: each is a sleep or a
# preemption, so between cycles an idle collector adds none.
switches() { cat /proc/"$daemon"/task/*/status 2>/dev/null | awk '/ctxt_switches/ {s += $2} END {print s}'; }
# Nanoseconds the daemon's threads were ready to run and waited for a CPU
# (the second field of schedstat): the kernel's part of the lateness, when
# the servers' backends on this machine take the CPUs at the cycles' ticks.
runq_wait() { cat /proc/"$daemon"/task/*/schedstat 2>/dev/null | awk '{s += $2} END {printf "%.0f", s}'; }
cpus=$(nproc)
sleep "$warmup"
start_cluster=$(cluster_cpu)
start_switches=$(switches)
start_runq=$(runq_wait)
start_log=$(stat -c %s "$work/daemon.log")
start_ns=$(date +%s%N)
start_cpu=$(cpu)
sleep "$seconds"
end_cpu=$(cpu)
end_ns=$(date +%s%N)
end_log=$(stat -c %s "$work/daemon.log")
end_switches=$(switches)
end_runq=$(runq_wait)
end_cluster=$(cluster_cpu)
rss_kb=$(awk '/^VmRSS/ {print $2}' "/proc/$daemon/status")
hwm_kb=$(awk '/^VmHWM/ {print $2}' "/proc/$daemon/status")
# head stops reading before tail has written all that the daemon added since,
# which fails the pipeline with SIGPIPE.
tail -c +"$((start_log + 1))" "$work/daemon.log" | head -c "$((end_log - start_log))" \
  >"$work/window.log" || true

awk -v c0="$start_cpu" -v c1="$end_cpu" -v t0="$start_ns" -v t1="$end_ns" -v hz="$ticks" \
  -v rss="$rss_kb" -v hwm="$hwm_kb" -v n="$count" -v mode="$mode" -v refresh="$refresh" \
  -v k0="$start_cluster" -v k1="$end_cluster" -v qmode="$query_mode" -v nc="$clusters" -v cnice="$cluster_nice" \
  -v cshares="${group:+$cluster_shares}" -v cpus="$cpus" 'BEGIN {
    wall = (t1 - t0) / 1e9; cpu = (c1 - c0) / hz
    printf "collectors=%d mode=%s query_mode=%s clusters=%d cluster_nice=%d cluster_shares=%d refresh=%s window=%.1fs cpu=%.2fs (%.2f%% of one core) rss=%.1fMB peak_rss=%.1fMB\n",
      n, mode, qmode, nc, cnice, cshares, refresh, wall, cpu, 100 * cpu / wall, rss / 1024, hwm / 1024
    if (mode == "up") printf "cluster cpu=%.2fs (%.1f%% of one core, of %d%% on %d CPUs)\n",
      (k1 - k0) / hz, 100 * (k1 - k0) / hz / wall, 100 * cpus, cpus
  }'

# Lateness of every cycle started in the window, in milliseconds.
awk "$awk_duration"'
  / DEBUG .*starting collection cycle/ {
    for (i = 1; i <= NF; i++) if ($i ~ /^late=/) {
      v = substr($i, 6); gsub(/"/, "", v); print 1000 * duration(v)
    }
  }' "$work/window.log" | sort -g >"$work/late.txt"
awk -v n="$count" -v r="$refresh_s" -v t0="$start_ns" -v t1="$end_ns" -v c0="$start_cpu" \
  -v c1="$end_cpu" -v hz="$ticks" -v s0="$start_switches" -v s1="$end_switches" \
  -v q0="$start_runq" -v q1="$end_runq" '
  { v[NR] = $1; if ($1 > 100) over++; if ($1 < 0) bad++ }
  END {
    wall = (t1 - t0) / 1e9
    printf "cycles=%d (expected about %d) cpu_per_cycle_us=%.0f context_switches_per_cycle=%.1f\n",
      NR, n * wall / r, NR ? 1e6 * (c1 - c0) / hz / NR : 0, NR ? (s1 - s0) / NR : 0
    printf "daemon run_queue_wait=%.1fms (%.0f us per cycle)\n", (q1 - q0) / 1e6,
      NR ? (q1 - q0) / 1e3 / NR : 0
    if (NR == 0) exit
    printf "late_ms median=%.3f p99=%.3f max=%.3f over_100ms=%d unparsed=%d\n",
      v[int((NR + 1) / 2)], v[int(0.99 * NR + 0.5)], v[NR], over, bad
  }' "$work/late.txt"

# SKERRY_BENCH_KEEP_LOG=FILE keeps the window's log, to see when late cycles come.
[ -z "${SKERRY_BENCH_KEEP_LOG:-}" ] || cp "$work/window.log" "$SKERRY_BENCH_KEEP_LOG"
window_errors=$(grep -c ' ERROR ' "$work/window.log" || true)
window_warnings=$(grep -c ' WARN ' "$work/window.log" || true)
connect_errors=$(grep -c ' ERROR .*failed to connect to server' "$work/window.log" || true)
echo "window log: $window_errors ERROR lines ($connect_errors \"failed to connect to server\"), $window_warnings WARN lines"
# The messages of those records, without time, source and attributes.
awk '$3 == "WARN" || $3 == "ERROR" {
    line = $0; sub(/^[^ ]+ [^ ]+ [^ ]+ [^ ]+ /, "", line); sub(/ [a-z_.]+=.*$/, "", line)
    print "  " $3 " " line
  }' "$work/window.log" | sort | uniq -c | sort -rn | head -5
grep -m 2 ' WARN ' "$work/window.log" | cut -c1-300 || true
errors=$(grep -c ' ERROR ' "$work/daemon.log" || true)
echo "log: $(wc -l <"$work/daemon.log") lines, $errors ERROR lines"
stop_daemon
