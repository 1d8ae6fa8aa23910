#!/usr/bin/env bash
# The monitored server's CPU per cycle for two builds of the daemon side by side: both builds in
# both query modes, four daemons at once against one throwaway cluster, in the same minutes.
#
#   bench/cycle_pair.sh BASE_BINARY MINE_BINARY [SECONDS] [DATABASES]   # defaults: 120 s, 5
#
# Environment: SKERRY_BENCH_MAJOR (default 15). The cluster gets DATABASES databases in all
# (postgres, template0 and template1 among them), each with a table. Each daemon watches the
# cluster at a refresh of 1 s under its own application_name; after 10 s the CPU time of each
# daemon's backend (/proc/<pid>/schedstat, nanoseconds) is taken over SECONDS and divided by the
# cycles that daemon started in the window ("starting collection cycle" records, --debug).
# When Debian's prometheus-postgres-exporter is installed, it runs beside them, scraped once a
# second by curl, and its backends' CPU per scrape is printed with the ratios against it.
set -euo pipefail
cd "$(dirname "$0")/.."

base=$(readlink -f "${1:?base binary}")
mine=$(readlink -f "${2:?second binary}")
seconds=${3:-120}
databases=${4:-5}
major=${SKERRY_BENCH_MAJOR:-15}

work=$(mktemp -d "${TMPDIR:-/tmp}/skerry-pair.XXXXXX")
chmod 755 "$work"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true; done
  scripts/pg stop "$work/pg" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

cpu_ns() { awk '{printf "%.0f", $1}' "/proc/$1/schedstat"; }
free_port() {
  local p
  for p in $(shuf -i 20000-60000 -n 50); do
    (echo >"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return 0; }
  done
  return 1
}

facts=$(scripts/pg start "$major" "$work/pg" --owner $$)
connstr=$(sed -n 's/^connstr=//p' <<<"$facts")
echo "$facts" | grep -E '^version='
sql() { scripts/pg psql "$work/pg" -At -c "$1"; }
for i in $(seq 4 "$databases"); do sql "CREATE DATABASE bench$i" >/dev/null; done
for db in $(sql "SELECT datname FROM pg_database WHERE datallowconn"); do
  scripts/pg psql "$work/pg" -d "$db" -qc "CREATE TABLE bench_t AS SELECT g FROM generate_series(1, 1000) g"
done

names=(base_simple base_prepared mine_simple mine_prepared)
for name in "${names[@]}"; do
  binary=$base
  [[ $name == mine_* ]] && binary=$mine
  cat >"$work/$name.toml" <<EOF
Refresh = "1s"
[[Server]]
Name = "db"
ConnStr = "$connstr application_name=$name"
QueryMode = "${name#*_}"
EOF
  "$binary" --debug -l "127.0.0.1:$(free_port)" "$work/$name.toml" >"$work/$name.log" 2>&1 &
  pids+=($!)
done
exporter=$(command -v prometheus-postgres-exporter || true)
if [ -n "$exporter" ]; then
  exporter_port=$(free_port)
  host=$(sed -n 's/^host=//p' <<<"$facts")
  port=$(sed -n 's/^port=//p' <<<"$facts")
  DATA_SOURCE_NAME="host=$host port=$port user=postgres dbname=postgres sslmode=disable application_name=exporter" \
    "$exporter" --web.listen-address="127.0.0.1:$exporter_port" >"$work/exporter.log" 2>&1 &
  pids+=($!)
  (while sleep 1; do curl -s -o /dev/null "http://127.0.0.1:$exporter_port/metrics"; done) &
  pids+=($!)
fi
sleep 10

# The exporter may open more than one connection: all its backends count.
exporter_ns() {
  local total=0 pid
  for pid in $(sql "SELECT pid FROM pg_stat_activity WHERE application_name = 'exporter'"); do
    total=$((total + $(cpu_ns "$pid")))
  done
  echo "$total"
}
scrapes() { curl -s "http://127.0.0.1:$exporter_port/metrics" | awk '$1 == "pg_exporter_scrapes_total" {print $2}'; }

declare -A backend start_ns start_cycles
for name in "${names[@]}"; do
  backend[$name]=$(sql "SELECT pid FROM pg_stat_activity WHERE application_name = '$name'")
  [ -n "${backend[$name]}" ] || { echo "no backend for $name" >&2; exit 1; }
done
for name in "${names[@]}"; do
  start_ns[$name]=$(cpu_ns "${backend[$name]}")
  start_cycles[$name]=$(grep -c "starting collection cycle" "$work/$name.log" || true)
done
if [ -n "$exporter" ]; then
  exporter_start_ns=$(exporter_ns)
  exporter_start_scrapes=$(scrapes)
fi
sleep "$seconds"
declare -A per_cycle
for name in "${names[@]}"; do
  ns=$(($(cpu_ns "${backend[$name]}") - start_ns[$name]))
  cycles=$(($(grep -c "starting collection cycle" "$work/$name.log" || true) - start_cycles[$name]))
  warns=$(grep -c "WARN" "$work/$name.log" || true)
  per_cycle[$name]=$(awk -v ns="$ns" -v c="$cycles" 'BEGIN {printf "%.1f", ns / c / 1000}')
  echo "$name backend: cycles=$cycles cpu_per_cycle_us=${per_cycle[$name]} warnings=$warns"
done
if [ -n "$exporter" ]; then
  # Its own scrapes count too; the test scrape inside scrapes() adds one at each end.
  ns=$(($(exporter_ns) - exporter_start_ns))
  count=$(awk -v a="$(scrapes)" -v b="$exporter_start_scrapes" 'BEGIN {printf "%d", a - b - 1}')
  per=$(awk -v ns="$ns" -v c="$count" 'BEGIN {printf "%.1f", ns / c / 1000}')
  echo "exporter backends: scrapes=$count cpu_per_scrape_us=$per"
  for name in "${names[@]}"; do
    awk -v n="$name" -v a="${per_cycle[$name]}" -v b="$per" 'BEGIN {printf "%s / exporter: %.3f\n", n, a / b}'
  done
fi
