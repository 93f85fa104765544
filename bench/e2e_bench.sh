#!/usr/bin/env bash
# End-to-end benchmark: two builds of the bot side by side against the local sandbox (sequential
# ping latency, then a flood of chatter, pings and pongs: CPU, latency, memory, threads, system
# calls, exactly-once replies), in interleaved rounds. Not part of the tests.
# Usage: bench/e2e_bench.sh BASELINE_BINARY [NEW_BINARY] [options of e2e_bench.py, e.g. --rounds 3]
# The new binary defaults to this checkout's optimised build, which is built first unless
# PINGBOT_BUILD_DIR names a build directory that holds it; the sandbox comes from there too, and
# so does the yardstick bot (bench/floor), which runs in the same rounds when it is there: every
# figure is printed as a ratio to it as well.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
if [ $# -lt 1 ] || [ "${1#-}" != "$1" ]; then
  echo "usage: bench/e2e_bench.sh BASELINE_BINARY [NEW_BINARY] [options]" >&2
  exit 2
fi
baseline="$1"
shift
new=""
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then
  new="$1"
  shift
fi
build="${PINGBOT_BUILD_DIR:-}"
if [ -z "$build" ]; then
  build="$here/build/default"
  bash "$here/scripts/install-deps.sh"
  cmake --preset default -S "$here" >/dev/null
  cmake --build "$build" --target pingbot pingbot-sandbox pingbot-floor >/dev/null
fi
floor=()
if [ -x "$build/bench/floor/pingbot-floor" ]; then
  floor=(--floor "$build/bench/floor/pingbot-floor")
fi
exec python3 "$here/bench/e2e_bench.py" --baseline "$baseline" --bot "${new:-$build/pingbot}" \
  --sandbox "$build/pingbot-sandbox" "${floor[@]}" "$@"
