#!/usr/bin/env bash
# One collector against one local PostgreSQL cluster, in both query modes:
# the whole cycle's CPU time, wall time and memory (bench_cycle), the same
# statements through pgbench -M simple and -M prepared (a plain libpq client
# and what the server spends on them), the running daemon with one server,
# each mode beside pgbench running the same statements at the daemon's
# pace, and the round trips of a cycle to a server 10 ms away.
#
#   bench/cycle.sh [CYCLES] [SECONDS]
#
# CYCLES cycles for bench_cycle and transactions for pgbench (default 2000);
# SECONDS of measuring window for each daemon run (default 60). Environment:
# SKERRY_BUILD (build directory holding sabrel-skerry and bench/bench_cycle,
# default build/release), SKERRY_BENCH_MAJOR (default 15; debian-15 runs
# Debian's server). Installs Debian's postgresql-client-15 (pgbench, psql)
# when it is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

cycles=${1:-2000}
seconds=${2:-60}
build=${SKERRY_BUILD:-build/release}
major=${SKERRY_BENCH_MAJOR:-15}
bench_cycle=$build/bench/bench_cycle
binary=$build/sabrel-skerry
pgbench=/usr/lib/postgresql/15/bin/pgbench
psql=/usr/lib/postgresql/15/bin/psql
# Points of the time-series store are whole seconds apart: a shorter refresh
# only makes the daemon log "out of sequence".
daemon_refresh=1s

for f in "$bench_cycle" "$binary" "$build/bench/bench_pipeline_floor"; do
  [ -x "$f" ] || { echo "build $build first ($f missing)" >&2; exit 1; }
done

missing=()
[ -x "$pgbench" ] || missing+=(postgresql-client-15)
if [ ${#missing[@]} -gt 0 ]; then
  [ "$(id -u)" -eq 0 ] || { echo "install ${missing[*]} first" >&2; exit 1; }
  echo "installing ${missing[*]}" >&2
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null ||
    { apt-get update -qq && apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null; }
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/skerry-cycle.XXXXXX")
chmod 755 "$work"
daemon=""
relay=""
floor=""
cleanup() {
  for pid in "$daemon" "$relay" "$floor"; do
    [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  done
  scripts/pg stop "$work/pg" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

# CPU time (user plus system) and memory of a process, from /proc: clock
# ticks of the process, or nanoseconds summed over its threads, which is
# precise enough for the daemon's few CPU seconds (its threads never end).
# Printed with %.0f: mawk's %d stops at 2^31, which is 2.1 s in nanoseconds.
ticks=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
cpu_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{s += $1} END {printf "%.0f", s}'; }
status_kb() { awk -v f="$2:" '$1 == f {print $2}' "/proc/$1/status"; }

# median, p90 and mean of the numbers on standard input.
stats() {
  sort -g | awk '{v[NR] = $1; s += $1}
    END {printf "median=%.1f p90=%.1f mean=%.1f", v[int((NR + 1) / 2)], v[int(0.9 * NR + 0.5)], s / NR}'
}

free_port() {
  local p
  for p in $(shuf -i 20000-60000 -n 50); do
    (echo >"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return 0; }
  done
  return 1
}

echo "== cluster: PostgreSQL $major; load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
facts=$(scripts/pg start "$major" "$work/pg" --set "log_line_prefix=%a|" --owner $$)
connstr=$(sed -n 's/^connstr=//p' <<<"$facts")
host=$(sed -n 's/^host=//p' <<<"$facts")
port=$(sed -n 's/^port=//p' <<<"$facts")
echo "$facts" | grep -E '^(version|connstr)='

# The statements of one cycle exactly as the daemon sends them (versions
# substituted), taken from the server's statement log of one cycle, in the
# simple protocol. The
# server log puts a tab in front of every continuation line.
"$bench_cycle" "$connstr application_name=skerry_capture options='-c log_statement=all'" 1 0 \
  >/dev/null 2>&1 || true
awk -v tag='skerry_capture|LOG:  statement: ' '
  function flush() {
    if (!open) return
    sub(/[ \t\n;]+$/, "", stmt)
    # The ping (an empty statement) and the session setting of the connect
    # are no statistics statements.
    if (stmt != "" && stmt !~ /^SET /) print stmt ";"
    open = 0
  }
  index($0, tag) == 1 { flush(); stmt = substr($0, length(tag) + 1); open = 1; next }
  open && /^\t/ { stmt = stmt "\n" substr($0, 2); next }
  { flush() }
  END { flush() }' "$work/pg/postgres.log" >"$work/cycle.sql"
statements=$(grep -c ';$' "$work/cycle.sql" || true)
[ "$statements" -gt 0 ] || { echo "no statements captured" >&2; exit 1; }
echo "statements per cycle: $statements (pgbench script: $work/cycle.sql)"

sql() { "$psql" -X -At -h "$host" -p "$port" -U postgres -d postgres -c "$1"; }

# The backend of the session whose application_name is $1, once it shows.
backend_pid() {
  local pid=""
  for _ in $(seq 200); do
    pid=$(sql "SELECT pid FROM pg_stat_activity WHERE application_name = '$1' LIMIT 1")
    [ -n "$pid" ] && { echo "$pid"; return 0; }
    sleep 0.05
  done
  return 1
}

# CPU nanoseconds a backend spent until it ended: read until it is gone.
follow_backend() {
  local pid=$1 last=0 now
  while now=$(cpu_ns "$pid") && [ -d "/proc/$pid" ]; do
    last=$now
    sleep 0.02
  done
  echo "$last"
}

# Microseconds per unit: $1 nanoseconds over $2 units (0 when none).
per_us() { awk -v ns="$1" -v n="$2" 'BEGIN {printf "%.0f", n ? ns / 1e3 / n : 0}'; }
# $1 over $2 to two decimals (0 when $2 is 0).
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", b ? a / b : 0}'; }

# The window of a client started in the background at the daemon's pace:
# SECONDS from 5 s after its start (its first cycle prepares the
# statements). Sets window_t0 and window_t1 (epoch seconds), and the CPU
# nanoseconds of the client $1 and of its backend (application_name $2)
# in between: window_client_ns, window_backend_ns.
measure_window() {
  local backend c0 b0
  backend=$(backend_pid "$2")
  sleep 5
  window_t0=$(date +%s.%N) c0=$(cpu_ns "$1") b0=$(cpu_ns "$backend")
  sleep "$seconds"
  window_t1=$(date +%s.%N)
  window_client_ns=$(($(cpu_ns "$1") - c0))
  window_backend_ns=$(($(cpu_ns "$backend") - b0))
}

# pgbench at the daemon's pace: the same statements once a second on
# average (-R 1), so that its client and its backend start each
# transaction as cold as the daemon's cycle starts; transactions are
# counted by their end times in pgbench's log. LABEL names the figures,
# SCRIPT is the pgbench script.
paced_pgbench() {
  local label=$1 mode=$2 script=$3 n runner
  rm -f "$work"/paced_"$label".*
  (cd "$work" && exec "$pgbench" -n -M "$mode" -f "$script" -h "$host" -p "$port" \
    -U postgres -R 1 -T "$((seconds + 10))" -l --log-prefix="paced_$label" postgres \
    >"$work/paced-$label.out" 2>&1) &
  runner=$!
  measure_window "$runner" pgbench
  wait "$runner"
  n=$(cat "$work"/paced_"$label".* | awk -v a="$window_t0" -v b="$window_t1" \
    '{t = $5 + $6 / 1e6} t >= a && t < b {n++} END {print n + 0}')
  paced_client[$label]=$(per_us "$window_client_ns" "$n")
  paced_backend[$label]=$(per_us "$window_backend_ns" "$n")
  echo "pgbench -M $mode -f ${script##*/} at the daemon's pace: transactions=$n" \
    "client cpu_per_transaction_us=${paced_client[$label]}" \
    "backend cpu_per_transaction_us=${paced_backend[$label]}"
}

for mode in simple prepared; do
  echo "== bench_cycle, QueryMode $mode: $cycles whole cycles back to back"
  if ! SKERRY_BENCH_QUERY_MODE=$mode "$bench_cycle" "$connstr" "$cycles" 50 |
    tee "$work/cycle-$mode.out"; then
    echo "warning: sections failed, so these are not the figures of complete cycles"
  fi
done

declare -A pgbench_median
for mode in simple prepared; do
  echo "== pgbench -M $mode: the same $statements statements, $cycles transactions"
  pgbench_args=(-n -M "$mode" -f "$work/cycle.sql" -h "$host" -p "$port" -U postgres postgres)
  "$pgbench" "${pgbench_args[@]}" -t 50 >/dev/null
  # pgbench's own CPU time, a plain single-threaded libpq client, is the
  # floor against which the daemon's CPU per cycle can be read; its
  # backend's, what the same statements cost the server.
  TIMEFORMAT='%3U %3S'
  { time (cd "$work" && "$pgbench" "${pgbench_args[@]}" -t "$cycles" -l \
    --log-prefix="pgbench_$mode" >"$work/pgbench-$mode.out"); } 2>"$work/pgbench-$mode.time" &
  runner=$!
  backend=$(backend_pid pgbench)
  backend_ns=$(follow_backend "$backend")
  wait "$runner"
  grep -E '^latency average' "$work/pgbench-$mode.out"
  awk -v n="$cycles" '{printf "pgbench client cpu_per_transaction_us=%.1f (user %.1f, sys %.1f)\n",
    1e6 * ($1 + $2) / n, 1e6 * $1 / n, 1e6 * $2 / n}' <(tail -n 1 "$work/pgbench-$mode.time")
  awk -v t="$backend_ns" -v n="$cycles" 'BEGIN {
    printf "pgbench backend cpu_per_transaction_us=%.0f (server side, %d+50 transactions)\n",
      t / 1e3 / (n + 50), n }'
  # Column 3 of the per-transaction log is the latency in microseconds.
  stats_line=$(cat "$work"/pgbench_"$mode".* | awk '{print $3}' | stats)
  echo "pgbench_latency_us $stats_line"
  pgbench_median[$mode]=$(sed -n 's/^median=\([0-9.]*\) .*/\1/p' <<<"$stats_line")
  wall=$(sed -n 's/^wall_per_cycle_us median=\([0-9.]*\) .*/\1/p' "$work/cycle-$mode.out")
  awk -v w="$wall" -v p="${pgbench_median[$mode]}" 'BEGIN {
    printf "cycle wall (median) / pgbench latency (median), %s: %.2f\n", "'"$mode"'", w / p }'
done

declare -A paced_client paced_backend daemon_backend
for mode in simple prepared; do
  echo "== the daemon with this one server, QueryMode $mode, refresh $daemon_refresh, ${seconds}s window"
  printf 'Refresh = "%s"\nQueryMode = "%s"\n[[Server]]\nName = "bench"\nConnStr = "%s"\n' \
    "$daemon_refresh" "$mode" "$connstr" >"$work/config.toml"
  "$binary" --debug --listen 127.0.0.1:0 --logfile "$work/daemon-$mode.log" "$work/config.toml" &
  daemon=$!
  sleep 5
  backend=$(backend_pid sabrel_skerry)
  from=$(stat -c %s "$work/daemon-$mode.log")
  c0=$(cpu_ticks "$daemon")
  n0=$(cpu_ns "$daemon")
  b0=$(cpu_ns "$backend")
  sleep "$seconds"
  c1=$(cpu_ticks "$daemon")
  n1=$(cpu_ns "$daemon")
  b1=$(cpu_ns "$backend")
  daemon_cycles=$(tail -c +"$((from + 1))" "$work/daemon-$mode.log" |
    grep -c 'starting collection cycle' || true)
  awk -v c0="$c0" -v c1="$c1" -v hz="$ticks" -v n0="$n0" -v n1="$n1" -v n="$daemon_cycles" \
    -v b0="$b0" -v b1="$b1" -v s="$seconds" -v rss="$(status_kb "$daemon" VmRSS)" \
    -v hwm="$(status_kb "$daemon" VmHWM)" 'BEGIN {
      cpu = (n1 - n0) / 1e9
      printf "daemon: cycles=%d cpu=%.3fs (stat: %.2fs) cpu_per_cycle_us=%.0f (%.2f%% of one core) rss=%.1fMB peak_rss=%.1fMB\n",
        n, cpu, (c1 - c0) / hz, n ? 1e6 * cpu / n : 0, 100 * cpu / s, rss / 1024, hwm / 1024
      printf "daemon backend: cpu=%.3fs cpu_per_cycle_us=%.0f (server side)\n",
        (b1 - b0) / 1e9, n ? (b1 - b0) / 1e3 / n : 0
    }'
  echo "daemon log: $(grep -c -E ' (WARN|ERROR) ' "$work/daemon-$mode.log" || true) WARN/ERROR lines"
  grep -m 3 -E ' (WARN|ERROR) ' "$work/daemon-$mode.log" || true
  kill "$daemon" && wait "$daemon" 2>/dev/null || true
  daemon=""
  daemon_us=$(per_us "$((n1 - n0))" "$daemon_cycles")
  daemon_backend[$mode]=$(per_us "$((b1 - b0))" "$daemon_cycles")

  paced_pgbench "$mode" "$mode" "$work/cycle.sql"
  echo "daemon / pgbench at the same pace, $mode:" \
    "client $(ratio "$daemon_us" "${paced_client[$mode]}")," \
    "backend $(ratio "${daemon_backend[$mode]}" "${paced_backend[$mode]}")"
done
# The floor of the prepared mode's wire protocol: bench_pipeline_floor, a
# bare libpq client, pings and sends the statements in one pipeline with a
# sync after each, once a second, as the daemon does. What the daemon's
# backend spends beyond its backend's, the daemon adds on the server.
echo "== the floor of the server's side, at the daemon's pace, ${seconds}s window"
"$build/bench/bench_pipeline_floor" "$connstr" "$work/cycle.sql" "$((seconds + 10))" \
  >"$work/floor.out" 2>&1 &
floor=$!
measure_window "$floor" skerry_floor
wait "$floor" || echo "warning: bench_pipeline_floor: $(tail -n 1 "$work/floor.out")"
floor=""
floor_backend=$(per_us "$window_backend_ns" "$seconds")
echo "floor client (a sync after each statement):" \
  "client cpu_per_cycle_us=$(per_us "$window_client_ns" "$seconds")" \
  "backend cpu_per_cycle_us=$floor_backend"
echo "daemon backend, prepared / floor client's: $(ratio "${daemon_backend[prepared]}" "$floor_backend")"
# Below that, with a single sync, one transaction and one flush a cycle:
# what the statements themselves cost, whatever the client.
{ echo '\startpipeline'; cat "$work/cycle.sql"; echo '\endpipeline'; } >"$work/cycle-pipeline.sql"
paced_pgbench "one-sync-pipeline" prepared "$work/cycle-pipeline.sql"
echo "daemon backend, prepared / one-sync pipeline at the same pace:" \
  "$(ratio "${daemon_backend[prepared]}" "${paced_backend[one-sync-pipeline]}")"

echo "== round trips: a server 10 ms away (bench/delay_relay.py, 5 ms each way)"
coproc RELAY { exec python3 bench/delay_relay.py "$port" 5; }
relay=$RELAY_PID
read -r relay_port <&"${RELAY[0]}"
far="host=127.0.0.1 port=$relay_port user=postgres dbname=postgres"
for mode in simple prepared; do
  SKERRY_BENCH_QUERY_MODE=$mode "$bench_cycle" "$far" 50 5 >"$work/far-$mode.out"
  near=$(sed -n 's/^wall_per_cycle_us median=\([0-9.]*\) .*/\1/p' "$work/cycle-$mode.out")
  away=$(sed -n 's/^wall_per_cycle_us median=\([0-9.]*\) .*/\1/p' "$work/far-$mode.out")
  awk -v a="$away" -v n="$near" 'BEGIN {
    printf "%s: cycle wall %.1f ms at 10 ms, %.2f ms near: %.1f round trips beyond the server'"'"'s own time\n",
      "'"$mode"'", a / 1000, n / 1000, (a - n) / 10000 }'
done
kill "$relay" 2>/dev/null && wait "$relay" 2>/dev/null || true
relay=""
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
