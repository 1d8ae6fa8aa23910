#!/usr/bin/env bash
# HTTPS load on loopback against the daemon's web side (bench_web_serve),
# side by side with nginx serving the same bytes over TLS with the same
# certificate and as many workers as the server has loops; then the
# resident memory of idle TLS connections.
#
#   bench/tls_load.sh [WORKERS] [IDLE]    # defaults: 2 workers, 2000 idle connections
#   SKERRY_BUILD=build/mine bench/tls_load.sh   # build directory (default build/release)
#   SKERRY_BASELINE=/other/build bench/tls_load.sh   # also that build's server, alternated
#
# The certificate is an ECDSA P-256 one from a throwaway CA made here with
# the openssl command line. wrk: 2 threads, 50 connections, 10 s:
#   - kept-alive GETs of one server's snapshot (about 3 KB of JSON);
#   - the same GET with Connection: close, so that each request is a new
#     connection with a full handshake (wrk resumes no session): new TLS
#     connections per second.
# Idle: IDLE connections each make one kept-alive request and then wait;
# the server's VmRSS before and after, divided by IDLE.
set -euo pipefail
cd "$(dirname "$0")/.."

workers=${1:-2}
idle=${2:-2000}
build=${SKERRY_BUILD:-build/release}
for tool in wrk nginx openssl; do
  command -v "$tool" >/dev/null || PATH=$PATH:/usr/sbin command -v "$tool" >/dev/null || scripts/setup
done
nginx=$(PATH=$PATH:/usr/sbin command -v nginx)

. bench/scratch.sh
ulimit -n "$(ulimit -Hn)"

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj "/CN=bench CA" -keyout "$tmp/ca.key" -out "$tmp/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=127.0.0.1" \
  -keyout "$tmp/server.key" -out "$tmp/server.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' >"$tmp/ext.cnf"
openssl x509 -req -in "$tmp/server.csr" -CA "$tmp/ca.pem" -CAkey "$tmp/ca.key" -CAcreateserial \
  -days 2 -extfile "$tmp/ext.cnf" -out "$tmp/server.crt" 2>/dev/null
cat "$tmp/server.crt" "$tmp/ca.pem" >"$tmp/server.pem"

port_of() {
  for _ in $(seq 100); do
    grep -q '^port ' "$1" 2>/dev/null && break
    sleep 0.05
  done
  awk '/^port /{print $2}' "$1"
}

SKERRY_LOOPS=$workers SKERRY_TLS_CERT=$tmp/server.pem SKERRY_TLS_KEY=$tmp/server.key \
  "$build/bench/bench_web_serve" 127.0.0.1:0 0 "$tmp/db1.json" >"$tmp/serve.out" 2>"$tmp/serve.log" &
serve_pid=$!
pids+=("$serve_pid")
serve_port=$(port_of "$tmp/serve.out")
base_port=
if [ -n "${SKERRY_BASELINE:-}" ]; then
  SKERRY_LOOPS=$workers SKERRY_TLS_CERT=$tmp/server.pem SKERRY_TLS_KEY=$tmp/server.key \
    "$SKERRY_BASELINE/bench/bench_web_serve" 127.0.0.1:0 0 "$tmp/db1.json" >"$tmp/base.out" \
    2>"$tmp/base.log" &
  base_pid=$!
  pids+=("$base_pid")
  base_port=$(port_of "$tmp/base.out")
fi

nginx_port=$(free_port)
mkdir -p "$tmp/www/api/v1/server" "$tmp/nginx"
cp "$tmp/db1.json" "$tmp/www/api/v1/server/db1"
cat >"$tmp/nginx.conf" <<CONF
worker_processes $workers;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log;
events { worker_connections 16384; }
http {
  types { }
  default_type application/json;
  access_log off;
  sendfile on;
  keepalive_requests 1000000;
  keepalive_timeout 600s;
  client_body_temp_path $tmp/nginx;
  proxy_temp_path $tmp/nginx;
  fastcgi_temp_path $tmp/nginx;
  uwsgi_temp_path $tmp/nginx;
  scgi_temp_path $tmp/nginx;
  server {
    listen 127.0.0.1:$nginx_port ssl;
    ssl_certificate $tmp/server.pem;
    ssl_certificate_key $tmp/server.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_session_cache off;
    ssl_session_tickets off;
    root $tmp/www;
    add_header Cache-Control no-cache;
  }
}
CONF
chmod -R a+rX "$tmp"
"$nginx" -p "$tmp/nginx" -c "$tmp/nginx.conf" -g 'daemon off;' &
nginx_pid=$!
pids+=("$nginx_pid")
sleep 0.5

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg); $workers loops / nginx workers; $(nproc) cores"
path=/api/v1/server/db1
for target in "skerry $serve_port" "nginx $nginx_port"; do
  set -- $target
  printf '%-8s %s bytes, %s\n' "$1" \
    "$(curl -s --cacert "$tmp/ca.pem" -o /dev/null -w '%{size_download}' "https://127.0.0.1:$2$path")" \
    "$(curl -sv --cacert "$tmp/ca.pem" -o /dev/null "https://127.0.0.1:$2$path" 2>&1 | grep -o 'SSL connection using .*')"
done

run_wrk() {
  local name=$1 url=$2
  shift 2
  local out
  out=$(wrk -t2 -c50 -d10s "$@" "$url")
  printf '%-28s %s  %s\n' "$name" "$(grep 'Requests/sec' <<<"$out")" \
    "$(grep -E '^ +Latency' <<<"$out" | awk '{print "latency avg " $2 " max " $4}')"
}
# Alternated, so that a change of the machine's load meets both.
for round in 1 2; do
  run_wrk "skerry keep-alive ($round)" "https://127.0.0.1:$serve_port$path"
  [ -z "$base_port" ] || run_wrk "baseline keep-alive ($round)" "https://127.0.0.1:$base_port$path"
  run_wrk "nginx keep-alive ($round)" "https://127.0.0.1:$nginx_port$path"
done
for round in 1 2; do
  run_wrk "skerry new connections ($round)" "https://127.0.0.1:$serve_port$path" -H 'Connection: close'
  [ -z "$base_port" ] ||
    run_wrk "baseline new connections ($round)" "https://127.0.0.1:$base_port$path" -H 'Connection: close'
  run_wrk "nginx new connections ($round)" "https://127.0.0.1:$nginx_port$path" -H 'Connection: close'
done

# Idle TLS connections: the server's resident memory per connection.
rss_kb() { awk '/^VmRSS:/{s += $2} END {print s}' "$@"; }
hold_idle() {
  python3 - "$1" "$idle" "$tmp/ca.pem" "$tmp/ready.$1" <<'PY' &
import socket, ssl, sys, time
port, count, ca, ready = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
ctx = ssl.create_default_context(cafile=ca)
held = []
for i in range(count):
    raw = socket.create_connection(("127.0.0.1", port))
    s = ctx.wrap_socket(raw, server_hostname="127.0.0.1")
    s.sendall(b"GET /api/v1/info HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    data = b""
    while b"\r\n\r\n" not in data:
        data += s.recv(65536)
    head, _, body = data.partition(b"\r\n\r\n")
    length = int([l for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")][0].split(b":")[1])
    while len(body) < length:
        body += s.recv(65536)
    held.append(s)
open(ready, "w").close()
time.sleep(3600)
PY
  pids+=($!)
  idle_pid=$!
  for _ in $(seq 1200); do
    [ -f "$tmp/ready.$1" ] && break
    sleep 0.1
  done
}
for target in "skerry $serve_port /proc/$serve_pid/status" \
  ${base_port:+"baseline $base_port /proc/$base_pid/status"} "nginx $nginx_port $(pgrep -P "$nginx_pid" | sed 's|.*|/proc/&/status|' | tr '\n' ' ')"; do
  set -- $target
  name=$1 port=$2
  shift 2
  before=$(rss_kb "$@")
  hold_idle "$port"
  sleep 2
  after=$(rss_kb "$@")
  awk -v n="$name" -v b="$before" -v a="$after" -v c="$idle" \
    'BEGIN { printf "%-8s idle TLS connections: %d, VmRSS %d kB -> %d kB: %.1f kB each\n", n, c, b, a, (a - b) / c }'
  kill "$idle_pid"
  wait "$idle_pid" 2>/dev/null || true
done
