#!/usr/bin/env bash
# Installs what is missing, builds, and runs the bot in the current directory (which holds .env).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
bash "$here/scripts/install-deps.sh"
cmake --preset default -S "$here" >/dev/null
cmake --build "$here/build/default" --target pingbot >/dev/null
exec "$here/build/default/pingbot"
