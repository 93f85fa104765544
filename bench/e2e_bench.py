#!/usr/bin/env python3
"""End-to-end load and resource comparison of two pingbot binaries, driven through pingbot-sandbox.

Each round runs the baseline and then the new binary (the rounds interleave them, so a busy
moment of a shared machine hits both alike), each against a fresh sandbox:

1. Idle: resident and anonymous memory and threads once connected.
2. Sequential pings, each in a channel of its own: the reply latency from the sandbox writing
   MESSAGE_CREATE to the bot's POST arriving.
3. A flood at a fixed rate, mostly chatter, every n-th message a "ping" and every m-th a "pong":
   CPU per 1,000 messages, reply latency of the flood's pings and pongs, threads and memory at
   most, whether every one got exactly one reply, and how long the threads take to get back to
   the idle count after it.
4. With strace present, a shorter flood with strace counting system calls (all threads).

Prints medians and ranges per binary and the new binary's medians as ratios to the baseline's.
With --floor, the yardstick bot (bench/floor) runs in the same rounds, and both binaries' medians
are also printed as ratios to the floor's: the way speed is stated, since absolutes on a shared
machine vary from one sitting to the next.
Not a test: it prints figures. Usage: e2e_bench.py --baseline PATH --bot PATH --sandbox PATH
[--floor PATH]
"""

import argparse
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

from sandbox_control import Control

TOKEN = "bench-token"


def proc_figures(pid):
    """CPU seconds, resident and anonymous memory (KiB), its peak (KiB) and the thread count."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    cpu = (int(fields[11]) + int(fields[12])) / ticks  # utime + stime
    status = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            name, _, value = line.partition(":")
            status[name] = value.split()[0] if value.split() else ""
    return {
        "cpu": cpu,
        "rss": int(status["VmRSS"]),
        "anon": int(status.get("RssAnon", 0)),
        "peak": int(status["VmHWM"]),
        "threads": int(status["Threads"]),
    }


def percentile(sorted_values, fraction):
    if not sorted_values:
        return float("nan")
    index = min(len(sorted_values) - 1, max(0, round(fraction * (len(sorted_values) - 1))))
    return sorted_values[index]


def wait_for(condition, limit, what):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.002)
    raise RuntimeError(f"timed out waiting for {what}")


def start_sandbox(path, work):
    sandbox = subprocess.Popen(
        [path, "--quiet", "--token", TOKEN, "--rate-limit", "1000000/1", "--address-file", f"{work}/address"],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    wait_for(lambda: os.path.exists(f"{work}/address") or sandbox.poll() is not None, 30, "the sandbox")
    if sandbox.poll() is not None:
        raise RuntimeError("the sandbox did not start: " + sandbox.stderr.read().decode())
    words = dict(w.split("=", 1) for w in open(f"{work}/address").read().split() if "=" in w)
    return sandbox, words


def start_bot(path, work, rest):
    bot_dir = f"{work}/bot"
    os.mkdir(bot_dir)
    with open(f"{bot_dir}/.env", "w") as f:
        f.write(f"TOKEN={TOKEN}\nDISCORD_ORIGIN={rest}\n")
    out = open(f"{work}/bot.out", "w+")
    bot = subprocess.Popen([path], cwd=bot_dir, env={"PATH": os.environ.get("PATH", "/usr/bin:/bin")},
                           stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)

    def banner():
        out.seek(0)
        return "Bot is now running." in out.read()
    wait_for(lambda: banner() or bot.poll() is not None, 30, "the bot's banner")
    if bot.poll() is not None:
        out.seek(0)
        raise RuntimeError("the bot ended: " + out.read())
    return bot


def stop(process):
    if process is not None and process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(15)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def sent_times(control):
    return {s["message_id"]: s["t_ms"] for s in control.call("GET", "/recorded/sent")
            if s["t"] == "MESSAGE_CREATE"}


def sequential_pings(control, count):
    first_channel = 5_000_000_000_000_000_000
    message_ids = {}
    for k in range(count):
        channel = str(first_channel + k)
        posted = control.call("POST", "/messages", {"content": "ping", "channel_id": channel, "author": "bench"})
        message_ids[posted["id"]] = channel
        wait_for(lambda: any(m["bot"] for m in control.call("GET", f"/messages?channel_id={channel}")), 30,
                 f"the reply to ping {k}")
    sent = sent_times(control)
    posts = {}
    for r in control.call("GET", "/recorded/requests"):
        if r["method"] == "POST":
            posts.setdefault(r["target"].split("/")[4], r["t_ms"])
    return sorted(posts[channel] - sent[mid] for mid, channel in message_ids.items()
                  if mid in sent and channel in posts)


def flood_latencies(control, channel, messages):
    """Reply latencies of the flood: the k-th ping's MESSAGE_CREATE paired with the k-th "Pong!"
    POST (replies to one channel go out in order), and the same for pongs."""
    sent = sent_times(control)
    posts = {"Pong!": [], "Ping!": []}
    for r in control.call("GET", "/recorded/requests"):
        if r["method"] == "POST" and r["target"].split("/")[4] == channel:
            content = json.loads(r["body"]).get("content")
            if content in posts:
                posts[content].append(r["t_ms"])
    latencies = []
    for asked, answer in (("ping", "Pong!"), ("pong", "Ping!")):
        times = sorted(sent[m["id"]] for m in messages if not m["bot"] and m["content"] == asked and m["id"] in sent)
        answers = sorted(posts[answer])
        latencies += [a - s for s, a in zip(times, answers)]
    return sorted(latencies)


def flood(control, pid, args, idle_threads):
    channel = "6000000000000000000"
    before = proc_figures(pid)
    samples = []
    control.call("POST", "/flood", {"channel_id": channel, "count": args.flood, "per_second": args.rate,
                                    "ping_every": args.ping_every, "pong_every": args.pong_every})
    started = time.monotonic()
    while control.call("GET", "/state")["flood"]["running"]:
        samples.append(proc_figures(pid))
        time.sleep(0.1)
    state = control.call("GET", "/state")["flood"]
    asked = state["pings"] + state.get("pongs", 0)

    def replies():
        return [m for m in control.call("GET", f"/messages?channel_id={channel}") if m["bot"]]
    wait_for(lambda: len(replies()) >= asked, 60, "the replies of the flood")
    ended = time.monotonic()
    done = proc_figures(pid)
    samples.append(done)
    # Back to the idle thread count: how long after the last reply.
    back_after = None
    while time.monotonic() - ended < args.settle_limit:
        figures = proc_figures(pid)
        samples.append(figures)
        if figures["threads"] <= idle_threads:
            back_after = time.monotonic() - ended
            break
        time.sleep(0.25)
    time.sleep(1)  # any extra reply would show by now
    after = proc_figures(pid)
    messages = control.call("GET", f"/messages?channel_id={channel}")
    answered = [m for m in messages if m["bot"]]
    wanted = {"ping": "Pong!", "pong": "Ping!"}
    expected = sorted(wanted[m["content"]] for m in messages if not m["bot"] and m["content"] in wanted)
    return {
        "asked": asked,
        "exact": sorted(m["content"] for m in answered) == expected,
        "cpu_per_1000": (done["cpu"] - before["cpu"]) / args.flood * 1000,
        "latencies": flood_latencies(control, channel, messages),
        "after": after,
        "back_after": back_after,
        "max_threads": max(s["threads"] for s in samples),
        "max_rss": max(s["rss"] for s in samples),
        "max_anon": max(s["anon"] for s in samples),
        "seconds": ended - started,
    }


def one_run(bot_path, args):
    with tempfile.TemporaryDirectory(prefix="pingbot-bench-") as work:
        sandbox, address = start_sandbox(args.sandbox, work)
        bot = None
        try:
            bot = start_bot(bot_path, work, address["rest"])
            control = Control(int(address["control"].rstrip("/").rsplit(":", 1)[1]))
            time.sleep(0.5)
            idle = proc_figures(bot.pid)
            pings = sequential_pings(control, args.pings)
            result = flood(control, bot.pid, args, idle["threads"])
            result["idle"] = idle
            result["pings"] = pings
            return result
        finally:
            stop(bot)
            stop(sandbox)


def syscalls_run(bot_path, args):
    """System calls per flood message, counted by strace over all threads of the running bot."""
    with tempfile.TemporaryDirectory(prefix="pingbot-bench-") as work:
        sandbox, address = start_sandbox(args.sandbox, work)
        bot = tracer = None
        try:
            bot = start_bot(bot_path, work, address["rest"])
            control = Control(int(address["control"].rstrip("/").rsplit(":", 1)[1]))
            tracer = subprocess.Popen(["strace", "-f", "-c", "-o", f"{work}/counts", "-p", str(bot.pid)],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(1)  # attached to every thread
            channel = "7000000000000000000"
            control.call("POST", "/flood", {"channel_id": channel, "count": args.strace_flood,
                                            "per_second": args.rate, "ping_every": args.ping_every,
                                            "pong_every": args.pong_every})
            while control.call("GET", "/state")["flood"]["running"]:
                time.sleep(0.1)
            asked = control.call("GET", "/state")["flood"]
            asked = asked["pings"] + asked.get("pongs", 0)
            wait_for(lambda: sum(m["bot"] for m in control.call("GET", f"/messages?channel_id={channel}")) >= asked,
                     120, "the replies under strace")
            tracer.send_signal(signal.SIGINT)
            tracer.wait(30)
            calls = {}
            for line in open(f"{work}/counts"):
                parts = line.split()
                if len(parts) >= 5 and re.fullmatch(r"[0-9.]+", parts[0]) and parts[-1] != "total":
                    calls[parts[-1]] = int(parts[3])
            total = sum(calls.values())
            top = sorted(calls.items(), key=lambda item: -item[1])[:6]
            return {"per_message": total / args.strace_flood,
                    "top": [(name, count / args.strace_flood) for name, count in top]}
        finally:
            stop(tracer)
            stop(bot)
            stop(sandbox)


def summary(values):
    values = [v for v in values if v is not None]
    if not values:
        return None, None, None
    return statistics.median(values), min(values), max(values)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--baseline", required=True, help="the binary to compare against")
    parser.add_argument("--bot", required=True, help="the new binary")
    parser.add_argument("--sandbox", required=True)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--pings", type=int, default=200)
    parser.add_argument("--flood", type=int, default=10000)
    parser.add_argument("--rate", type=float, default=1000, help="flood messages per second")
    parser.add_argument("--ping-every", type=int, default=10)
    parser.add_argument("--pong-every", type=int, default=20)
    parser.add_argument("--settle-limit", type=float, default=20, help="seconds to wait for the idle threads")
    parser.add_argument("--floor", help="the yardstick bot (bench/floor), run in the same rounds")
    parser.add_argument("--strace-flood", type=int, default=2000, help="messages of the strace run; 0: none")
    args = parser.parse_args()
    binaries = {"baseline": os.path.abspath(args.baseline), "new": os.path.abspath(args.bot)}
    if args.floor:
        binaries["floor"] = os.path.abspath(args.floor)
    args.sandbox = os.path.abspath(args.sandbox)

    runs = {name: [] for name in binaries}
    for round_number in range(args.rounds):
        for name, path in binaries.items():
            result = one_run(path, args)
            runs[name].append(result)
            lat = result["latencies"]
            print(f"round {round_number + 1} {name}: CPU {result['cpu_per_1000'] * 1000:.1f} ms/1000, flood latency "
                  f"p50 {percentile(lat, 0.5):.2f} ms, threads at most {result['max_threads']}, "
                  f"{'exactly once' if result['exact'] else 'MISMATCH'}", flush=True)
    syscalls = {}
    if args.strace_flood > 0 and shutil.which("strace"):
        for name, path in binaries.items():
            syscalls[name] = syscalls_run(path, args)

    nproc = subprocess.run(["nproc"], capture_output=True, text=True).stdout.strip()
    model = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo") if line.startswith("model name")), "?")
    print(f"\ncores: {nproc} (nproc; {os.cpu_count()} on the machine), {model}")
    print(f"flood: {args.flood} messages at {args.rate:g}/s, every {args.ping_every}th a ping, "
          f"every {args.pong_every}th a pong; {args.rounds} rounds, interleaved; median [min - max]\n")

    figures = [
        ("CPU per 1,000 messages (ms)", lambda r: r["cpu_per_1000"] * 1000),
        ("flood reply latency p50 (ms)", lambda r: percentile(r["latencies"], 0.5)),
        ("flood reply latency p90 (ms)", lambda r: percentile(r["latencies"], 0.9)),
        ("flood reply latency p99 (ms)", lambda r: percentile(r["latencies"], 0.99)),
        ("sequential ping latency p50 (ms)", lambda r: percentile(r["pings"], 0.5)),
        ("sequential ping latency p99 (ms)", lambda r: percentile(r["pings"], 0.99)),
        ("threads idle", lambda r: r["idle"]["threads"]),
        ("threads at most", lambda r: r["max_threads"]),
        ("back to idle threads after (s)", lambda r: r["back_after"]),
        ("RSS idle (MiB)", lambda r: r["idle"]["rss"] / 1024),
        ("RSS at most (MiB)", lambda r: r["max_rss"] / 1024),
        ("RSS after the flood (MiB)", lambda r: r["after"]["rss"] / 1024),
        ("anonymous idle (MiB)", lambda r: r["idle"]["anon"] / 1024),
        ("anonymous at most (MiB)", lambda r: r["max_anon"] / 1024),
        ("anonymous after the flood (MiB)", lambda r: r["after"]["anon"] / 1024),
    ]
    floor = "floor" in binaries
    floor_heads = f" {'floor':>24} {'baseline/floor':>15} {'new/floor':>10}" if floor else ""
    print(f"{'':34} {'baseline':>24} {'new':>24} {'new/baseline':>13}{floor_heads}")

    def ratio(a, b, width, label=""):
        usable = a is not None and b and "after (s)" not in label
        return f"{a / b:>{width}.2f}" if usable else " " * width

    for label, pick in figures:
        cells = []
        medians = {}
        for name in binaries:
            median, low, high = summary([pick(r) for r in runs[name]])
            medians[name] = median
            cells.append("n/a" if median is None else f"{median:.2f} [{low:.2f} - {high:.2f}]")
        line = f"{label:34} {cells[0]:>24} {cells[1]:>24} {ratio(medians['new'], medians['baseline'], 13, label)}"
        if floor:
            line += (f" {cells[2]:>24} {ratio(medians['baseline'], medians['floor'], 15, label)}"
                     f" {ratio(medians['new'], medians['floor'], 10, label)}")
        print(line)
    if syscalls:
        base, new = syscalls["baseline"]["per_message"], syscalls["new"]["per_message"]
        line = f"{'system calls per message':34} {base:>24.2f} {new:>24.2f} {new / base:>13.2f}"
        if floor:
            low = syscalls["floor"]["per_message"]
            line += f" {low:>24.2f} {ratio(base, low, 15)} {ratio(new, low, 10)}"
        print(line)
        for name in binaries:
            top = ", ".join(f"{call} {count:.2f}" for call, count in syscalls[name]["top"])
            print(f"  {name}: {top}")
    exact = all(r["exact"] for rs in runs.values() for r in rs)
    print(f"\nevery ping and pong answered exactly once: {'yes' if exact else 'NO'}")
    return 0 if exact else 1


if __name__ == "__main__":
    sys.exit(main())
