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

if [ -z "${SKERRY_BINARY:-}" ]; then
  SKERRY_BINARY=build/release/sabrel-skerry
  [ -x "$SKERRY_BINARY" ] || SKERRY_BINARY=build/ci/sabrel-skerry
fi
[ -x "$SKERRY_BINARY" ] || { echo "no daemon binary at $SKERRY_BINARY: build it or set SKERRY_BINARY" >&2; exit 1; }
SKERRY_BINARY=$(readlink -f "$SKERRY_BINARY")
export SKERRY_BINARY
chromium=${SKERRY_CHROMIUM:-/usr/bin/chromium}
[ -x "$chromium" ] || { echo "no chromium at $chromium (scripts/setup installs it)" >&2; exit 1; }
# The harness keeps the daemons' logs here when it stops them.
export SKERRY_E2E_ARTIFACTS=${SKERRY_E2E_ARTIFACTS:-$PWD/build/charts-render}
[ -d tests/e2e/node_modules/playwright-core ] || npm ci --prefix tests/e2e --no-audit --no-fund --loglevel=error

exec node bench/charts_render.mjs "$@"
