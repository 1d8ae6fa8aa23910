# Sourced by the browser benchmarks: finds the daemon and chromium, installs the browser tests'
# driver when it is missing, and runs bench/NAME.mjs with the script's arguments.
#
#   browser_bench NAME "$@"     # artifacts under build/NAME with "_" written as "-"
browser_bench() {
  local name=$1
  shift
  if [ -z "${SKERRY_BINARY:-}" ]; then
    SKERRY_BINARY=build/release/sabrel-skerry
    [ -x "$SKERRY_BINARY" ] || SKERRY_BINARY=build/ci/sabrel-skerry
  fi
  [ -x "$SKERRY_BINARY" ] || { echo "no daemon binary at $SKERRY_BINARY: build it or set SKERRY_BINARY" >&2; exit 1; }
  SKERRY_BINARY=$(readlink -f "$SKERRY_BINARY")
  export SKERRY_BINARY
  local chromium=${SKERRY_CHROMIUM:-/usr/bin/chromium}
  [ -x "$chromium" ] || { echo "no chromium at $chromium (scripts/setup installs it)" >&2; exit 1; }
  # The harness keeps the daemons' logs here when it stops them.
  export SKERRY_E2E_ARTIFACTS=${SKERRY_E2E_ARTIFACTS:-$PWD/build/${name//_/-}}
  [ -d tests/e2e/node_modules/playwright-core ] || npm ci --prefix tests/e2e --no-audit --no-fund --loglevel=error
  exec node "bench/$name.mjs" "$@"
}
