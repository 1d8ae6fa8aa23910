#!/usr/bin/env bash
# The Overview with many servers in chromium: first render after page load and what one
# server's event changes (bench/dashboard_render.mjs; bench/README.md explains the output).
#
#   bench/dashboard_render.sh [LOADS] [WINDOW_SECONDS]     # defaults: 7 30
#
# It reuses the browser tests' driver (tests/e2e/node_modules, "npm ci" there when missing),
# Debian's chromium and scripts/pg; it installs nothing else.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/browser_bench.sh
browser_bench dashboard_render "$@"
