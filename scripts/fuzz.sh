#!/usr/bin/env bash
# Builds the fuzz targets (preset "fuzz") and runs each one on a scratch copy of its seed corpus
# in fuzz/corpus/, at most two at a time. Fails, printing the input, when any target finds a
# crash, a leak, a hang, undefined behaviour or a broken property.
# Usage: scripts/fuzz.sh [seconds per target, default 30]
# Environment: PINGBOT_FUZZ_TARGETS  names of the targets to run (default: all)
#              PINGBOT_FUZZ_JOBS     targets run at once (default 2)
#              PINGBOT_FUZZ_RUNS     also stop a target after this many executions
#              PINGBOT_FUZZ_KEEP     a directory to keep logs and grown corpora in (default: none)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-30}"
jobs="${PINGBOT_FUZZ_JOBS:-2}"

bash scripts/install-deps.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
bin=build/fuzz/fuzz

# The longest input each target is given. Every piece of the WebSocket stream is one packet on a
# socket, and an inflated input costs up to a thousand times its length, so theirs stay short.
declare -A max_len=(
  [envfile_fuzz]=4096 [websocket_frames_fuzz]=1024 [websocket_handshake_fuzz]=4096
  [websocket_inflate_fuzz]=4096 [dispatch_fuzz]=16384 [gateway_message_fuzz]=16384
  [rest_answer_fuzz]=4096 [proxy_fuzz]=2048
)
# Inputs that inflate to MiBs would otherwise take most of the inflate target's time.
declare -A extra_options=([websocket_inflate_fuzz]=-entropic_scale_per_exec_time=1)
targets=(${PINGBOT_FUZZ_TARGETS:-${!max_len[@]}})

if [ -n "${PINGBOT_FUZZ_KEEP:-}" ]; then
  mkdir -p "$PINGBOT_FUZZ_KEEP"
  work="$(cd "$PINGBOT_FUZZ_KEEP" && pwd)"
else
  work="$(mktemp -d -t pingbot-fuzz.XXXXXX)"
  trap 'rm -rf "$work"' EXIT
fi

export ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=1:handle_abort=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

# One target: new inputs go to the scratch corpus only, findings to its own directory.
run_target() {
  local target="$1" dir="$work/$1"
  mkdir -p "$dir/corpus" "$dir/findings"
  cp -r "fuzz/corpus/$target/." "$dir/corpus/"
  local options=(-max_total_time="$seconds" -max_len="${max_len[$target]}" -timeout=10
    -rss_limit_mb=2048 -detect_leaks=1 -print_final_stats=1 -artifact_prefix="$dir/findings/")
  if [ -n "${PINGBOT_FUZZ_RUNS:-}" ]; then options+=(-runs="$PINGBOT_FUZZ_RUNS"); fi
  if [ -f "fuzz/$target.dict" ]; then options+=(-dict="fuzz/$target.dict"); fi
  if [ -n "${extra_options[$target]:-}" ]; then options+=(${extra_options[$target]}); fi
  "$bin/$target" "${options[@]}" "$dir/corpus" >"$dir/log" 2>&1
}

pids=()
names=()
for target in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  run_target "$target" &
  pids+=($!)
  names+=("$target")
done

passed=0
failed=0
for i in "${!pids[@]}"; do
  target="${names[$i]}"
  dir="$work/$target"
  status=0
  wait "${pids[$i]}" || status=$?
  done_line="$(grep -E '^#[0-9]+[[:space:]]+DONE' "$dir/log" | tail -n 1 || true)"
  if [ "$status" -eq 0 ] && [ -z "$(ls -A "$dir/findings")" ]; then
    passed=$((passed + 1))
    echo "fuzz: $target ok: $done_line" | tr -s ' '
  else
    failed=$((failed + 1))
    echo "fuzz: $target FAILED (status $status); the end of its log:"
    tail -n 60 "$dir/log"
    for finding in "$dir"/findings/*; do
      [ -e "$finding" ] || continue
      echo "fuzz: $target input $(basename "$finding"), base64: $(base64 -w0 "$finding")"
    done
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
