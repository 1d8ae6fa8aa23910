#!/usr/bin/env bash
# What the long-running-queries section costs the monitored server: the
# statements of one whole cycle through pgbench -M prepared, with and without
# that section's statement, rounds of each in turn against one cluster in
# the same minutes, the CPU time of pgbench's backend per cycle read from its
# /proc/<pid>/schedstat. Sessions beside it give pg_stat_activity something
# to list: idle ones, and active ones below and above the limit.
#
#   bench/long_queries.sh [CYCLES] [ROUNDS] [SESSIONS]
#
# CYCLES transactions per run (default 2000), ROUNDS runs of each script
# (default 3), SESSIONS idle and as many active sessions (default 20).
# Environment: SKERRY_BUILD (holding bench/bench_cycle, default
# build/release), SKERRY_BENCH_MAJOR (default 15).
set -euo pipefail
cd "$(dirname "$0")/.."

cycles=${1:-2000}
rounds=${2:-3}
sessions=${3:-20}
build=${SKERRY_BUILD:-build/release}
major=${SKERRY_BENCH_MAJOR:-15}
bench_cycle=$build/bench/bench_cycle
pgbench=/usr/lib/postgresql/15/bin/pgbench
psql=/usr/lib/postgresql/15/bin/psql
[ -x "$bench_cycle" ] || { echo "build $build first ($bench_cycle missing)" >&2; exit 1; }
[ -x "$pgbench" ] || { echo "install postgresql-client-15 first (bench/cycle.sh does)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/skerry-longq.XXXXXX")
chmod 755 "$work"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  scripts/pg stop "$work/pg" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

cpu_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{s += $1} END {printf "%.0f", s}'; }

echo "== cluster: PostgreSQL $major; load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
facts=$(scripts/pg start "$major" "$work/pg" --set "log_line_prefix=%a|" --set max_connections=200 --owner $$)
connstr=$(sed -n 's/^connstr=//p' <<<"$facts")
host=$(sed -n 's/^host=//p' <<<"$facts")
port=$(sed -n 's/^port=//p' <<<"$facts")
sql() { "$psql" -X -At -h "$host" -p "$port" -U postgres -d postgres -c "$1"; }

# The statements of one cycle as the daemon sends them (see bench/cycle.sh).
"$bench_cycle" "$connstr application_name=skerry_capture options='-c log_statement=all'" 1 0 \
  >/dev/null 2>&1 || true
awk -v tag='skerry_capture|LOG:  statement: ' '
  function flush() {
    if (!open) return
    sub(/[ \t\n;]+$/, "", stmt)
    if (stmt != "" && stmt !~ /^SET /) print stmt ";"
    open = 0
  }
  index($0, tag) == 1 { flush(); stmt = substr($0, length(tag) + 1); open = 1; next }
  open && /^\t/ { stmt = stmt "\n" substr($0, 2); next }
  { flush() }
  END { flush() }' "$work/pg/postgres.log" >"$work/with.sql"
# The same without the section's statement, the one that cuts query texts.
awk 'BEGIN {RS = ";\n"; ORS = ";\n"} !/left\(COALESCE\(query/' "$work/with.sql" >"$work/without.sql"
with=$(grep -c ';$' "$work/with.sql")
without=$(grep -c ';$' "$work/without.sql")
[ "$with" -eq $((without + 1)) ] || { echo "the section's statement not found ($with, $without)" >&2; exit 1; }
echo "statements per cycle: $with with the section, $without without"

# SESSIONS idle sessions, SESSIONS/2 active ones that run 0.5 s at a time
# (below any limit) and LONG (default 2) that run for the whole benchmark
# (past it), each with a query text longer than the 1,000 characters kept.
pad=$(printf 'x%.0s' $(seq 1200))
for i in $(seq "$sessions"); do
  sleep 3600 | "$psql" -X -q -h "$host" -p "$port" -U postgres -d postgres >/dev/null 2>&1 &
  pids+=($!)
done
for i in $(seq $((sessions / 2))); do
  (while :; do echo "SELECT pg_sleep(0.5) /* $pad */;"; done) |
    "$psql" -X -q -h "$host" -p "$port" -U postgres -d postgres >/dev/null 2>&1 &
  pids+=($!)
done
for i in $(seq "${LONG:-2}"); do
  "$psql" -X -q -h "$host" -p "$port" -U postgres -d postgres \
    -c "SELECT pg_sleep(3600) /* long_$i $pad */" >/dev/null 2>&1 &
  pids+=($!)
done
sleep 2
echo "client backends: $(sql "SELECT count(*) FROM pg_stat_activity WHERE backend_type = 'client backend'")," \
  "active: $(sql "SELECT count(*) FROM pg_stat_activity WHERE state = 'active'")"

# Backend CPU nanoseconds of one pgbench run of script $1.
run() {
  local out pid last=0 now
  "$pgbench" -n -M prepared -f "$work/$1.sql" -h "$host" -p "$port" -U postgres -t "$cycles" \
    postgres >"$work/$1.out" 2>&1 &
  local runner=$!
  for _ in $(seq 200); do
    pid=$(sql "SELECT pid FROM pg_stat_activity WHERE application_name = 'pgbench' LIMIT 1")
    [ -n "$pid" ] && break
    sleep 0.02
  done
  while now=$(cpu_ns "$pid") && [ -d "/proc/$pid" ]; do
    last=$now
    sleep 0.02
  done
  wait "$runner"
  echo "$last"
}

# Other forms of the statement to compare, one per line, from SKERRY_LONGQ_VARIANTS.
scripts=(without with)
n=0
while IFS= read -r v; do
  [ -n "$v" ] || continue
  n=$((n + 1))
  { cat "$work/without.sql"; echo "$v;"; } >"$work/variant$n.sql"
  scripts+=("variant$n")
done <<<"${SKERRY_LONGQ_VARIANTS:-}"

declare -A total=([with]=0 [without]=0)
for r in $(seq "$rounds"); do
  for script in "${scripts[@]}"; do
    ns=$(run "$script")
    total[$script]=$((${total[$script]:-0} + ns))
    awk -v ns="$ns" -v n="$cycles" -v s="$script" -v r="$r" 'BEGIN {
      printf "round %d %-7s backend cpu_per_cycle_us=%.1f\n", r, s, ns / 1e3 / n }'
  done
done
awk -v a="${total[with]}" -v b="${total[without]}" -v n="$((cycles * rounds))" 'BEGIN {
  printf "backend cpu_per_cycle_us: with=%.1f without=%.1f section=%.1f (%d cycles each)\n",
    a / 1e3 / n, b / 1e3 / n, (a - b) / 1e3 / n, n }'
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
