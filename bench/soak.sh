#!/usr/bin/env bash
# Chaos soak: the optimised bot against the local sandbox for the given minutes (default 2) under
# steady pings and a random fault every few seconds; checks replies, Identify pacing, 429 waits,
# resource levels and error lines, prints a summary and fails when a check does.
# Usage: bench/soak.sh [minutes] [options of soak.py, e.g. --seed 12345]
# Builds the optimised binaries first unless PINGBOT_BUILD_DIR names a build directory that
# holds them. The run's files (bot output, transcript, samples, faults) go to <build>/soak/.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
minutes="${1:-2}"
[ "$#" -gt 0 ] && shift
build="${PINGBOT_BUILD_DIR:-}"
if [ -z "$build" ]; then
  build="$here/build/default"
  bash "$here/scripts/install-deps.sh"
  cmake --preset default -S "$here" >/dev/null
  cmake --build "$build" --target pingbot pingbot-sandbox >/dev/null
fi
work="$build/soak"
rm -rf "$work"
mkdir -p "$work"
exec python3 "$here/bench/soak.py" --bot "$build/pingbot" --sandbox "$build/pingbot-sandbox" \
  --minutes "$minutes" --work "$work" "$@"
