#!/usr/bin/env bash
# How long the daemon takes from exec to "sabrel-skerry is running" with a
# large configuration: one server with TAGS tags, and SERVERS servers of
# one tag each. The servers point at a closed port; nothing is collected.
#
#   bench/config_start.sh [TAGS] [SERVERS]          # defaults: 100000 1000
#   SKERRY_BUILD=build/mine bench/config_start.sh   # default build/release
set -euo pipefail
cd "$(dirname "$0")/.."

tags=${1:-100000}
servers=${2:-1000}
build=${SKERRY_BUILD:-build/release}
binary=$build/sabrel-skerry
[ -x "$binary" ] || { echo "missing $binary: cmake --build --preset release" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

python3 - "$tags" "$servers" >"$tmp/c.toml" <<'PY'
import sys
tags, servers = int(sys.argv[1]), int(sys.argv[2])
down = 'ConnStr = "host=127.0.0.1 port=1 user=x dbname=x"'
print('[[Server]]\nName = "many_tags"\n%s\nTags = [%s]' % (down, ", ".join('"t%d"' % i for i in range(tags))))
for i in range(servers):
    print('[[Server]]\nName = "db%d"\n%s\nTags = ["t%d"]' % (i, down, i))
PY
echo "config: $(wc -c <"$tmp/c.toml") bytes, $tags tags, $((servers + 1)) servers"

# The log goes to a file, so that a full pipe never holds the daemon up.
python3 - "$binary" "$tmp/c.toml" "$tmp/log" <<'PY'
import subprocess, sys, time
start = time.monotonic()
with open(sys.argv[3], "w") as log:
    daemon = subprocess.Popen([sys.argv[1], "-l", "127.0.0.1:0", sys.argv[2]], stdout=log,
                              stderr=subprocess.STDOUT)
while daemon.poll() is None and time.monotonic() - start < 120:
    with open(sys.argv[3]) as log:
        if "sabrel-skerry is running" in log.read():
            print("running after %.3f s" % (time.monotonic() - start), flush=True)
            break
    time.sleep(0.005)
else:
    print("not running after %.3f s" % (time.monotonic() - start), flush=True)
daemon.terminate()
daemon.wait()
PY
