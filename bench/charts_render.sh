#!/usr/bin/env bash
# The trends page and the server page in chromium: from navigation to the history drawn, and
# from an event or a snapshot to its new point (bench/charts_render.mjs; bench/README.md explains it).
#
#   bench/charts_render.sh [LOADS] [WINDOW_SECONDS] [GATHER_SECONDS]   # defaults: 5 30 120
#
# It reuses the browser tests' driver (tests/e2e/node_modules, "npm ci" there when missing),
# Debian's chromium and scripts/pg; it installs nothing else.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/browser_bench.sh
browser_bench charts_render "$@"
