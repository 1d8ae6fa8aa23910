#!/usr/bin/env bash
# The dashboard's script and sheet as the daemon serves them: bytes with and without
# Accept-Encoding: gzip (the copies compressed when the program was built), and their sum
# against the limit of 90 kB gzipped. One server on a closed port; nothing is collected.
#
#   bench/bundle_size.sh                          # the daemon of build/release
#   SKERRY_BUILD=build/ci bench/bundle_size.sh    # another build directory
set -euo pipefail
cd "$(dirname "$0")/.."

build=${SKERRY_BUILD:-build/release}
binary=$build/sabrel-skerry
[ -x "$binary" ] || { echo "missing $binary: cmake --build --preset release" >&2; exit 1; }
limit=90000

. bench/scratch.sh

printf '[[Server]]\nName = "down"\nConnStr = "host=127.0.0.1 port=1 user=x dbname=x"\n' >"$tmp/c.toml"
port=$(free_port)
"$binary" --listen "127.0.0.1:$port" "$tmp/c.toml" >"$tmp/log" 2>&1 &
pids+=("$!")
base=http://127.0.0.1:$port
for _ in $(seq 100); do
  curl -sf -o /dev/null "$base/" && break
  sleep 0.05
done

page=$(curl -sf "$base/") || { echo "the daemon did not answer:" >&2; cat "$tmp/log" >&2; exit 1; }
total=0
for kind in script sheet; do
  case $kind in
    script) path=$(grep -o '/assets/[^"]*\.js' <<<"$page") ;;
    sheet) path=$(grep -o '/assets/[^"]*\.css' <<<"$page") ;;
  esac
  gz=$(curl -sf -H 'Accept-Encoding: gzip' -o "$tmp/body" -w '%{size_download}' "$base$path")
  # Only a reply that really came compressed counts as its gzip size.
  gzip -t "$tmp/body" 2>/dev/null || { echo "$path: not sent compressed" >&2; exit 1; }
  plain=$(curl -sf -o /dev/null -w '%{size_download}' "$base$path")
  printf '%-6s %s: %s bytes, %s gzip\n' "$kind" "$path" "$plain" "$gz"
  total=$((total + gz))
done
echo "total gzip=$total limit=$limit margin=$((limit - total))"
