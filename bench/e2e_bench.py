#!/usr/bin/env python3
"""End-to-end load and resource check of the pingbot binary, driven through pingbot-sandbox.

1. Sequential pings, each in a channel of its own: the reply latency from the sandbox writing
   MESSAGE_CREATE to the bot's POST arriving (p50, p90, p99, max), from the sandbox's records.
2. A flood at a fixed rate, most of it chatter and every n-th message a ping: the bot's CPU
   seconds per 1,000 messages, its peak and steady resident memory (all and anonymous), its
   thread count, and whether every ping got exactly one reply.

Not a test: it prints figures. Usage: e2e_bench.py --bot PATH --sandbox PATH [options]
"""

import argparse
import http.client
import json
import os
import signal
import subprocess
import sys
import tempfile
import time

TOKEN = "bench-token"


class Control:
    """The sandbox's control endpoint, over one kept-alive connection."""

    def __init__(self, port):
        self.connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)

    def call(self, method, path, body=None):
        data = json.dumps(body) if body is not None else None
        self.connection.request(method, path, body=data, headers={"Content-Type": "application/json"})
        answer = self.connection.getresponse()
        text = answer.read()
        if answer.status >= 300:
            raise RuntimeError(f"{method} {path}: {answer.status} {text[:200]!r}")
        return json.loads(text)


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
    return bot, out


def sequential_pings(control, count):
    first_channel = 5_000_000_000_000_000_000
    message_ids = {}
    for k in range(count):
        channel = str(first_channel + k)
        posted = control.call("POST", "/messages", {"content": "ping", "channel_id": channel, "author": "bench"})
        message_ids[posted["id"]] = channel
        wait_for(lambda: any(m["bot"] for m in control.call("GET", f"/messages?channel_id={channel}")), 30,
                 f"the reply to ping {k}")
    sent = {s["message_id"]: s["t_ms"] for s in control.call("GET", "/recorded/sent")
            if s["t"] == "MESSAGE_CREATE" and s["message_id"] in message_ids}
    posts = {}
    for r in control.call("GET", "/recorded/requests"):
        if r["method"] == "POST":
            channel = r["target"].split("/")[4]
            posts.setdefault(channel, r["t_ms"])
    latencies = sorted(posts[channel] - sent[mid] for mid, channel in message_ids.items()
                       if mid in sent and channel in posts)
    return latencies


def flood(control, pid, count, per_second, ping_every):
    channel = "6000000000000000000"
    before = proc_figures(pid)
    samples = []
    control.call("POST", "/flood", {"channel_id": channel, "count": count, "per_second": per_second,
                                    "ping_every": ping_every})
    started = time.monotonic()
    while control.call("GET", "/state")["flood"]["running"]:
        samples.append(proc_figures(pid))
        time.sleep(0.1)
    pings = control.call("GET", "/state")["flood"]["pings"]

    def replies():
        return [m for m in control.call("GET", f"/messages?channel_id={channel}") if m["bot"]]
    wait_for(lambda: len(replies()) >= pings, 60, "the replies of the flood")
    flood_seconds = time.monotonic() - started
    time.sleep(3)  # any extra reply would show by now; memory settles
    after = proc_figures(pid)
    answered = replies()
    return {
        "messages": count,
        "pings": pings,
        "replies": len(answered),
        "wrong_replies": sum(1 for m in answered if m["content"] != "Pong!"),
        "seconds": flood_seconds,
        "cpu_per_1000": (after["cpu"] - before["cpu"]) / count * 1000,
        "before": before,
        "after": after,
        "max_threads": max(s["threads"] for s in samples) if samples else after["threads"],
        "max_rss": max([s["rss"] for s in samples] + [after["rss"]]),
        "max_anon": max([s["anon"] for s in samples] + [after["anon"]]),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bot", required=True)
    parser.add_argument("--sandbox", required=True)
    parser.add_argument("--pings", type=int, default=500)
    parser.add_argument("--flood", type=int, default=20000)
    parser.add_argument("--rate", type=float, default=1000, help="flood messages per second")
    parser.add_argument("--ping-every", type=int, default=10)
    args = parser.parse_args()
    args.bot, args.sandbox = os.path.abspath(args.bot), os.path.abspath(args.sandbox)

    with tempfile.TemporaryDirectory(prefix="pingbot-bench-") as work:
        sandbox, address = start_sandbox(args.sandbox, work)
        bot = None
        try:
            bot, _ = start_bot(args.bot, work, address["rest"])
            control = Control(int(address["control"].rstrip("/").rsplit(":", 1)[1]))
            idle = proc_figures(bot.pid)

            latencies = sequential_pings(control, args.pings)
            after_pings = proc_figures(bot.pid)
            result = flood(control, bot.pid, args.flood, args.rate, args.ping_every)

            nproc = subprocess.run(["nproc"], capture_output=True, text=True).stdout.strip()
            print(f"cores: {nproc} (nproc; {os.cpu_count()} on the machine)")
            print(f"idle after connecting: RSS {idle['rss'] / 1024:.1f} MiB (anonymous {idle['anon'] / 1024:.1f} MiB), "
                  f"{idle['threads']} threads")
            print(f"sequential pings: {len(latencies)} of {args.pings} measured; reply latency ms "
                  f"p50 {percentile(latencies, 0.5):.2f}, p90 {percentile(latencies, 0.9):.2f}, "
                  f"p99 {percentile(latencies, 0.99):.2f}, max {max(latencies):.2f}")
            print(f"  after them: RSS {after_pings['rss'] / 1024:.1f} MiB (anonymous {after_pings['anon'] / 1024:.1f} MiB)")
            r = result
            print(f"flood: {r['messages']} messages at {args.rate:g}/s, {r['pings']} pings, {r['replies']} replies "
                  f"({'every ping answered exactly once' if r['replies'] == r['pings'] and not r['wrong_replies'] else 'MISMATCH'}), "
                  f"{r['seconds']:.1f} s")
            print(f"  CPU: {r['cpu_per_1000'] * 1000:.1f} ms per 1,000 messages")
            print(f"  RSS: peak {r['after']['peak'] / 1024:.1f} MiB; during the flood at most {r['max_rss'] / 1024:.1f} MiB "
                  f"(anonymous {r['max_anon'] / 1024:.1f} MiB); steady after it {r['after']['rss'] / 1024:.1f} MiB "
                  f"(anonymous {r['after']['anon'] / 1024:.1f} MiB)")
            print(f"  threads: {r['before']['threads']} before, at most {r['max_threads']} during, "
                  f"{r['after']['threads']} after")
            ok = r["replies"] == r["pings"] and not r["wrong_replies"] and len(latencies) == args.pings
            return 0 if ok else 1
        finally:
            for process in (bot, sandbox):
                if process is not None and process.poll() is None:
                    process.send_signal(signal.SIGTERM)
                    try:
                        process.wait(15)
                    except subprocess.TimeoutExpired:
                        process.kill()
                        process.wait()


if __name__ == "__main__":
    sys.exit(main())
