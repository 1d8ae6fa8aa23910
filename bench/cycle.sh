#!/usr/bin/env bash
# One collector against one local PostgreSQL cluster: the collection cycle's
# CPU time, wall time and memory (bench_cycle), the same statements' round
# trips through pgbench, the running daemon with one server, and
# postgres_exporter scraping the same cluster.
#
#   bench/cycle.sh [CYCLES] [SECONDS]
#
# CYCLES cycles for bench_cycle and transactions for pgbench (default 2000);
# SECONDS of measuring window for the daemon (default 120). Environment:
# SKERRY_BUILD (build directory holding sabrel-skerry and bench/bench_cycle,
# default build/release), SKERRY_BENCH_MAJOR (default 15; debian-15 runs
# Debian's server), SKERRY_BENCH_SCRAPES (postgres_exporter scrapes, default
# 200). Installs Debian's postgresql-client-15 (pgbench) and
# prometheus-postgres-exporter when they are missing.
set -euo pipefail
cd "$(dirname "$0")/.."

cycles=${1:-2000}
seconds=${2:-120}
build=${SKERRY_BUILD:-build/release}
major=${SKERRY_BENCH_MAJOR:-15}
scrapes=${SKERRY_BENCH_SCRAPES:-200}
bench_cycle=$build/bench/bench_cycle
binary=$build/sabrel-skerry
pgbench=/usr/lib/postgresql/15/bin/pgbench
exporter=/usr/bin/prometheus-postgres-exporter
# Points of the time-series store are whole seconds apart: a shorter refresh
# only makes the daemon log "out of sequence".
daemon_refresh=1s

for f in "$bench_cycle" "$binary"; do
  [ -x "$f" ] || { echo "build $build first ($f missing)" >&2; exit 1; }
done

missing=()
[ -x "$pgbench" ] || missing+=(postgresql-client-15)
[ -x "$exporter" ] || missing+=(prometheus-postgres-exporter)
if [ ${#missing[@]} -gt 0 ]; then
  [ "$(id -u)" -eq 0 ] || { echo "install ${missing[*]} first" >&2; exit 1; }
  echo "installing ${missing[*]}" >&2
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null ||
    { apt-get update -qq && apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null; }
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/skerry-cycle.XXXXXX")
chmod 755 "$work"
daemon=""
exporter_pid=""
cleanup() {
  for pid in "$daemon" "$exporter_pid"; do
    [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  done
  scripts/pg stop "$work/pg" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

# CPU time (user plus system) and memory of a process, from /proc: clock
# ticks of the process, or nanoseconds summed over its threads, which is
# precise enough for the daemon's few CPU seconds (its threads never end).
ticks=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
cpu_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{s += $1} END {printf "%d", s}'; }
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
# substituted), taken from the server's statement log of one cycle. The
# server log puts a tab in front of every continuation line.
"$bench_cycle" "$connstr application_name=skerry_capture options='-c log_statement=all'" 1 0 \
  >/dev/null 2>&1 || true
awk -v tag='skerry_capture|LOG:  statement: ' '
  function flush() {
    if (!open) return
    sub(/[ \t\n;]+$/, "", stmt)
    print stmt ";"
    open = 0
  }
  index($0, tag) == 1 { flush(); stmt = substr($0, length(tag) + 1); open = 1; next }
  open && /^\t/ { stmt = stmt "\n" substr($0, 2); next }
  { flush() }
  END { flush() }' "$work/pg/postgres.log" >"$work/cycle.sql"
statements=$(grep -c ';$' "$work/cycle.sql" || true)
[ "$statements" -gt 0 ] || { echo "no statements captured" >&2; exit 1; }
echo "statements per cycle: $statements (pgbench script: $work/cycle.sql)"

echo "== bench_cycle: $cycles cycles back to back"
if ! "$bench_cycle" "$connstr" "$cycles" 50 | tee "$work/cycle.out"; then
  echo "warning: sections failed, so these are not the figures of complete cycles"
fi

echo "== pgbench -M simple: the same $statements statements, $cycles transactions"
pgbench_args=(-n -M simple -f "$work/cycle.sql" -h "$host" -p "$port" -U postgres postgres)
"$pgbench" "${pgbench_args[@]}" -t 50 >/dev/null
# pgbench's own CPU time, a plain single-threaded libpq client, is the floor
# against which the daemon's CPU per cycle can be read.
TIMEFORMAT='%3U %3S'
{ time (cd "$work" && "$pgbench" "${pgbench_args[@]}" -t "$cycles" -l --log-prefix=pgbench_log \
  >"$work/pgbench.out"); } 2>"$work/pgbench.time"
grep -E '^latency average' "$work/pgbench.out"
awk -v n="$cycles" '{printf "pgbench client cpu_per_transaction_us=%.1f (user %.1f, sys %.1f)\n",
  1e6 * ($1 + $2) / n, 1e6 * $1 / n, 1e6 * $2 / n}' <(tail -n 1 "$work/pgbench.time")
# Column 3 of the per-transaction log is the latency in microseconds.
pgbench_stats=$(cat "$work"/pgbench_log.* | awk '{print $3}' | stats)
echo "pgbench_latency_us $pgbench_stats"
wall=$(sed -n 's/^wall_per_cycle_us median=\([0-9.]*\) .* mean=\([0-9.]*\)$/\1 \2/p' "$work/cycle.out")
awk -v w="$wall" -v p="$pgbench_stats" 'BEGIN {
    split(w, ww, " "); split(p, pp, /[ =]/)
    printf "cycle wall / pgbench latency: median %.2f, mean %.2f (target <= 1.2)\n",
      ww[1] / pp[2], ww[2] / pp[6]
  }'

echo "== the daemon with this one server, refresh $daemon_refresh, ${seconds}s window"
printf 'Refresh = "%s"\n[[Server]]\nName = "bench"\nConnStr = "%s"\n' \
  "$daemon_refresh" "$connstr" >"$work/config.toml"
"$binary" --debug --listen 127.0.0.1:0 --logfile "$work/daemon.log" "$work/config.toml" &
daemon=$!
sleep 5
from=$(stat -c %s "$work/daemon.log")
c0=$(cpu_ticks "$daemon")
n0=$(cpu_ns "$daemon")
sleep "$seconds"
c1=$(cpu_ticks "$daemon")
n1=$(cpu_ns "$daemon")
daemon_cycles=$(tail -c +"$((from + 1))" "$work/daemon.log" | grep -c 'starting collection cycle' || true)
awk -v c0="$c0" -v c1="$c1" -v hz="$ticks" -v n0="$n0" -v n1="$n1" -v n="$daemon_cycles" \
  -v s="$seconds" -v rss="$(status_kb "$daemon" VmRSS)" -v hwm="$(status_kb "$daemon" VmHWM)" 'BEGIN {
    cpu = (n1 - n0) / 1e9
    printf "daemon: cycles=%d cpu=%.3fs (stat: %.2fs) cpu_per_cycle_us=%.0f (%.2f%% of one core) rss=%.1fMB peak_rss=%.1fMB\n",
      n, cpu, (c1 - c0) / hz, n ? 1e6 * cpu / n : 0, 100 * cpu / s, rss / 1024, hwm / 1024
  }'
echo "daemon log: $(grep -c -E ' (WARN|ERROR) ' "$work/daemon.log" || true) WARN/ERROR lines"
grep -m 3 -E ' (WARN|ERROR) ' "$work/daemon.log" || true
kill "$daemon" && wait "$daemon" 2>/dev/null || true
daemon=""

echo "== postgres_exporter: $scrapes scrapes of /metrics"
"$exporter" --version 2>&1 | head -1
exporter_port=$(free_port)
DATA_SOURCE_NAME="host=$host port=$port user=postgres dbname=postgres sslmode=disable" \
  "$exporter" --web.listen-address="127.0.0.1:$exporter_port" >"$work/exporter.log" 2>&1 &
exporter_pid=$!
url="http://127.0.0.1:$exporter_port/metrics"
for _ in $(seq 50); do
  curl -fsS -o /dev/null "$url" 2>/dev/null && break
  sleep 0.2
done
for _ in $(seq 5); do curl -fsS -o /dev/null "$url"; done
c0=$(cpu_ticks "$exporter_pid")
n0=$(cpu_ns "$exporter_pid")
for _ in $(seq "$scrapes"); do
  curl -fsS -o /dev/null -w '%{time_total}\n' "$url"
done >"$work/scrapes.txt"
c1=$(cpu_ticks "$exporter_pid")
n1=$(cpu_ns "$exporter_pid")
scrape_ms=$(awk '{print 1000 * $1}' "$work/scrapes.txt" | stats)
# Go may end a thread and take its time out of the sum: /proc/<pid>/stat
# keeps it, so that figure counts here.
awk -v c0="$c0" -v c1="$c1" -v hz="$ticks" -v n0="$n0" -v n1="$n1" -v n="$scrapes" \
  -v rss="$(status_kb "$exporter_pid" VmRSS)" -v hwm="$(status_kb "$exporter_pid" VmHWM)" 'BEGIN {
    cpu = (c1 - c0) / hz
    printf "exporter: scrapes=%d cpu=%.2fs (threads: %.3fs) cpu_per_scrape_us=%.0f rss=%.1fMB peak_rss=%.1fMB\n",
      n, cpu, (n1 - n0) / 1e9, 1e6 * cpu / n, rss / 1024, hwm / 1024
  }'
echo "exporter scrape wall ms $scrape_ms"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
