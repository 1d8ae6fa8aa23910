#!/usr/bin/env bash
# What the daemon costs the monitored server against postgres_exporter, side
# by side on one cluster under pgbench load: the daemon at a 1 s refresh and
# the exporter scraped once a second by a curl loop, both running in the same
# minutes, the CPU time of each one's backends read from
# /proc/<pid>/schedstat. Once per QueryMode (prepared, then simple).
#
#   bench/exporter_cost.sh [SECONDS]
#
# SECONDS of measuring window per mode (default 60). Environment:
# SKERRY_BUILD (build directory holding sabrel-skerry, default
# build/release), SKERRY_BENCH_MAJOR (default 15). Installs Debian's
# prometheus-postgres-exporter and postgresql-client-15 (pgbench, psql) with
# apt-get when they are missing.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/scratch.sh

seconds=${1:-60}
build=${SKERRY_BUILD:-build/release}
major=${SKERRY_BENCH_MAJOR:-15}
binary=$build/sabrel-skerry
pgbench=/usr/lib/postgresql/15/bin/pgbench
psql=/usr/lib/postgresql/15/bin/psql
exporter=/usr/bin/prometheus-postgres-exporter
[ -x "$binary" ] || { echo "build $build first ($binary missing)" >&2; exit 1; }

missing=()
[ -x "$pgbench" ] || missing+=(postgresql-client-15)
[ -x "$exporter" ] || missing+=(prometheus-postgres-exporter)
if [ ${#missing[@]} -gt 0 ]; then
  [ "$(id -u)" -eq 0 ] || { echo "install ${missing[*]} first" >&2; exit 1; }
  echo "installing ${missing[*]}" >&2
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null ||
    { apt-get update -qq && apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null; }
fi
chmod 755 "$tmp"
trap 'cleanup; scripts/pg stop "$tmp/pg" >/dev/null 2>&1 || true' EXIT

# Nanoseconds of CPU time of the processes given, summed over their threads.
cpu_ns() {
  local p
  for p in "$@"; do cat /proc/"$p"/task/*/schedstat 2>/dev/null || true; done |
    awk '{s += $1} END {printf "%.0f", s}'
}

echo "== cluster: PostgreSQL $major; load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
facts=$(scripts/pg start "$major" "$tmp/pg" --owner $$)
connstr=$(sed -n 's/^connstr=//p' <<<"$facts")
host=$(sed -n 's/^host=//p' <<<"$facts")
port=$(sed -n 's/^port=//p' <<<"$facts")
echo "$facts" | grep -E '^version='
sql() { "$psql" -X -At -h "$host" -p "$port" -U postgres -d postgres -c "$1"; }
backends_of() { sql "SELECT pid FROM pg_stat_activity WHERE application_name = '$1'" | xargs; }

"$pgbench" -i -q -s 5 -h "$host" -p "$port" -U postgres postgres >/dev/null 2>&1
"$pgbench" -n -c 4 -R 200 -T 100000 -h "$host" -p "$port" -U postgres postgres \
  >"$tmp/pgbench.out" 2>&1 &
pids+=($!)

listen=$(free_port)
DATA_SOURCE_NAME="host=127.0.0.1 port=$port user=postgres dbname=postgres sslmode=disable application_name=exporter_cost" \
  "$exporter" --web.listen-address="127.0.0.1:$listen" >"$tmp/exporter.log" 2>&1 &
pids+=($!)
# One scrape a second, each counted once it has its reply.
: >"$tmp/scrapes"
(while :; do
  curl -sf -o /dev/null "127.0.0.1:$listen/metrics" && echo >>"$tmp/scrapes"
  sleep 1
done) &
pids+=($!)

declare -A ratio_of
for mode in prepared simple; do
  echo "== QueryMode $mode, refresh 1s, exporter scraped every second, ${seconds}s window"
  printf 'Refresh = "1s"\nQueryMode = "%s"\n[[Server]]\nName = "bench"\nConnStr = "%s application_name=skerry_cost"\n' \
    "$mode" "$connstr" >"$tmp/config.toml"
  "$binary" --debug --listen 127.0.0.1:0 --logfile "$tmp/daemon-$mode.log" "$tmp/config.toml" &
  daemon=$!
  sleep 5
  ours=$(backends_of skerry_cost)
  theirs=$(backends_of exporter_cost)
  [ -n "$ours" ] && [ -n "$theirs" ] || { echo "backends not found" >&2; exit 1; }
  from=$(stat -c %s "$tmp/daemon-$mode.log")
  s0=$(wc -l <"$tmp/scrapes")
  o0=$(cpu_ns $ours)
  t0=$(cpu_ns $theirs)
  sleep "$seconds"
  o1=$(cpu_ns $ours)
  t1=$(cpu_ns $theirs)
  s1=$(wc -l <"$tmp/scrapes")
  cycles=$(tail -c +"$((from + 1))" "$tmp/daemon-$mode.log" | grep -c 'starting collection cycle' || true)
  [ "$theirs" = "$(backends_of exporter_cost)" ] ||
    echo "warning: the exporter's backends changed during the window; figures undercount it"
  kill "$daemon" && wait "$daemon" 2>/dev/null || true
  scrapes=$((s1 - s0))
  line=$(awk -v o="$((o1 - o0))" -v c="$cycles" -v t="$((t1 - t0))" -v s="$scrapes" 'BEGIN {
    a = c ? o / 1e3 / c : 0; b = s ? t / 1e3 / s : 0
    printf "daemon backend: cycles=%d cpu_per_cycle_us=%.0f; exporter backends: scrapes=%d cpu_per_scrape_us=%.0f; ratio=%.2f",
      c, a, s, b, b ? a / b : 0 }')
  echo "$line"
  ratio_of[$mode]=$(sed -n 's/.*ratio=//p' <<<"$line")
  echo "daemon log: $(grep -c -E ' (WARN|ERROR) ' "$tmp/daemon-$mode.log" || true) WARN/ERROR lines"
done
awk -v p="${ratio_of[prepared]}" -v s="${ratio_of[simple]}" 'BEGIN {
  printf "limits: prepared %.2f (at most 0.35) %s, simple %.2f (at most 1.5) %s\n",
    p, p <= 0.35 ? "ok" : "MISSED", s, s <= 1.5 ? "ok" : "MISSED" }'
echo "pgbench load: $(grep -E '^tps' "$tmp/pgbench.out" || echo running)"
