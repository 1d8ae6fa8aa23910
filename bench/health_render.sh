#!/usr/bin/env bash
# The health page with many servers in chromium: from navigation to every server drawn, and
# from an event to its redraw (bench/health_render.mjs; bench/README.md explains the output).
#
#   bench/health_render.sh [LOADS] [WINDOW_SECONDS]     # defaults: 5 30
#
# It reuses the browser tests' driver (tests/e2e/node_modules, "npm ci" there when missing),
# Debian's chromium and scripts/pg; it installs nothing else.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/browser_bench.sh
browser_bench health_render "$@"
