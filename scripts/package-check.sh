#!/usr/bin/env bash
# Checks what an administrator installs, from the default preset's build:
#   1. `cmake --install --prefix X` gives exactly X/bin/pingbot and the systemd unit, whose
#      ExecStart is X/bin/pingbot;
#   2. the Debian package: its name, its exact file list with owners and modes, its Depends
#      against the libraries the binary needs, its maintainer scripts;
#   3. the unit in the package: `systemd-analyze verify`, and the `systemd-analyze security`
#      exposure score (printed; above the goal fails);
#   4. the packaged binary, unpacked with `dpkg -x` into a scratch root, answers ping with Pong!
#      against the sandbox, and ends with status 0 on SIGTERM; meanwhile it tells a notification
#      socket bound here, as systemd's would be, READY=1, its status, WATCHDOG=1 and STOPPING=1,
#      and answers /healthz on its metrics address.
# Needs no running service manager. Usage: scripts/package-check.sh
set -euo pipefail
cd "$(dirname "$0")/.."
export LC_ALL=C  # one sort order, and the tools' texts as parsed here

highest_exposure=2.0  # "OK" or better

bash scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target pingbot pingbot-sandbox
build=build/default

scratch="$(mktemp -d -t pingbot-package.XXXXXX)"
sandbox_pid=""
bot_pid=""
notify_pid=""
cleanup() {
  if [ -n "$bot_pid" ]; then kill -KILL "$bot_pid" 2>/dev/null || true; wait "$bot_pid" 2>/dev/null || true; fi
  if [ -n "$notify_pid" ]; then kill -KILL "$notify_pid" 2>/dev/null || true; wait "$notify_pid" 2>/dev/null || true; fi
  if [ -n "$sandbox_pid" ]; then kill -KILL "$sandbox_pid" 2>/dev/null || true; wait "$sandbox_pid" 2>/dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT

failures=0
fail() {
  echo "package-check: FAIL: $*" >&2
  failures=$((failures + 1))
}
# Compares two lists given as texts; shows the difference when they differ.
same_list() {
  local what="$1" expected="$2" actual="$3"
  if [ "$expected" != "$actual" ]; then
    fail "$what differs from the expected list:"
    diff <(echo "$expected") <(echo "$actual") | grep '^[<>]' | sed 's/^</  missing:/; s/^>/  unexpected:/' >&2
  fi
}

# ---- 1. the install tree ---------------------------------------------------------------------
tree="$scratch/tree"
cmake --install "$build" --prefix "$tree" >/dev/null
same_list "the install tree" "bin/pingbot
lib/systemd/system/pingbot.service" "$(cd "$tree" && find . ! -type d | sed 's|^\./||' | sort)"
exec_start="$(grep '^ExecStart=' "$tree/lib/systemd/system/pingbot.service" || true)"
[ "$exec_start" = "ExecStart=$tree/bin/pingbot" ] ||
  fail "the installed unit starts '$exec_start', not the binary under the prefix"
echo "install tree: bin/pingbot, lib/systemd/system/pingbot.service ($exec_start)"

# ---- 2. the package --------------------------------------------------------------------------
version="$(sed -n 's/^project(pingbot VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
architecture="$(dpkg --print-architecture)"
package="$build/pingbot_${version}_${architecture}.deb"
rm -f "$build"/pingbot_*.deb
if ! (cd "$build" && cpack -G DEB >"$scratch/cpack.log" 2>&1); then cat "$scratch/cpack.log" >&2; fail "cpack failed"; exit 1; fi
[ -f "$package" ] || { fail "cpack made no $(basename "$package"): $(ls "$build"/*.deb 2>/dev/null)"; exit 1; }
echo "package: $(basename "$package"), $(stat -c %s "$package") bytes"

# Every entry, with its type, mode and owner: nothing outside the package's own paths.
same_list "the package's contents" "drwxr-xr-x root/root ./etc/
drwx------ root/root ./etc/pingbot/
drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/bin/
-rwxr-xr-x root/root ./usr/bin/pingbot
drwxr-xr-x root/root ./usr/lib/
drwxr-xr-x root/root ./usr/lib/systemd/
drwxr-xr-x root/root ./usr/lib/systemd/system/
-rw-r--r-- root/root ./usr/lib/systemd/system/pingbot.service
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/pingbot/
-rw-r--r-- root/root ./usr/share/doc/pingbot/README.md
-rw-r--r-- root/root ./usr/share/doc/pingbot/copyright" \
  "$(dpkg-deb -c "$package" | awk '{print $1, $2, $6}' | sort -k3)"
dpkg-deb -c "$package" | sed 's/^/  /'

[ "$(dpkg-deb -f "$package" Package)" = pingbot ] || fail "the package is not named pingbot"
[ "$(dpkg-deb -f "$package" Version)" = "$version" ] || fail "the package's version is not $version"
[ "$(dpkg-deb -f "$package" Architecture)" = "$architecture" ] || fail "the package is not for $architecture"

root="$scratch/root"
dpkg -x "$package" "$root"
binary="$root/usr/bin/pingbot"

# Depends names exactly the packages that ship the libraries the binary is linked with.
depends="$(dpkg-deb -f "$package" Depends)"
echo "Depends: $depends"
[ -n "$depends" ] || fail "the package has no Depends"
depended="$(echo "$depends" | tr ',' '\n' | sed 's/^ *//; s/[ (].*//' | sort -u)"
needed=""
for library in $(objdump -p "$binary" | awk '$1 == "NEEDED" {print $2}'); do
  path="$(ldd "$binary" | awk -v name="$library" '$1 == name && $2 == "=>" {print $3; exit}')"
  [ -n "$path" ] || { fail "no $library on this machine"; continue; }
  owner=""
  for candidate in "$path" "$(realpath "$path")" "${path#/usr}" "/usr${path}"; do
    owner="$(dpkg-query -S "$candidate" 2>/dev/null | head -n1 | cut -d: -f1)" && [ -n "$owner" ] && break
  done
  [ -n "$owner" ] || { fail "no package owns $path"; continue; }
  needed+="$owner"$'\n'
done
same_list "Depends (against the packages of the linked libraries)" \
  "$(echo -n "$needed" | sort -u)" "$depended"

control="$scratch/control"
dpkg-deb -e "$package" "$control"
for script in postinst prerm postrm; do
  if [ ! -x "$control/$script" ]; then
    fail "the package's $script is missing or not executable"
  elif ! sh -n "$control/$script"; then
    fail "the package's $script is not a valid shell script"
  fi
done
if [ -e "$control/conffiles" ]; then fail "the package has conffiles: $(cat "$control/conffiles")"; fi

# ---- 3. the unit -----------------------------------------------------------------------------
unit="$root/usr/lib/systemd/system/pingbot.service"
[ "$(grep '^ExecStart=' "$unit")" = "ExecStart=/usr/bin/pingbot" ] ||
  fail "the package's unit does not start /usr/bin/pingbot"
# verify wants ExecStart to exist on this machine: the same unit, pointed at the unpacked binary.
mkdir "$scratch/verify"
sed "s|^ExecStart=/usr/bin/pingbot\$|ExecStart=$binary|" "$unit" >"$scratch/verify/pingbot.service"
if ! verified="$(systemd-analyze verify --man=no "$scratch/verify/pingbot.service" 2>&1)" ||
  echo "$verified" | grep -qF pingbot.service; then
  fail "systemd-analyze verify: $verified"
fi
# Readiness and the watchdog: the bot notifies, and only its main process may.
for line in Type=notify NotifyAccess=main WatchdogSec=30s TimeoutStartSec=3min; do
  grep -qx "$line" "$unit" || fail "the unit has no line $line"
done
# The metrics listener binds and listens: the unit's system call filter must let it.
calls_of() {  # the system calls of the groups named, nested groups expanded
  local entry
  for entry in $(systemd-analyze syscall-filter "$@" 2>/dev/null | sed -n 's/^    \([@a-z0-9_-]*\)$/\1/p'); do
    if [ "${entry#@}" != "$entry" ]; then calls_of "$entry"; else echo "$entry"; fi
  done
}
allowed="$(calls_of @system-service | sort -u)"
denied="$(calls_of @privileged @resources | sort -u)"
for call in socket bind listen accept4 sendmsg; do
  echo "$allowed" | grep -qx "$call" || fail "@system-service does not allow $call"
  if echo "$denied" | grep -qx "$call"; then fail "the unit's filter denies $call"; fi
done
security="$(systemd-analyze security --offline=true "$unit" 2>&1 | grep 'Overall exposure level' || true)"
echo "systemd-analyze security: ${security:-no score}"
exposure="$(echo "$security" | sed -n 's/.*: \([0-9.]*\) .*/\1/p')"
if [ -z "$exposure" ] || ! awk -v e="$exposure" -v most="$highest_exposure" 'BEGIN {exit !(e <= most)}'; then
  fail "the unit's exposure '${exposure:-?}' is above $highest_exposure"
fi

# ---- 4. the packaged binary against the sandbox ------------------------------------------------
token="package-check-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
mkfifo "$scratch/typed"
"$build/pingbot-sandbox" --token "$token" --address-file "$scratch/address" \
  <"$scratch/typed" >"$scratch/transcript" 2>&1 &
sandbox_pid=$!
exec 3>"$scratch/typed"  # the sandbox's standard input: lines written here are posted as "you"
for _ in $(seq 300); do
  if [ -s "$scratch/address" ] || ! kill -0 "$sandbox_pid" 2>/dev/null; then break; fi
  sleep 0.1
done
address="$(cat "$scratch/address" 2>/dev/null || true)"
[ -n "$address" ] || { fail "the sandbox did not start: $(cat "$scratch/transcript")"; exit 1; }
rest="${address#*rest=}"
rest="${rest%% *}"

# As the service runs it: in a directory that holds .env (mode 0600), with nothing else set.
mkdir -m 0700 "$scratch/config"
(umask 077 && printf 'TOKEN=%s\nDISCORD_ORIGIN=%s\n' "$token" "$rest" >"$scratch/config/.env")
# The service manager's side, by hand: a datagram socket that writes down each notification.
notify_socket="$scratch/notify"
python3 -c '
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
with open(sys.argv[2], "a", buffering=1) as out:
    while True:
        for line in s.recv(4096).decode().splitlines():
            out.write(line + "\n")
' "$notify_socket" "$scratch/notifications" &
notify_pid=$!
for _ in $(seq 100); do [ -S "$notify_socket" ] && break; sleep 0.1; done
metrics_port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
(cd "$scratch/config" && exec env -i PATH=/usr/bin:/bin NOTIFY_SOCKET="$notify_socket" \
  WATCHDOG_USEC=2000000 PINGBOT_METRICS_ADDRESS="127.0.0.1:$metrics_port" "$binary") \
  </dev/null >"$scratch/bot.out" 2>"$scratch/bot.err" &
bot_pid=$!

waited_for() {  # file text: true once the file holds the text (30 s at most)
  for _ in $(seq 300); do
    if grep -qF -- "$2" "$1"; then return 0; fi
    sleep 0.1
  done
  return 1
}
if waited_for "$scratch/bot.out" "Bot is now running."; then
  echo ping >&3
  waited_for "$scratch/transcript" "pingbot: Pong!" || fail "no Pong! in the sandbox's transcript"
  waited_for "$scratch/notifications" "READY=1" || fail "no READY=1 on the notification socket"
  waited_for "$scratch/notifications" "STATUS=connected: 1/1 shards" || fail "no connected status"
  waited_for "$scratch/notifications" "WATCHDOG=1" || fail "no WATCHDOG=1 on the notification socket"
  healthz="$(python3 -c 'import sys, urllib.request
print(urllib.request.urlopen("http://127.0.0.1:%s/healthz" % sys.argv[1], timeout=10).read().decode().strip())' "$metrics_port" 2>&1 || true)"
  [ "$healthz" = ok ] || fail "/healthz answered '$healthz'"
else
  fail "the packaged bot did not connect: $(cat "$scratch/bot.out" "$scratch/bot.err")"
fi
kill -TERM "$bot_pid"
status=0
wait "$bot_pid" || status=$?
bot_pid=""
[ "$status" -eq 0 ] || fail "the packaged bot ended with status $status after SIGTERM"
waited_for "$scratch/notifications" "STOPPING=1" || fail "no STOPPING=1 on the notification socket"
kill "$notify_pid" 2>/dev/null || true
wait "$notify_pid" 2>/dev/null || true
notify_pid=""
echo "notifications of the packaged binary:"
grep -E '^(READY|STOPPING)=|^STATUS=' "$scratch/notifications" | uniq | head -n 8 | sed 's/^/  /'
waited_for "$scratch/transcript" "closed by the client with code 1000" ||
  fail "the packaged bot did not close with 1000"
if grep -qF -- "$token" "$scratch/bot.out" "$scratch/bot.err"; then fail "the bot wrote its token"; fi
exec 3>&-
kill -TERM "$sandbox_pid" 2>/dev/null || true
wait "$sandbox_pid" 2>/dev/null || true
sandbox_pid=""
echo "packaged binary against the sandbox:"
grep -E 'you: ping|pingbot: Pong!|closed by the client' "$scratch/transcript" | sed 's/^/  /'

if [ "$failures" -gt 0 ]; then
  echo "package-check: $failures check(s) failed" >&2
  exit 1
fi
echo "package-check: all passed"
