#!/usr/bin/env bash
# Builds the dashboard and puts the output where the daemon embeds it.
#
#   dashboard/build.sh           install the locked dependencies when needed, build, and
#                                replace the files under src/web/_embed with the output
#   dashboard/build.sh --check   build from the lock file in a temporary copy and fail when
#                                src/web/_embed differs from that build
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
embed=$(cd "$here/../src/web/_embed" && pwd)

# npm ci when node_modules does not come from the current lock file.
ensure_modules() {
  local dir=$1 stamp=$1/node_modules/.skerry-lock
  local want
  want=$(sha256sum "$dir/package-lock.json" | cut -d' ' -f1)
  if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
    echo "$want" >"$stamp"
  fi
}

build_into() {
  local dir=$1 out=$2
  (cd "$dir" && npx --no-install vite build --logLevel warn --outDir "$out" --emptyOutDir)
}

# The embedded folder holds exactly the build output; hidden files are the daemon's own.
listing() {
  (cd "$1" && find . -type f ! -name '.*' | LC_ALL=C sort)
}

if [ "${1:-}" = "--check" ]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  tar -C "$here" --exclude=./node_modules --exclude=./dist -cf - . | tar -C "$work" -xf -
  ensure_modules "$work"
  build_into "$work" "$work/out"
  differ=$( (listing "$work/out"; listing "$embed") | LC_ALL=C sort -u | while read -r f; do
    cmp -s "$work/out/$f" "$embed/$f" || echo "${f#./}"
  done)
  if [ -n "$differ" ]; then
    echo "dashboard: src/web/_embed differs from a fresh build; run dashboard/build.sh" >&2
    echo "$differ" | sed 's/^/  /' >&2
    exit 1
  fi
  echo "dashboard: src/web/_embed matches a fresh build"
  exit 0
fi

ensure_modules "$here"
build_into "$here" "$here/dist"
find "$embed" -mindepth 1 ! -name '.*' -delete 2>/dev/null || true
find "$embed" -mindepth 1 -type d -empty -delete
cp -R "$here/dist/." "$embed/"
echo "dashboard: built into src/web/_embed:"
listing "$embed" | sed 's/^\.\//  /'
