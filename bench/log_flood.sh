#!/usr/bin/env bash
# How much log a flood of bad requests writes: the daemon runs with
# --logfile and one configured server, and wrk asks for servers that do not
# exist, each name 7 KB long, as fast as it can.
#
#   bench/log_flood.sh [SECONDS]              # default 10
#   SKERRY_BUILD=build/mine bench/log_flood.sh # build directory (default build/release)
#
# Three floods, each against a fresh daemon: one client address (every
# record the same message from the same address); a made-up
# X-Forwarded-For per request (every record from an address of its own);
# and the same with every byte of name and address one that must be
# escaped (%FF in the URL, 0xff in the header). Prints the requests wrk
# made, the bytes and lines of log written, and the lines that are
# summaries.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-10}
build=${SKERRY_BUILD:-build/release}
command -v wrk >/dev/null || scripts/setup

. bench/scratch.sh
daemon=
cleanup() {
  [ -n "$daemon" ] && kill "$daemon" 2>/dev/null || true
  wait 2>/dev/null || true
  # SKERRY_KEEP_LOGS=DIR keeps the logs.
  [ -n "${SKERRY_KEEP_LOGS:-}" ] && cp "$tmp"/*.log "$SKERRY_KEEP_LOGS"/ 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# A server that is never there: its collector logs one record a cycle.
cat >"$tmp/c.toml" <<'TOML'
Refresh = "1s"
[[Server]]
Name = "one"
ConnStr = "host=127.0.0.1 port=1 user=x dbname=x connect_timeout=1"
TOML

cat >"$tmp/one_address.lua" <<'LUA'
local path = "/api/v1/server/" .. string.rep("n", 7000)
request = function() return wrk.format("GET", path) end
LUA
# A made-up X-Forwarded-For per request: many_addresses_lua NAME NAME_EXPR SUFFIX_EXPR,
# Lua expressions for the server name asked for and the text appended to each address.
many_addresses_lua() {
  cat >"$tmp/$1.lua" <<LUA
local path = "/api/v1/server/" .. $2
-- Each of wrk's threads makes up addresses of its own.
local threads = 0
function setup(thread)
  threads = threads + 1
  thread:set("seed", threads)
end
function init(args) math.randomseed(seed * 7919 + os.time()) end
request = function()
  local ip = string.format("10.%d.%d.%d", math.random(0, 255), math.random(0, 255),
                           math.random(0, 255)) .. $3
  return wrk.format("GET", path, {["X-Forwarded-For"] = ip})
end
LUA
}
many_addresses_lua many_addresses 'string.rep("n", 7000)' '""'
# The longest lines a request can make: every byte of the name and of the
# made-up address is one that the log must escape.
many_addresses_lua escaped_many_addresses 'string.rep("%FF", 2400)' 'string.rep("\255", 300)'

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg), binary $build/sabrel-skerry"
for flood in one_address many_addresses escaped_many_addresses; do
  port=$(free_port)
  log="$tmp/$flood.log"
  "$build/sabrel-skerry" --listen "127.0.0.1:$port" --logfile "$log" "$tmp/c.toml" &
  daemon=$!
  for _ in $(seq 100); do
    grep -q "sabrel-skerry is running" "$log" 2>/dev/null && break
    sleep 0.05
  done
  requests=$(wrk -t 2 -c 50 -d "${seconds}s" -s "$tmp/$flood.lua" "http://127.0.0.1:$port" |
    awk '/requests in/{print $1}')
  kill -TERM "$daemon"
  wait "$daemon" || true
  daemon=
  summaries=$(grep -c "similar records suppressed" "$log" || true)
  suppressed=$({ grep -o '[0-9]* similar records suppressed' "$log" || true; } |
    awk '{n += $1} END {print n + 0}')
  written=$(grep -c "http: no data for server" "$log" | awk '{print $1}')
  echo "$flood: $requests requests in ${seconds}s; log $(stat -c %s "$log") bytes," \
    "$(wc -l <"$log") lines; $((written - summaries)) records written, $summaries summaries" \
    "counting $suppressed more"
done
