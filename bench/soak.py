#!/usr/bin/env python3
"""Chaos soak of the pingbot binary through pingbot-sandbox.

The optimised bot runs against the sandbox with a short heartbeat interval while messages arrive
at a steady rate in several channels (mostly "ping", some "pong", some chatter), and every few
seconds one fault from the sandbox's controls is injected: a dropped or half-closed connection,
Reconnect (op 7), Invalid Session (op 9, resumable or not), heartbeat ACKs that stop, close codes
after which the bot resumes, 429 and 502 bursts and slow answers on REST, a hostile fast gateway
(a flood of pings that the sandbox does not read the pongs of, or of small dispatches the bot
has no use for) and stalled channels (every post answered late for a few seconds while pings
arrive in many channels at once). After each fault the script waits until the bot answers
again, then lets it settle; with --overlap, a share of the faults is followed by a second one
before the bot has recovered. The bot's resident and anonymous memory, threads and descriptors
are sampled every second (every 0.1 s during a flood); a bot whose memory runs away is killed.

At the end it checks, from the sandbox's records:
- every ping and pong answered exactly once; only pings that a fault loses by design are excused
  (counted apart): those posted while the bot had no session (from op 9, or the fault it
  followed, until the next READY) and replies the service never took (four 502s in a row, or a
  late 502 or 429 the bot had stopped waiting for). The sandbox's 502 comes before the message
  is made, so a retry after it must not double a reply; a slow answer comes after, so a bot that
  gave up on it must not send again;
- no two Identify payloads closer than 5 s;
- no request inside a 429's retry_after (on its channel; on any, for a global one);
- after each fault, memory, threads and descriptors back to their idle level (see IDLE below);
- during a flood, anonymous memory no more than FLOOD_GROWTH_KIB above idle;
- no error line from the bot that the faults do not explain;
- SIGTERM at the end: exit status 0 after a close with code 1000.
It prints a summary and exits 1 if any check failed. A failing run is replayed with its --seed
(the faults and messages are the same; their timing is the machine's).

Usage: soak.py --bot PATH --sandbox PATH [--minutes M] [--seed N] [--work DIR] [--overlap P]
               [--faults KIND,...]
"""

import argparse
import bisect
import concurrent.futures
import heapq
import json
import os
import random
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from sandbox_control import Control

TOKEN = "soak-token"
# Messages per second over all talk channels: about half of what a channel's rate limit (5 in
# 5 s) lets the replies have, so a backlog after a fault drains.
MESSAGE_RATE = 3.0
TALK_CHANNELS = 5
FIRST_CHANNEL = 7_000_000_000_000_000_001
PROBE_CHANNEL = "7999999999999999999"  # where recovery after a fault is checked
HEARTBEAT_MS = 1000
REST_TIMEOUT_S = 20         # the bot's limit on one REST exchange
IDENTIFY_GAP_MS = 5000
# An Identify goes out when its slot comes; a loaded machine may write one a little after its
# slot and the next one on time, so the gaps seen at the service may fall short by that much.
IDENTIFY_JITTER_MS = 50
# A global 429 holds requests that start after the bot has read it; others may already be on
# their way when it is answered.
GLOBAL_IN_FLIGHT_MS = 50
RECOVERY_LIMIT_S = 90
HANDLER_IDLE_S = 10  # a handler thread of the bot that has waited this long for work ends
STALL_FIRST_CHANNEL = 7_100_000_000_000_000_001  # the channels a stalled-channels fault pings
STALL_CHANNELS = 300
WARM_STALLED_CHANNELS = 32  # answered at once, slowly, before the idle level is taken
# A flood may take this much above idle while it lasts: a reader that pumps what the socket
# has, or pongs queued without limit, take hundreds of MiB a second; a bounded one a few MiB.
FLOOD_GROWTH_KIB = 64 * 1024
# A bot past this is killed at once (and the run fails): it would take the machine's memory.
RUNAWAY_KIB = 1024 * 1024

# IDLE: the bot's level once it is warm (it has answered in every talk channel and in
# WARM_STALLED_CHANNELS others at once, slowly enough that the replies overlapped, so its REST
# connection pool keeps as many idle connections as it ever does, its reply senders are as many
# as a bounded set ever holds, and its rate-limit buckets and allocator arenas hold what such
# work needs) and runs
# under the steady message load with no fault: the median of 10 one-second samples. After each
# fault, once the bot answers again and the fault's own waits are over, a one-second sample must
# come back within these bounds of it before SETTLE_LIMIT_S has passed; the next fault waits for
# it. A backlog of replies (a channel's rate limit lets 5 through in 5 s) takes a while to drain,
# and handler threads waiting for their channel live that long.
SETTLE_LIMIT_S = 30
TOLERANCE = {
    "threads": 1,              # one reply worker may still be draining a channel
    "fds": 1,
    # Freed memory the allocator keeps for reuse, not a leak; after a flood too, once the bot has
    # let its grown buffers go.
    "anon_kib": 1024,
    "rss_kib": 2048,
}

# Error lines the faults explain, by fault kind. Any other error line fails the run.
EXPECTED_LINES = {
    "missed_acks": [r"haven't gotten a heartbeat ACK in \S+, triggering a reconnection"],
    "rest_502": [r"reply to channel \d+ failed: Exceeded Max retries HTTP 502"],
    "rest_slow": [r"reply to channel \d+ failed: .*(Timeout was reached|timed out)"],
    # A bot that cannot keep up reads its ACKs late; one that bounds its pongs closes with 1008
    # and resumes.
    "gateway_flood": [r"haven't gotten a heartbeat ACK in \S+, triggering a reconnection",
                      r"\b1008\b", r"(?i)pongs?\b"],
}

RESUMING_CLOSE_CODES = [4000, 4001, 4002, 4003, 4005, 4008, 1001, 1011, 1012]


def wait_for(condition, limit, pause=0.05):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(pause)
    return False


# ---- the two processes ----------------------------------------------------------------------

def start_sandbox(path, work):
    if os.path.exists(f"{work}/address"):
        os.remove(f"{work}/address")  # an earlier run's
    out = open(f"{work}/sandbox.out", "w")
    sandbox = subprocess.Popen(
        [path, "--token", TOKEN, "--heartbeat-interval-ms", str(HEARTBEAT_MS),
         "--address-file", f"{work}/address"],
        stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
    if not wait_for(lambda: os.path.exists(f"{work}/address") or sandbox.poll() is not None, 30):
        raise RuntimeError("the sandbox did not start")
    if sandbox.poll() is not None:
        raise RuntimeError("the sandbox ended: " + open(f"{work}/sandbox.out").read())
    words = dict(w.split("=", 1) for w in open(f"{work}/address").read().split() if "=" in w)
    return sandbox, words


def start_bot(path, work, rest):
    bot_dir = f"{work}/bot"
    os.makedirs(bot_dir, exist_ok=True)
    with open(f"{bot_dir}/.env", "w") as f:
        f.write(f"TOKEN={TOKEN}\nDISCORD_ORIGIN={rest}\n")
    out = open(f"{work}/bot.out", "w")
    err = open(f"{work}/bot.err", "w")
    bot = subprocess.Popen([path], cwd=bot_dir, env={"PATH": os.environ.get("PATH", "/usr/bin:/bin")},
                           stdin=subprocess.DEVNULL, stdout=out, stderr=err)
    banner = lambda: "Bot is now running." in open(f"{work}/bot.out").read()
    if not wait_for(lambda: banner() or bot.poll() is not None, 30) or bot.poll() is not None:
        raise RuntimeError("the bot did not start: " + open(f"{work}/bot.out").read() +
                           open(f"{work}/bot.err").read())
    return bot


def stop(process, limit=15):
    if process is None or process.poll() is not None:
        return process.returncode if process else None
    process.send_signal(signal.SIGTERM)
    try:
        return process.wait(limit)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
        return None


# ---- what runs beside the faults -------------------------------------------------------------

class Clock:
    """Maps this script's monotonic time onto the sandbox's milliseconds, from posted messages."""

    def __init__(self):
        self.offsets = []
        self.lock = threading.Lock()

    def note(self, before, after, sandbox_ms):
        with self.lock:
            if len(self.offsets) < 50:
                self.offsets.append(sandbox_ms - (before + after) / 2 * 1000)

    def sandbox_ms(self, monotonic):
        with self.lock:
            return monotonic * 1000 + statistics.median(self.offsets)


class Poster(threading.Thread):
    """Messages at a steady rate in the talk channels: 70 % ping, 15 % pong, 15 % chatter."""

    def __init__(self, port, seed, clock):
        super().__init__(daemon=True)
        self.port = port
        self.local = threading.local()  # a control connection per thread that posts
        self.random = random.Random(seed)
        self.clock = clock
        self.posted = []  # (id, channel, content, sandbox t_ms)
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.errors = []

    def post(self, channel, content, author="soaker"):
        if not hasattr(self.local, "control"):
            self.local.control = Control(self.port)
        before = time.monotonic()
        answer = self.local.control.call("POST", "/messages",
                                   {"content": content, "channel_id": channel, "author": author})
        self.clock.note(before, time.monotonic(), answer["t_ms"])
        with self.lock:
            self.posted.append((answer["id"], channel, content, answer["t_ms"]))
        return answer

    def run(self):
        next_at = time.monotonic()
        while not self.stopping.is_set():
            channel = str(FIRST_CHANNEL + self.random.randrange(TALK_CHANNELS))
            roll = self.random.random()
            content = "ping" if roll < 0.70 else "pong" if roll < 0.85 else \
                self.random.choice(["hello", "ping?", "Ping", "pong pong", "who is there"])
            try:
                self.post(channel, content)
            except Exception as error:  # noqa: BLE001 - reported in the summary
                self.errors.append(str(error))
            next_at += 1 / MESSAGE_RATE
            self.stopping.wait(max(0.0, next_at - time.monotonic()))


def read_figures(pid):
    figures = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            name, _, rest = line.partition(":")
            if name in ("Rss", "Anonymous"):
                figures["rss_kib" if name == "Rss" else "anon_kib"] = int(rest.split()[0])
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                figures["threads"] = int(line.split()[1])
    figures["fds"] = len(os.listdir(f"/proc/{pid}/fd"))
    return figures


class Sampler(threading.Thread):
    def __init__(self, pid, path):
        super().__init__(daemon=True)
        self.pid = pid
        self.samples = []  # (monotonic, figures)
        self.period = 1.0  # shortened during floods, which grow memory fast
        self.runaway = None  # the figures at which the bot was killed
        self.ended = threading.Event()  # the bot has gone
        self.stopping = threading.Event()
        self.out = open(path, "w")
        self.out.write("t_s,rss_kib,anon_kib,threads,fds\n")
        self.started = time.monotonic()

    def run(self):
        while not self.stopping.is_set():
            now = time.monotonic()
            try:
                figures = read_figures(self.pid)
            except OSError:
                self.ended.set()
                return  # the bot has ended; the summary says so
            self.samples.append((now, figures))
            self.out.write(f"{now - self.started:.1f},{figures['rss_kib']},{figures['anon_kib']},"
                           f"{figures['threads']},{figures['fds']}\n")
            self.out.flush()
            if figures["anon_kib"] > RUNAWAY_KIB:
                self.runaway = figures
                os.kill(self.pid, signal.SIGKILL)
                self.ended.set()
                return
            self.stopping.wait(max(0.0, self.period - (time.monotonic() - now)))

    def between(self, start, end):
        return [f for t, f in self.samples if start <= t <= end]


# ---- faults -----------------------------------------------------------------------------------

FAULT_WEIGHTS = {
    "drop": 3, "half_close": 3, "op7": 3, "op9_resumable": 2, "op9_fresh": 2, "missed_acks": 1,
    "close_resumable": 3, "rest_429": 3, "rest_502": 3, "rest_slow": 2, "gateway_flood": 2,
    "stalled_channels": 2,
}
GATEWAY_FAULTS = {"drop", "half_close", "op7", "op9_resumable", "op9_fresh", "missed_acks",
                  "close_resumable"}


def choose_fault(rng, only=None):
    kinds = [k for k in FAULT_WEIGHTS if not only or k in only]
    kind = rng.choices(kinds, weights=[FAULT_WEIGHTS[k] for k in kinds])[0]
    if kind == "drop":
        return kind, [{"kind": "drop"}], 0
    if kind == "half_close":
        return kind, [{"kind": "half_close"}], 0
    if kind == "op7":
        return kind, [{"kind": "reconnect"}], 0
    if kind == "op9_resumable":
        return kind, [{"kind": "invalid_session", "resumable": True}], 0
    if kind == "op9_fresh":
        return kind, [{"kind": "invalid_session", "resumable": False}], 0
    if kind == "missed_acks":
        return kind, [{"kind": "stop_heartbeat_acks"}], 0
    if kind == "close_resumable":
        code = rng.choice(RESUMING_CLOSE_CODES)
        return kind, [{"kind": "close", "code": code, "reason": "soak"}], 0
    if kind == "rest_429":
        retry = round(rng.uniform(0.2, 3.0), 3)
        fault = {"kind": "rest_status", "status": 429, "retry_after": retry,
                 "count": rng.randint(1, 4), "global": rng.random() < 0.3,
                 "strict": rng.random() < 0.5}
        if rng.random() < 0.3:
            fault["reset_after"] = round(retry * rng.uniform(0.1, 0.9), 3)
        return kind, [fault], retry
    if kind == "rest_502":
        return kind, [{"kind": "rest_status", "status": 502, "count": rng.randint(1, 6)}], 0
    if kind == "gateway_flood":
        # Short: a bot without bounds takes hundreds of MiB a second of it.
        duration = rng.randint(1000, 3000)
        flood = rng.choice(["ping_flood", "text_flood"])
        return kind, [{"kind": flood, "duration_ms": duration}], duration / 1000
    if kind == "stalled_channels":
        # Every post answered late for a few seconds, while pings arrive in many channels (sent
        # by the soak once the delay is in place); the sandbox answers a limited number of posts
        # at a time, so the late answers go on a while after the span.
        delay, span = rng.randint(1500, 4000), rng.randint(3000, 6000)
        return kind, [{"kind": "rest_delay", "delay_ms": delay, "for_ms": span}], \
            (span + 2 * delay) / 1000
    # Slow answers; now and then one later than the bot waits for an answer.
    late = rng.random() < 0.15
    delay = rng.randint(REST_TIMEOUT_S * 1000 + 1000, REST_TIMEOUT_S * 1000 + 3000) if late \
        else rng.randint(300, 4000)
    return kind, [{"kind": "rest_delay", "delay_ms": delay, "count": rng.randint(1, 4)}], delay / 1000


def bound_connection(state):
    """(connection index, session id) of the session the bot holds, or None."""
    for session in state["sessions"]:
        if session["connection"] is not None:
            return session["connection"], session["id"]
    return None


class Soak:
    def __init__(self, args, control, poster, sampler, clock):
        self.args = args
        self.control = control
        self.poster = poster
        self.sampler = sampler
        self.clock = clock
        self.rng = random.Random(args.seed)
        self.faults = []  # one dict per fault injected
        self.failures = []

    def probe(self, limit):
        """Posts pings in the probe channel until one is answered; False when none is in time."""
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            posted = self.poster.post(PROBE_CHANNEL, "ping", author="prober")
            answered = lambda: any(m["bot"] and m["t_ms"] > posted["t_ms"] for m in
                                   self.control.call("GET", f"/messages?channel_id={PROBE_CHANNEL}"))
            if wait_for(answered, min(15, max(0.1, deadline - time.monotonic())), pause=0.2):
                return True
        return False

    def post_at_once(self, channels, author):
        """A ping in each channel, from several threads, so that they arrive together."""
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            list(pool.map(lambda c: self.poster.post(c, "ping", author=author), channels))

    def warm_up(self):
        talk = [str(FIRST_CHANNEL + k) for k in range(TALK_CHANNELS)]
        for channel in talk:
            self.poster.post(channel, "ping", author="warmer")
        if not self.probe(60):
            raise RuntimeError("the bot does not answer")
        # Then many channels at once, with answers slow enough that the replies overlap: the
        # bot's REST connection pool then keeps as many idle connections as it ever does, and
        # a bounded set of reply senders is as large as it gets.
        stalled = [str(STALL_FIRST_CHANNEL + k) for k in range(WARM_STALLED_CHANNELS)]
        self.control.call("POST", "/faults", {"kind": "rest_delay", "delay_ms": 1000,
                                              "count": len(talk) + len(stalled)})
        self.post_at_once(talk + stalled, "warmer")
        time.sleep(1.5)
        if not self.probe(60):
            raise RuntimeError("the bot does not answer")
        self.poster.start()
        # The warm-up's handler threads end once they have been idle for long enough.
        time.sleep(HANDLER_IDLE_S + 2)
        start = time.monotonic()
        time.sleep(10.5)
        window = self.sampler.between(start, time.monotonic())
        return {key: statistics.median(f[key] for f in window) for key in TOLERANCE}

    def start_fault(self):
        kind, bodies, wait_s = choose_fault(self.rng, self.args.faults)
        if kind == "missed_acks":
            wait_s = 5 * HEARTBEAT_MS / 1000 + 2  # the bot gives the connection up after that
        # The connection the fault meets; it must be replaced (or, after op 9, its session).
        before = bound_connection(self.control.call("GET", "/state"))
        fault = {"kind": kind, "bodies": bodies, "wall": time.time(), "start": time.monotonic()}
        if kind == "gateway_flood":
            self.sampler.period = 0.1
        applied = 0
        for body in bodies:
            applied += self.control.call("POST", "/faults", body).get("applied", 0)
        fault["start_ms"] = self.clock.sandbox_ms(fault["start"])
        if kind == "stalled_channels":
            count = self.rng.randint(50, 300)
            fault["channels"] = count
            self.post_at_once([str(STALL_FIRST_CHANNEL + k)
                               for k in self.rng.sample(range(STALL_CHANNELS), count)], "staller")
        fault["until"] = fault["start"] + wait_s + 1  # when the fault's own waits are over
        fault["before"] = before if kind in GATEWAY_FAULTS and applied else None
        return fault

    def replaced(self, group):
        """True once every connection a fault of the group met has given way to a bound one."""
        now = bound_connection(self.control.call("GET", "/state"))
        return now is not None and all(now != f["before"] for f in group if f["before"])

    def inject(self, deadline):
        while time.monotonic() < deadline:
            group = [self.start_fault()]
            group[0]["group"] = len(self.faults)
            # Now and then a second fault while the bot is still dealing with the first.
            if self.rng.random() < self.args.overlap:
                time.sleep(self.rng.uniform(0.05, 1.5))
                group.append(self.start_fault())
                group[-1]["group"] = group[0]["group"]
            kinds = {f["kind"] for f in group}
            if not kinds & GATEWAY_FAULTS:
                time.sleep(1.5)  # the talk channels' replies meet the fault before the probe does
            # A new connection, or (op 9) a new session on the same one, bound; the faults' own
            # waits (a 429's retry_after, a slow answer, the missed ACKs) over; and an answer.
            gone = self.sampler.ended.is_set
            recovered = wait_for(lambda: self.replaced(group) or gone(), RECOVERY_LIMIT_S, 0.1)
            until = max(f["until"] for f in group)
            if time.monotonic() < until:
                time.sleep(until - time.monotonic())
            for f in group:
                if f["kind"] == "gateway_flood":
                    # The highest figure while the flood lasted and a little after it.
                    window = self.sampler.between(f["start"], time.monotonic())
                    f["flood_peak_kib"] = max((x["anon_kib"] for x in window), default=0)
            self.sampler.period = 1.0
            recovered = recovered and wait_for(lambda: self.replaced(group) or gone(),
                                               RECOVERY_LIMIT_S, 0.1)
            recovered = recovered and not gone() and self.probe(RECOVERY_LIMIT_S)
            for f in group:
                f["recovered"] = time.monotonic()
                f["recovered_wall"] = time.time()
                window = self.sampler.between(f["start"], f["recovered"])
                f["peak"] = {k: max(x[k] for x in window) for k in TOLERANCE} if window else {}
            self.faults += group
            if self.sampler.runaway:
                self.failures.append(f"anonymous memory {fmt_kib(self.sampler.runaway['anon_kib'])}"
                                     f" during fault {len(self.faults)} "
                                     f"({' + '.join(sorted(kinds))}): the bot was killed")
                return
            if not recovered:
                self.failures.append(f"the bot did not answer within {RECOVERY_LIMIT_S} s after "
                                     f"fault {len(self.faults)} ({' + '.join(sorted(kinds))})")
                return
            self.settle(group[-1])
            time.sleep(self.rng.uniform(1.0, 4.0))

    def settle(self, fault):
        """Waits for a sample within the idle level's bounds; notes it, or the lowest seen."""
        seen = []
        deadline = fault["recovered"] + SETTLE_LIMIT_S
        while True:
            samples = self.sampler.between(fault["recovered"] + 0.5, time.monotonic())
            fresh = samples[len(seen):]
            seen = samples
            for sample in fresh:
                if all(sample[k] <= self.idle[k] + TOLERANCE[k] for k in TOLERANCE):
                    fault["settled"] = sample
                    fault["settle_s"] = time.monotonic() - fault["recovered"]
                    return
            if time.monotonic() > deadline:
                fault["unsettled"] = {k: min(x[k] for x in seen) for k in TOLERANCE} if seen else {}
                return
            time.sleep(0.25)


# ---- the checks -------------------------------------------------------------------------------

def channel_of(target):
    parts = target.split("/")
    return parts[4] if len(parts) > 5 and parts[3] == "channels" else None


def content_of(body):
    try:
        return json.loads(body).get("content")
    except (ValueError, AttributeError):
        return None


def check_replies(posted, messages, sent, requests, faults, clock):
    """Every ping and pong answered exactly once, excused losses apart."""
    result = {"pings": 0, "pongs": 0, "chatter": 0, "answered": 0, "lost_by_design": 0,
              "given_up_by_design": 0, "failures": []}
    delivered = {}
    for s in sent:
        if s["t"] == "MESSAGE_CREATE" and s["message_id"]:
            delivered.setdefault(s["message_id"], s["t_ms"])
    readies = sorted(s["t_ms"] for s in sent if s["t"] == "READY")
    # From the fault that began it until the next READY, op 9 leaves the bot without a session
    # that could get what is posted meanwhile, or what reached a connection it no longer read.
    group_start = {}
    for n, f in enumerate(faults):
        group = f.get("group", n)
        group_start[group] = min(group_start.get(group, f["start_ms"]), f["start_ms"])
    lost_windows = []
    for n, f in enumerate(faults):
        if f["kind"] in ("op9_resumable", "op9_fresh"):
            k = bisect.bisect_left(readies, f["start_ms"])
            lost_windows.append((group_start[f.get("group", n)] - 50,
                                 readies[k] if k < len(readies) else float("inf")))

    answer_of = {"ping": "Pong!", "pong": "Ping!"}
    waiting = {}  # (channel, reply text) -> [(from when it can be answered, excusable)]
    for mid, channel, content, t_ms in posted:
        if content not in answer_of:
            result["chatter"] += 1
            continue
        result["pings" if content == "ping" else "pongs"] += 1
        excusable = any(a <= t_ms <= b for a, b in lost_windows)
        if mid not in delivered and not excusable:
            result["failures"].append(f"{content} {mid} in channel {channel} (posted at "
                                      f"{t_ms / 1000:.1f} s) never reached the bot")
            continue
        waiting.setdefault((channel, answer_of[content]), []).append(
            (delivered.get(mid, t_ms), excusable))

    # Each reply, and each reply the service never took, ends one chain of attempts; the
    # attempts of one channel go one at a time.
    ends = []  # (t_ms, channel, text, kind)
    by_channel = {}
    for r in requests:
        channel = channel_of(r["target"])
        if r["method"] == "POST" and channel is not None:
            by_channel.setdefault(channel, []).append(r)
    for channel, attempts in by_channel.items():
        bad_gateways = 0
        for r in sorted(attempts, key=lambda r: r["t_ms"]):
            text = content_of(r["body"])
            gave_up_waiting = r.get("delay_ms", 0) >= REST_TIMEOUT_S * 1000
            if r["status"] == 200:
                bad_gateways = 0
                continue  # the message itself is the reply
            if gave_up_waiting:
                ends.append((r["t_ms"], channel, text, "given up"))
                bad_gateways = 0
            elif r["status"] == 502:
                bad_gateways += 1
                if bad_gateways == 4:  # the first attempt and three retries
                    ends.append((r["t_ms"], channel, text, "given up"))
                    bad_gateways = 0
            elif r["status"] != 429:
                result["failures"].append(f"POST to channel {channel} answered {r['status']}")
    for m in messages:
        if m["bot"]:
            ends.append((m["t_ms"], m["channel_id"], m["content"], "reply"))

    # Replies and messages carry no link: in each channel, every reply (or reply given up) goes
    # to a message that could be answered by then, one that had to be answered first.
    for key in waiting:
        waiting[key].sort()
    pending = {}  # key -> ([owed], [excusable]) heaps of times, fed from `waiting` in time order
    for t_ms, channel, text, kind in sorted(ends):
        key = (channel, text)
        queue = waiting.get(key, [])
        owed, excusable = pending.setdefault(key, ([], []))
        while queue and queue[0][0] <= t_ms:
            when, lost = queue.pop(0)
            heapq.heappush(excusable if lost else owed, when)
        if not owed and not excusable:
            result["failures"].append(f"{kind} {text!r} in channel {channel} at {t_ms / 1000:.1f} s "
                                      "answers nothing (a doubled reply)")
            continue
        heapq.heappop(owed if owed else excusable)
        result["answered" if kind == "reply" else "given_up_by_design"] += 1
    for key, queue in waiting.items():
        owed, excusable = pending.get(key, ([], []))
        result["lost_by_design"] += len(excusable) + sum(1 for _, lost in queue if lost)
        for t_ms in owed + [when for when, lost in queue if not lost]:
            result["failures"].append(f"a message delivered at {t_ms / 1000:.1f} s in channel "
                                      f"{key[0]} never got its {key[1]!r}")
    return result


def check_identifies(frames):
    times = sorted(f["t_ms"] for f in frames if f["op"] == 2)
    gaps = [b - a for a, b in zip(times, times[1:])]
    smallest = min(gaps) if gaps else None
    failures = [f"two Identify payloads {g:.0f} ms apart" for g in gaps
                if g < IDENTIFY_GAP_MS - IDENTIFY_JITTER_MS]
    return len(times), smallest, failures


def check_throttling(requests):
    failures = []
    throttled = [r for r in requests if r["status"] == 429 and r.get("retry_after")]
    ordered = sorted(requests, key=lambda r: r["t_ms"])
    times = [r["t_ms"] for r in ordered]
    for t in throttled:
        # The wait runs from the answer, which an injected delay may have held back.
        answered = t["t_ms"] + t.get("delay_ms", 0)
        until = answered + t["retry_after"] * 1000
        channel = channel_of(t["target"])
        k = bisect.bisect_right(times, t["t_ms"])
        while k < len(ordered) and ordered[k]["t_ms"] < until:
            r = ordered[k]
            k += 1
            same = channel_of(r["target"]) == channel and r["method"] == "POST"
            if same or (t["global"] and r["t_ms"] > answered + GLOBAL_IN_FLIGHT_MS):
                failures.append(f"{r['method']} {r['target']} at {r['t_ms'] / 1000:.3f} s, inside the "
                                f"{t['retry_after']} s retry_after of a {'global ' if t['global'] else ''}"
                                f"429 at {t['t_ms'] / 1000:.3f} s")
    return len(throttled), failures


LINE = re.compile(r"^(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d) \[PB(\d)\] (\S+?)\(\) (.*)$")


def check_lines(path, faults):
    failures = []
    explained = 0
    lines = open(path, errors="replace").read().splitlines()
    for line in lines:
        match = LINE.match(line)
        if not match:
            failures.append(f"unexpected output: {line[:160]}")
            continue
        when = time.mktime(time.strptime(match.group(1), "%Y/%m/%d %H:%M:%S"))
        text = match.group(4)
        fits = any(f["wall"] - 1 <= when <= f["recovered_wall"] + 2 and
                   any(re.search(p, text) for p in EXPECTED_LINES.get(f["kind"], []))
                   for f in faults)
        if fits:
            explained += 1
        else:
            failures.append(f"unexplained error line: {line[:200]}")
    return len(lines), explained, failures


def check_levels(idle, faults):
    failures = []
    levels = [f["settled"] for f in faults if "settled" in f]
    for n, f in enumerate(faults, 1):
        grown = f.get("flood_peak_kib", 0) - idle["anon_kib"]
        if grown > FLOOD_GROWTH_KIB:
            failures.append(f"during fault {n} ({f['kind']}, {f['bodies'][0]['kind']} of "
                            f"{f['bodies'][0]['duration_ms']} ms) anonymous memory grew by "
                            f"{fmt_kib(grown)} (allowed {fmt_kib(FLOOD_GROWTH_KIB)})")
    for n, f in enumerate(faults, 1):
        if "unsettled" not in f:
            continue
        over = ", ".join(f"{k} {v} (idle {idle[k]:g}, allowed +{TOLERANCE[k]})"
                         for k, v in f["unsettled"].items() if v > idle[k] + TOLERANCE[k])
        failures.append(f"{SETTLE_LIMIT_S} s after fault {n} ({f['kind']}) still above idle: {over}")
    return levels, failures


def fmt_kib(kib):
    return f"{kib / 1024:.1f} MiB"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bot", required=True)
    parser.add_argument("--sandbox", required=True)
    parser.add_argument("--minutes", type=float, default=2)
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--work", default=None, help="directory for the run's files (kept)")
    parser.add_argument("--overlap", type=float, default=0.0,
                        help="share of faults followed by a second one before the bot has recovered")
    parser.add_argument("--faults", type=lambda text: text.split(","), default=None,
                        help="only these fault kinds (comma-separated), with their weights: " +
                        ", ".join(FAULT_WEIGHTS))
    args = parser.parse_args()
    unknown = set(args.faults or []) - set(FAULT_WEIGHTS)
    if unknown:
        parser.error(f"unknown fault kinds: {', '.join(sorted(unknown))}")
    # Ended from outside (a CI timeout, Ctrl-C, kill): the bot and the sandbox are stopped too.
    for ending in (signal.SIGTERM, signal.SIGINT):
        signal.signal(ending, lambda number, frame: sys.exit(128 + number))
    if args.seed is None:
        args.seed = random.SystemRandom().randrange(1, 2**31)
    args.bot, args.sandbox = os.path.abspath(args.bot), os.path.abspath(args.sandbox)
    work = args.work or tempfile.mkdtemp(prefix="pingbot-soak-")
    os.makedirs(work, exist_ok=True)
    print(f"soak: {args.minutes:g} min, seed {args.seed} (replay: --seed {args.seed}), files in {work}",
          flush=True)

    sandbox = bot = poster = sampler = None
    failures = []
    try:
        sandbox, address = start_sandbox(args.sandbox, work)
        port = int(address["control"].rstrip("/").rsplit(":", 1)[1])
        bot = start_bot(args.bot, work, address["rest"])
        clock = Clock()
        control = Control(port)
        sampler = Sampler(bot.pid, f"{work}/samples.csv")
        sampler.start()
        poster = Poster(port, args.seed + 1, clock)
        soak = Soak(args, control, poster, sampler, clock)
        idle = soak.idle = soak.warm_up()
        started = time.monotonic()
        soak.inject(started + args.minutes * 60)
        failures += soak.failures
        poster.stopping.set()
        poster.join()
        # Whatever is still owed goes out as the channels' rate limits let it: wait until no
        # reply has come for longer than a rate-limit window.
        count = lambda: sum(m["bot"] for m in control.call("GET", "/messages"))
        replies_seen, quiet_since, drain_end = count(), time.monotonic(), time.monotonic() + 90
        while time.monotonic() - quiet_since < 7 and time.monotonic() < drain_end:
            time.sleep(1)
            now_seen = count()
            if now_seen != replies_seen:
                replies_seen, quiet_since = now_seen, time.monotonic()
        ran_s = time.monotonic() - started

        messages = control.call("GET", "/messages")
        sent = control.call("GET", "/recorded/sent")
        requests = control.call("GET", "/recorded/requests")
        frames = control.call("GET", "/recorded/frames")
        floods = control.call("GET", "/recorded/floods")
        bot_alive = bot.poll() is None
        status = stop(bot)
        time.sleep(0.5)
        sampler.stopping.set()
        connections = control.call("GET", "/recorded/connections")
        # Everything the checks read, for a closer look after a failure.
        with open(f"{work}/records.json", "w") as out:
            json.dump({"posted": poster.posted, "messages": messages, "sent": sent,
                       "requests": requests, "frames": frames, "connections": connections,
                       "floods": floods,
                       "idle": idle}, out)
        last_close = connections[-1]["client_close_code"] if connections else None

        replies = check_replies(poster.posted, messages, sent, requests, soak.faults, clock)
        identifies, smallest_gap, identify_failures = check_identifies(frames)
        throttled, throttle_failures = check_throttling(requests)
        line_count, explained, line_failures = check_lines(f"{work}/bot.err", soak.faults)
        levels, level_failures = check_levels(idle, soak.faults)
        failures += replies["failures"] + identify_failures + throttle_failures + line_failures
        failures += level_failures
        failures += [f"posting failed: {e}" for e in poster.errors[:3]]
        if not bot_alive:
            failures.append(f"the bot ended during the run (status {bot.returncode})")
        if status != 0 or last_close != 1000:
            failures.append(f"SIGTERM: exit status {status}, close code {last_close} "
                            "(expected 0 and 1000)")

        kinds = {}
        for f in soak.faults:
            kinds[f["kind"]] = kinds.get(f["kind"], 0) + 1
        samples = [f for _, f in sampler.samples]
        peak = {key: max(s[key] for s in samples) for key in TOLERANCE}
        after = {key: max(level[key] for level in levels) if levels else None for key in TOLERANCE}
        cpu = os.popen("grep -m1 'model name' /proc/cpuinfo").read().split(":", 1)[-1].strip()
        nproc = subprocess.run(["nproc"], capture_output=True, text=True).stdout.strip()

        print(f"ran {ran_s / 60:.1f} min of faults on {nproc} cores ({cpu}), seed {args.seed}")
        print(f"messages: {replies['pings']} pings, {replies['pongs']} pongs, {replies['chatter']} "
              f"chatter; answered exactly once: {replies['answered']}; lost by design: "
              f"{replies['lost_by_design']} (posted while op 9 had left no session), "
              f"{replies['given_up_by_design']} (replies the service never took)")
        print(f"faults: {len(soak.faults)}: " +
              ", ".join(f"{k} {n}" for k, n in sorted(kinds.items())))
        print(f"gateway connections: {len(connections)}; Identify payloads {identifies}, closest "
              f"{smallest_gap / 1000 if smallest_gap is not None else float('nan'):.3f} s apart")
        print(f"429 answers: {throttled}, requests inside a retry_after: {len(throttle_failures)}")
        print(f"error lines: {line_count}, explained by faults: {explained}")
        print(f"idle: RSS {fmt_kib(idle['rss_kib'])}, anonymous {fmt_kib(idle['anon_kib'])}, "
              f"{idle['threads']:g} threads, {idle['fds']:g} fds")
        print(f"peak: RSS {fmt_kib(peak['rss_kib'])}, anonymous {fmt_kib(peak['anon_kib'])}, "
              f"{peak['threads']} threads, {peak['fds']} fds")
        if levels:
            print(f"after faults, highest settled level: RSS {fmt_kib(after['rss_kib'])}, anonymous "
                  f"{fmt_kib(after['anon_kib'])}, {after['threads']} threads, {after['fds']} fds "
                  f"(allowed: +{TOLERANCE['rss_kib'] // 1024} MiB, "
                  f"+{TOLERANCE['anon_kib'] // 1024} MiB, +{TOLERANCE['threads']}, "
                  f"+{TOLERANCE['fds']})")
            last = levels[-1]
            settles = sorted(f["settle_s"] for f in soak.faults if "settle_s" in f)
            slowest = max((f for f in soak.faults if "settle_s" in f), key=lambda f: f["settle_s"])
            print(f"  last settled level: RSS {fmt_kib(last['rss_kib'])}, anonymous "
                  f"{fmt_kib(last['anon_kib'])}, {last['threads']} threads, {last['fds']} fds; "
                  f"settled {statistics.median(settles):.1f} s after answering again (median), "
                  f"at most {settles[-1]:.1f} s ({slowest['kind']})")
        floods = [f for f in soak.faults if f["kind"] == "gateway_flood"]
        if floods:
            worst = max(floods, key=lambda f: f.get("flood_peak_kib", 0))
            print(f"floods: {sum(f['bodies'][0]['kind'] == 'ping_flood' for f in floods)} ping, "
                  f"{sum(f['bodies'][0]['kind'] == 'text_flood' for f in floods)} text; highest "
                  f"anonymous memory during one {fmt_kib(worst.get('flood_peak_kib', 0))} "
                  f"({worst['bodies'][0]['kind']} of {worst['bodies'][0]['duration_ms']} ms)")
        stalls = [f for f in soak.faults if f["kind"] == "stalled_channels"]
        if stalls:
            worst = max(stalls, key=lambda f: f["peak"].get("threads", 0))
            print(f"stalled channels: {len(stalls)} times, {min(f['channels'] for f in stalls)} "
                  f"to {max(f['channels'] for f in stalls)} channels; most threads during one "
                  f"{worst['peak'].get('threads')} ({worst['channels']} channels)")
        print(f"SIGTERM: exit status {status}, close code {last_close}")
        with open(f"{work}/faults.json", "w") as out:
            json.dump(soak.faults, out, indent=1)
    except Exception as error:  # noqa: BLE001 - the run itself failed
        failures.append(f"the soak could not run: {error}")
    finally:
        if poster is not None:
            poster.stopping.set()
        if sampler is not None:
            sampler.stopping.set()
        stop(bot)
        stop(sandbox)
    if failures:
        print(f"FAILED: {len(failures)} problem(s)")
        for failure in failures[:12]:
            print(f"  {failure}")
        if len(failures) > 12:
            print(f"  ... {len(failures) - 12} more")
        print(f"replay with --seed {args.seed}")
        return 1
    print("PASSED")
    return 0


if __name__ == "__main__":
    sys.exit(main())
