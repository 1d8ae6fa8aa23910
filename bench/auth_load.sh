#!/usr/bin/env bash
# What a login costs the daemon: the CPU per request of a kept-alive client
# (a dashboard) without users and with users, and the CPU of a flood of
# wrong passwords from one address with the collector's cycle times beside
# it, all against one throwaway cluster in the same run.
#
#   bench/auth_load.sh [SECONDS] [FLOOD_SECONDS]  # defaults: 6, 60; SKERRY_BENCH_ROUNDS=7
#   SKERRY_BUILD=build/mine bench/auth_load.sh    # build directory (default build/release)
#
# wrk: 2 threads, 50 kept-alive connections, GET of the server's snapshot,
# SECONDS against each daemon in turn, ROUNDS times; medians compared;
# the daemon's CPU is user plus system time over its threads from
# /proc/<pid>/task/*/schedstat. The users' hash has cost 10 (mkpasswd). Two
# floods of a wrong password from 127.0.0.1, each for FLOOD_SECONDS: paced
# (10 connections, a guess every 100 ms each: 100 a second) and as fast as
# wrk goes; meanwhile curl reads the cycle time
# (skerry_server_refresh_duration_seconds) every second from 127.0.0.2,
# which the flood's lock-out does not reach.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-6}
flood_seconds=${2:-60}
rounds=${SKERRY_BENCH_ROUNDS:-7}
build=${SKERRY_BUILD:-build/release}
major=${SKERRY_BENCH_MAJOR:-17}
for tool in wrk mkpasswd; do command -v "$tool" >/dev/null || scripts/setup; done

work=$(mktemp -d "${TMPDIR:-/tmp}/skerry-auth.XXXXXX")
chmod 755 "$work"
daemon=""
open_pid=""
cleanup() {
  for pid in "$daemon" "$open_pid"; do
    [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  done
  scripts/pg stop "$work/pg" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

cpu_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{s += $1} END {printf "%.0f", s}'; }
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg), binary $build/sabrel-skerry"
connstr=$(scripts/pg start "$major" "$work/pg" --owner $$ | sed -n 's/^connstr=//p')
password=bench-pw-41
auth="Authorization: Basic $(printf 'alice:%s' "$password" | base64)"
wrong="Authorization: Basic $(printf 'alice:%s' "$password-x" | base64)"
hash=$(printf '%s' "$password" | mkpasswd -m bcrypt -R 10 -s)
base="Refresh = \"1s\"
[[Server]]
Name = \"db\"
ConnStr = \"$connstr\"
"
printf '%s' "$base" >"$work/open.toml"
printf '%s\n[Web.Users]\nalice = "%s"\n' "$base" "$hash" >"$work/users.toml"

# Starts the daemon with config $1; sets daemon and port, waits for a snapshot.
start() {
  port=$(free_port)
  "$build/sabrel-skerry" --listen "127.0.0.1:$port" --logfile "$work/$2.log" "$work/$1" &
  daemon=$!
  for _ in $(seq 200); do
    curl -sf -H "$auth" "http://127.0.0.1:$port/api/v1/server/db" 2>/dev/null | grep -q version_num &&
      break
    sleep 0.05
  done
}
stop() {
  kill "$daemon"
  wait "$daemon" 2>/dev/null || true
  daemon=""
}

# wrk against the snapshot route with the extra arguments; prints requests
# and the daemon's CPU per request.
load() {
  local name=$1
  shift
  local before after out requests
  before=$(cpu_ns "$daemon")
  out=$(wrk -t2 -c50 -d"${seconds}s" "$@" "http://127.0.0.1:$port/api/v1/server/db")
  after=$(cpu_ns "$daemon")
  requests=$(awk '/requests in/ {print $1}' <<<"$out")
  awk -v n="$name" -v r="$requests" -v c=$((after - before)) \
    'BEGIN {printf "%-12s requests=%d cpu_s=%.2f cpu_per_request_us=%.2f\n", n, r, c / 1e9, c / r / 1e3}'
  grep -E 'Non-2xx' <<<"$out" || true
}

cycles() {
  local until=$(($(date +%s) + $1))
  while [ "$(date +%s)" -lt "$until" ]; do
    curl -s --max-time 5 --interface 127.0.0.2 -H "$auth" "http://127.0.0.1:$port/metrics" |
      awk '/^skerry_server_refresh_duration_seconds/ {print $2}'
    sleep 1
  done
}
stats() {
  sort -g | awk '{v[NR] = $1 * 1000; s += $1 * 1000}
    END {printf "cycles=%d median_ms=%.2f p90_ms=%.2f max_ms=%.2f", NR, v[int((NR + 1) / 2)], v[int(0.9 * NR + 0.5)], v[NR]}'
}
# paced_lua NAME AUTHORIZATION: one request every 100 ms on each connection.
paced_lua() {
  cat >"$work/$1.lua" <<LUA
function delay() return 100 end
request = function() return wrk.format("GET", "/api/v1/server/db", {["Authorization"] = "$2"}) end
LUA
}
paced_lua paced "${wrong#Authorization: }"
paced_lua paced_open "none"
# flood NAME WRK_ARGS...: the daemon's CPU and its cycle times over FLOOD_SECONDS.
flood() {
  local name=$1 before after out watcher
  shift
  before=$(cpu_ns "$daemon")
  cycles "$flood_seconds" >"$work/flood_cycles" &
  watcher=$!
  out=$(wrk -d"${flood_seconds}s" "$@" "http://127.0.0.1:$port/api/v1/server/db")
  after=$(cpu_ns "$daemon")
  wait "$watcher" || true
  awk -v n="$name" -v r="$(awk '/requests in/ {print $1}' <<<"$out")" -v c=$((after - before)) \
    -v s="$flood_seconds" 'BEGIN {printf "%s: %d requests in %ds, daemon cpu_s=%.2f, %.2f core-seconds a minute, cpu_per_request_us=%.2f\n", n, r, s, c / 1e9, c / 1e9 * 60 / s, c / r / 1e3}'
  echo "  cycle time during it: $(stats <"$work/flood_cycles")"
}
# Both daemons run side by side; wrk alternates between them, ROUNDS times,
# so that the machine's other load falls on both alike.
start open.toml open
open_pid=$daemon open_port=$port
start users.toml users
users_pid=$daemon users_port=$port
: >"$work/open.us"
: >"$work/users.us"
for round in $(seq "$rounds"); do
  daemon=$open_pid port=$open_port
  load "no users" | tee -a "$work/open.lines" | sed -n 's/.*cpu_per_request_us=//p' >>"$work/open.us"
  daemon=$users_pid port=$users_port
  load "users" -H "$auth" | tee -a "$work/users.lines" |
    sed -n 's/.*cpu_per_request_us=//p' >>"$work/users.us"
done
median() { sort -g "$1" | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
cat "$work/open.lines" "$work/users.lines"
awk -v a="$(median "$work/open.us")" -v b="$(median "$work/users.us")" 'BEGIN {
  printf "median cpu_per_request_us: no users %.2f, users %.2f; users / no users: %.3f\n", a, b, b / a }'
# The same pace as the paced flood below, of ordinary requests: what a
# request costs a daemon that is otherwise idle.
daemon=$open_pid port=$open_port
flood "paced requests, no users (10 connections, 10 a second each)" -t1 -c10 -s "$work/paced_open.lua"
kill "$open_pid"
wait "$open_pid" 2>/dev/null || true
daemon=$users_pid port=$users_port

before=$(cpu_ns "$daemon")
echo "cycle time, quiet: $(cycles 15 | stats)"
after=$(cpu_ns "$daemon")
awk -v c=$((after - before)) 'BEGIN {printf "  quiet daemon cpu: %.2f core-seconds a minute\n", c / 1e9 * 4}'
flood "paced flood of wrong passwords (10 connections, 10 a second each)" -t1 -c10 -s "$work/paced.lua"
echo "  password checks so far: $(grep -c 'http authentication failed' "$work/users.log"), lock-outs: $(grep -c 'too many failed' "$work/users.log")"
flood "unpaced flood of wrong passwords (2 threads, 50 connections)" -t2 -c50 -H "$wrong"
echo "  password checks so far: $(grep -c 'http authentication failed' "$work/users.log"), lock-outs: $(grep -c 'too many failed' "$work/users.log")"
stop
