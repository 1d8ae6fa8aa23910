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
export SKERRY_E2E_ARTIFACTS=${SKERRY_E2E_ARTIFACTS:-$PWD/build/dashboard-render}
[ -d tests/e2e/node_modules/playwright-core ] || npm ci --prefix tests/e2e --no-audit --no-fund --loglevel=error

exec node bench/dashboard_render.mjs "$@"
