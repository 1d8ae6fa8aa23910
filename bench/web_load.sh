#!/usr/bin/env bash
# HTTP load on loopback against the daemon's web side (bench_web_serve), with
# nginx serving the same bytes from a file in the same run, then many open
# event streams (bench_sse_streams), against the same streams from a server
# that is only the kernel's cost (bench_sse_floor), without and with one slow
# reader.
#
#   bench/web_load.sh [STREAMS] [EVENTS] [SLOW_EVENTS]  # defaults: 2000, 200, 3000
#   SKERRY_BUILD=build/mine bench/web_load.sh # build directory (default build/release)
#
# wrk: 2 threads, 50 connections, 10 s, GET of one server's snapshot (about
# 3 KB of JSON), plain and with Accept-Encoding: gzip; a conditional GET of
# the dashboard's page answered 304; the dashboard's script with
# Accept-Encoding: gzip, which both serve from a copy compressed beforehand.
# nginx runs with a configuration of its own in a temporary directory
# (2 workers, gzip at zlib's default level 6 like the daemon, and at level 1
# on a second port; gzip_static for the dashboard's files), never the
# system's.
set -euo pipefail
cd "$(dirname "$0")/.."

streams=${1:-2000}
events=${2:-200}
slow_events=${3:-3000}
build=${SKERRY_BUILD:-build/release}
for tool in wrk nginx; do
  command -v "$tool" >/dev/null || PATH=$PATH:/usr/sbin command -v "$tool" >/dev/null || scripts/setup
done
nginx=$(PATH=$PATH:/usr/sbin command -v nginx)

. bench/scratch.sh

# The port that a benchmark server prints to FILE once it listens.
port_of() {
  for _ in $(seq 100); do
    grep -q '^port ' "$1" 2>/dev/null && break
    sleep 0.05
  done
  awk '/^port /{print $2}' "$1"
}

# Starts bench_web_serve; sets serve_pid and serve_port.
start_serve() {
  "$build/bench/bench_web_serve" 127.0.0.1:0 "$1" "$tmp/db1.json" >"$tmp/serve.out" \
    2>>"$tmp/serve.log" &
  serve_pid=$!
  pids+=("$serve_pid")
  serve_port=$(port_of "$tmp/serve.out")
}

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
start_serve 0
echo "snapshot: $(wc -c <"$tmp/db1.json") bytes"

nginx_port=$(free_port)
nginx_fast_port=$(free_port)
nginx_static_port=$(free_port)
mkdir -p "$tmp/www/api/v1/server" "$tmp/nginx" "$tmp/static"
cp "$tmp/db1.json" "$tmp/www/api/v1/server/db1"
# The page and the script as the daemon serves them, so that both serve the same bytes.
curl -sf "http://127.0.0.1:$serve_port/" -o "$tmp/static/index.html"
script=$(grep -o 'src="/assets/[^"]*\.js"' "$tmp/static/index.html" | head -1 | cut -d'"' -f2)
curl -sf "http://127.0.0.1:$serve_port$script" -o "$tmp/static/app.js"
gzip -9 -k -n "$tmp/static/app.js"
cat >"$tmp/nginx.conf" <<CONF
worker_processes 2;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log;
events { worker_connections 4096; }
http {
  types { }
  default_type application/json;
  access_log off;
  sendfile on;
  keepalive_requests 1000000;
  client_body_temp_path $tmp/nginx;
  proxy_temp_path $tmp/nginx;
  fastcgi_temp_path $tmp/nginx;
  uwsgi_temp_path $tmp/nginx;
  scgi_temp_path $tmp/nginx;
  gzip on;
  gzip_types application/json;
  gzip_min_length 0;
  gzip_comp_level 6;
  gzip_vary on;
  server {
    listen 127.0.0.1:$nginx_port;
    root $tmp/www;
    add_header Cache-Control no-cache;
  }
  server {
    listen 127.0.0.1:$nginx_fast_port;
    root $tmp/www;
    gzip_comp_level 1;
    add_header Cache-Control no-cache;
  }
  server {
    listen 127.0.0.1:$nginx_static_port;
    root $tmp/static;
    types { text/html html; text/javascript js; }
    charset utf-8;
    charset_types text/html text/javascript;
    gzip off;
    gzip_static on;
  }
}
CONF
# nginx's workers drop root privileges: they must be able to read the file.
chmod -R a+rX "$tmp"
"$nginx" -p "$tmp/nginx" -c "$tmp/nginx.conf" -g 'daemon off;' &
pids+=($!)
sleep 0.5

run_wrk() {
  local name=$1 url=$2
  shift 2
  local out
  out=$(wrk -t2 -c50 -d10s "$@" "$url")
  printf '%-22s %s  %s\n' "$name" "$(grep 'Requests/sec' <<<"$out")" \
    "$(grep -E '^ +Latency' <<<"$out" | awk '{print "latency avg " $2 " stdev " $3 " max " $4}')"
}

path=/api/v1/server/db1
for target in "skerry $serve_port" "nginx $nginx_port"; do
  set -- $target
  printf '%-8s bytes plain %s, gzip %s\n' "$1" \
    "$(curl -s -o /dev/null -w '%{size_download}' "http://127.0.0.1:$2$path")" \
    "$(curl -s -H 'Accept-Encoding: gzip' -o /dev/null -w '%{size_download}' "http://127.0.0.1:$2$path")"
done
run_wrk "skerry plain" "http://127.0.0.1:$serve_port$path"
run_wrk "nginx plain" "http://127.0.0.1:$nginx_port$path"
run_wrk "skerry gzip" "http://127.0.0.1:$serve_port$path" -H 'Accept-Encoding: gzip'
run_wrk "nginx gzip" "http://127.0.0.1:$nginx_port$path" -H 'Accept-Encoding: gzip'
run_wrk "nginx gzip level 1" "http://127.0.0.1:$nginx_fast_port$path" -H 'Accept-Encoding: gzip'

etag_of() { curl -sI "$1" | tr -d '\r' | awk 'tolower($1) == "etag:" { print $2 }'; }
skerry_page=http://127.0.0.1:$serve_port/
nginx_page=http://127.0.0.1:$nginx_static_port/
for url in "$skerry_page" "$nginx_page"; do
  printf '%-40s %s\n' "$url" "$(curl -s -o /dev/null -w '%{http_code}' -H "If-None-Match: $(etag_of "$url")" "$url")"
done
run_wrk "skerry page 304" "$skerry_page" -H "If-None-Match: $(etag_of "$skerry_page")"
run_wrk "nginx page 304" "$nginx_page" -H "If-None-Match: $(etag_of "$nginx_page")"

skerry_script=http://127.0.0.1:$serve_port$script
nginx_script=http://127.0.0.1:$nginx_static_port/app.js
for url in "$skerry_script" "$nginx_script"; do
  printf '%-60s %s bytes, %s gzip\n' "$url" \
    "$(curl -s -o /dev/null -w '%{size_download}' "$url")" \
    "$(curl -s -H 'Accept-Encoding: gzip' -o /dev/null -w '%{size_download}' "$url")"
done
run_wrk "skerry script gzip" "$skerry_script" -H 'Accept-Encoding: gzip'
run_wrk "nginx script gzip" "$nginx_script" -H 'Accept-Encoding: gzip'

# A fresh server for the streams, publishing every 100 ms.
restart_serve() {
  kill "$serve_pid"
  wait "$serve_pid" 2>/dev/null || true
  : >"$tmp/serve.log"
  start_serve "$1"
}
# Clients that leave while an event is being written are logged, as they are
# by the daemon; so is a stream ended for a reader that fell behind.
serve_log() {
  echo "server log records: $(wc -l <"$tmp/serve.log") ($(grep -c 'sse event write error' "$tmp/serve.log" || true) sse event write errors, $(grep -c 'client too slow' "$tmp/serve.log" || true) streams closed for a client too slow)"
}
restart_serve 100
echo "== $streams streams, an event every 100 ms; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
"$build/bench/bench_sse_streams" "$serve_port" "$streams" "$events" "$serve_pid"
serve_log

# The same streams and events from bench_sse_floor, a server that does
# nothing but one send per stream and event: the kernel's cost on this
# machine, which no server of these streams can go below.
"$build/bench/bench_sse_floor" 0 100 >"$tmp/floor.out" 2>&1 &
floor_pid=$!
pids+=("$floor_pid")
floor_port=$(port_of "$tmp/floor.out")
echo "== the floor: $streams streams from bench_sse_floor, an event every 100 ms; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
"$build/bench/bench_sse_streams" "$floor_port" "$streams" "$events" "$floor_pid"
kill "$floor_pid"
wait "$floor_pid" 2>/dev/null || true

# The same streams beside one client that reads 64 bytes every 4 s, against
# the same run without it. Events come every 10 ms here, so that the slow
# client's buffers fill and its stream ends within the run.
for slow in 0 1; do
  restart_serve 10
  echo "== $streams streams, an event every 10 ms, $slow slow reader(s); load average: $(cut -d' ' -f1-3 /proc/loadavg)"
  "$build/bench/bench_sse_streams" "$serve_port" "$streams" "$slow_events" "$serve_pid" "$slow"
  serve_log
done
