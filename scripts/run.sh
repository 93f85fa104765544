#!/usr/bin/env bash
# Runs the bot.
#   scripts/run.sh                  with a .env in the working directory: the bot, there, against
#                                   the service it names (Discord unless DISCORD_ORIGIN says
#                                   otherwise); without one: as with --sandbox
#   scripts/run.sh --sandbox [...]  the local sandbox and the bot against it, in a temporary
#                                   directory; lines typed here are posted as a user's messages;
#                                   further options go to pingbot-sandbox (see --sandbox --help)
# Installs what is missing and builds first, unless PINGBOT_BUILD_DIR names a build directory
# that holds the binaries already. Ctrl-C stops the bot (which closes its connection with 1000)
# and then the sandbox.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"

sandbox=false
if [ "${1:-}" = "--sandbox" ]; then
  sandbox=true
  shift
elif [ ! -e .env ]; then
  sandbox=true
fi
if [ "$sandbox" = false ] && [ $# -gt 0 ]; then
  echo "run.sh: the bot takes no arguments; sandbox options follow --sandbox" >&2
  exit 2
fi

build="${PINGBOT_BUILD_DIR:-}"
if [ -z "$build" ]; then
  build="$here/build/default"
  targets=(pingbot)
  if [ "$sandbox" = true ]; then targets+=(pingbot-sandbox); fi
  bash "$here/scripts/install-deps.sh"
  log="$(mktemp)"
  echo "Building ${targets[*]} (the first build takes a few minutes)..." >&2
  if ! { cmake --preset default -S "$here" && cmake --build "$build" --target "${targets[@]}"; } >"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    exit 1
  fi
  rm -f "$log"
fi

if [ "$sandbox" = false ]; then
  exec "$build/pingbot"
fi

work="$(mktemp -d -t pingbot-sandbox.XXXXXX)"
token="sandbox-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
sandbox_pid=""
bot_pid=""

stop() {
  trap '' INT TERM  # a second Ctrl-C must not cut the bot's close short
  # At a terminal, Ctrl-C has reached both already; a repeated signal changes nothing for them.
  if [ -n "$bot_pid" ]; then kill -TERM "$bot_pid" 2>/dev/null || true; wait "$bot_pid" 2>/dev/null || true; fi
  if [ -n "$sandbox_pid" ]; then kill -TERM "$sandbox_pid" 2>/dev/null || true; wait "$sandbox_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap 'stop; exit 0' INT TERM

# The sandbox reads the lines typed here; with no standard input at all it reads nothing.
if (true <&0) 2>/dev/null; then
  "$build/pingbot-sandbox" --token "$token" --address-file "$work/address" "$@" <&0 &
else
  "$build/pingbot-sandbox" --token "$token" --address-file "$work/address" "$@" </dev/null &
fi
sandbox_pid=$!

for _ in $(seq 300); do
  if [ -s "$work/address" ] || ! kill -0 "$sandbox_pid" 2>/dev/null; then break; fi
  sleep 0.1
done
if [ ! -s "$work/address" ]; then
  status=0
  wait "$sandbox_pid" || status=$?
  sandbox_pid=""
  stop
  # --help ends the sandbox at once, with status 0.
  exit "$status"
fi

address="$(cat "$work/address")"
rest="${address#*rest=}"
rest="${rest%% *}"
mkdir "$work/bot"
{
  echo "TOKEN=$token"
  echo "DISCORD_ORIGIN=$rest"
  case "$address" in *" ca="*)
    ca="${address#* ca=}"
    echo "SSL_CERT_FILE=${ca%% *}" ;;
  esac
} >"$work/bot/.env"

# Variables of this shell would win over .env: the bot gets its settings from the file alone.
(cd "$work/bot" && exec env -u TOKEN -u DISCORD_ORIGIN -u SSL_CERT_FILE "$build/pingbot") </dev/null &
bot_pid=$!

status=0
wait "$bot_pid" || status=$?
bot_pid=""
stop
exit "$status"
