#!/usr/bin/env bash
# End-to-end benchmark: the bot against the local sandbox (sequential ping latency, then a
# flood of chatter and pings: CPU, memory, threads, exactly-once replies). Not part of the tests.
# Usage: bench/e2e_bench.sh [options of e2e_bench.py, e.g. --pings 500 --flood 20000 --rate 1000]
# Builds the optimised binaries first unless PINGBOT_BUILD_DIR names a build directory that
# holds them.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${PINGBOT_BUILD_DIR:-}"
if [ -z "$build" ]; then
  build="$here/build/default"
  bash "$here/scripts/install-deps.sh"
  cmake --preset default -S "$here" >/dev/null
  cmake --build "$build" --target pingbot pingbot-sandbox >/dev/null
fi
exec python3 "$here/bench/e2e_bench.py" --bot "$build/pingbot" --sandbox "$build/pingbot-sandbox" "$@"
