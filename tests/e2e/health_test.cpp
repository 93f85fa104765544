// The bot's health as a service manager and a scraper see it: the notifications on a socket the
// test binds as NOTIFY_SOCKET (readiness, status, watchdog, stopping), and the metrics listener's
// /metrics, /healthz and /livez, against the sandbox and its faults.

#include <sys/un.h>

#include <atomic>
#include <mutex>

#include "e2e_support.hpp"

namespace pingbot::testing {
namespace {

// ---- the service manager's side ---------------------------------------------------------------

// An AF_UNIX datagram socket that records every notification, with the time it came.
class NotifySocket {
  public:
    struct Note {
        std::chrono::steady_clock::time_point at;
        std::string text;
    };

    NotifySocket() : path_(directory_.path() + "/notify") {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            ADD_FAILURE() << "cannot bind " << path_ << ": " << std::strerror(errno);
        reader_ = std::thread([this] { read(); });
    }
    ~NotifySocket() {
        stop_.store(true);
        reader_.join();
        ::close(fd_);
    }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    [[nodiscard]] const std::string& path() const { return path_; }

    std::vector<Note> notes() const {
        std::lock_guard guard(lock_);
        return notes_;
    }
    // The values of every "NAME=value" line so far, in order.
    std::vector<std::string> values(const std::string& name) const {
        std::vector<std::string> found;
        for (const Note& note : notes()) {
            for (const std::string& line : linesOf(note.text)) {
                if (line.starts_with(name + "=")) found.push_back(line.substr(name.size() + 1));
            }
        }
        return found;
    }
    // The times of the notes that hold the line `line`.
    std::vector<std::chrono::steady_clock::time_point> timesOf(const std::string& line) const {
        std::vector<std::chrono::steady_clock::time_point> times;
        for (const Note& note : notes()) {
            for (const std::string& each : linesOf(note.text)) {
                if (each == line) times.push_back(note.at);
            }
        }
        return times;
    }

  private:
    void read() {
        while (!stop_.load()) {
            pollfd readable{fd_, POLLIN, 0};
            if (::poll(&readable, 1, 50) <= 0) continue;
            char buffer[4096];
            const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
            if (got <= 0) continue;
            std::lock_guard guard(lock_);
            notes_.push_back(Note{std::chrono::steady_clock::now(),
                                  std::string(buffer, static_cast<size_t>(got))});
        }
    }

    TempDir directory_;
    std::string path_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    mutable std::mutex lock_;
    std::vector<Note> notes_;  // guarded by lock_
    std::thread reader_;
};

// The longest time between two of `times`, and from the last to `until`.
std::chrono::milliseconds longestGap(
    const std::vector<std::chrono::steady_clock::time_point>& times,
    std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point until) {
    std::chrono::steady_clock::duration longest{};
    auto previous = from;
    for (auto time : times) {
        if (time < from || time > until) continue;
        longest = std::max(longest, time - previous);
        previous = time;
    }
    longest = std::max(longest, until - previous);
    return std::chrono::duration_cast<std::chrono::milliseconds>(longest);
}

bool anyContains(const std::vector<std::string>& texts, const std::string& part) {
    return std::any_of(texts.begin(), texts.end(),
                       [&](const std::string& text) { return contains(text, part); });
}

// ---- the scraper's side -----------------------------------------------------------------------

// A port that was free a moment ago.
int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    (void)::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Reads the page with the Prometheus client library's own parser, which refuses what is not the
// text format, and checks each histogram's buckets; prints one line per sample.
constexpr const char* metricsParser = R"(
import sys
from prometheus_client.parser import text_string_to_metric_families
for family in text_string_to_metric_families(open(sys.argv[1]).read()):
    print("TYPE", family.name, family.type)
    buckets = {}
    counts = {}
    for sample in family.samples:
        labels = ",".join("%s=%s" % item for item in sorted(sample.labels.items()))
        print("SAMPLE", sample.name, labels, repr(float(sample.value)))
        if family.type == "histogram":
            key = tuple(sorted((k, v) for k, v in sample.labels.items() if k != "le"))
            if sample.name.endswith("_bucket"):
                buckets.setdefault(key, []).append((float(sample.labels["le"]), sample.value))
            elif sample.name.endswith("_count"):
                counts[key] = sample.value
    for key, series in buckets.items():
        values = [value for _, value in sorted(series)]
        if values != sorted(values) or sorted(series)[-1][0] != float("inf") or values[-1] != counts.get(key):
            sys.exit("histogram %s%s: buckets not cumulative up to +Inf = _count" % (family.name, key))
)";

struct Scrape {
    std::map<std::string, std::string> types;  // family -> type
    std::map<std::string, double> samples;     // "name{a=1,b=2}" -> value

    [[nodiscard]] double at(const std::string& key) const {
        auto found = samples.find(key);
        return found == samples.end() ? -1 : found->second;
    }
};

class Metrics {
  public:
    explicit Metrics(int port) : client_("127.0.0.1", port) {
        client_.set_connection_timeout(5);
        client_.set_read_timeout(10);
    }

    // Status and body of GET `path`; status 0 when nothing answered.
    std::pair<int, std::string> get(const std::string& path) {
        auto answer = client_.Get(path);
        if (!answer) return {0, ""};
        return {answer->status, answer->body};
    }

    // /metrics, parsed; a page that does not parse fails the test.
    Scrape scrape() {
        auto [status, body] = get("/metrics");
        EXPECT_EQ(status, 200);
        const std::string file = directory_.write("metrics.txt", body);
        ProcessResult parsed =
            runToEnd("/usr/bin/python3",
                     ProcessOptions{{"-c", metricsParser, file}, "", minimalEnvironment()});
        EXPECT_EQ(parsed.status, 0) << parsed.standardError << "\n" << body;
        Scrape scrape;
        for (const std::string& line : linesOf(parsed.standardOutput)) {
            std::istringstream words(line);
            std::string kind, name, third, value;
            words >> kind >> name >> third;
            if (kind == "TYPE") {
                scrape.types[name] = third;
            } else if (kind == "SAMPLE") {
                // A sample without labels prints an empty field: its value comes third.
                if (!(words >> value)) {
                    value = third;
                    third.clear();
                }
                scrape.samples[name + "{" + third + "}"] = std::stod(value);
            }
        }
        return scrape;
    }

  private:
    TempDir directory_;
    httplib::Client client_;
};

// ---- readiness, status, stopping --------------------------------------------------------------

TEST(Health, ReadyOnlyAfterReadyStatusOnEachChangeStoppingAtSigterm) {
    NotifySocket notify;
    Sandbox sandbox;
    Bot bot(sandbox, {{"NOTIFY_SOCKET", notify.path()}});
    // The sandbox has sent READY by the time the bot says it is ready.
    bool readyAfterReady = false;
    ASSERT_TRUE(eventually(sandbox, [&] {
        if (notify.timesOf("READY=1").empty()) return false;
        auto sent = sandbox.sent();
        readyAfterReady = std::any_of(sent.begin(), sent.end(),
                                      [](const SeenSent& s) { return s.name == "READY"; });
        return true;
    })) << bot.process().standardError();
    EXPECT_TRUE(readyAfterReady);
    ASSERT_TRUE(bot.waitForBanner());
    // Before READY=1, the status told that the shard was connecting; READY=1 came once.
    auto notes = notify.notes();
    ASSERT_FALSE(notes.empty());
    EXPECT_TRUE(contains(notes.front().text, "STATUS=connecting: shard 0, 0/1 connected"))
        << notes.front().text;
    EXPECT_EQ(notify.timesOf("READY=1").size(), 1u);
    EXPECT_TRUE(notify.timesOf("WATCHDOG=1").empty()) << "no watchdog was asked for";
    ASSERT_TRUE(eventually(sandbox, [&] {
        return anyContains(notify.values("STATUS"), "connected: 1/1 shards, heartbeat ");
    }));

    // A lost connection shows, and so does the recovery.
    sandbox.fault(R"({"kind": "drop"})");
    ASSERT_TRUE(eventually(sandbox, [&] {
        return anyContains(notify.values("STATUS"),
                           "reconnecting: shard 0 (close 1006), 0/1 connected");
    })) << ::testing::PrintToString(notify.values("STATUS"));
    ASSERT_TRUE(eventually(sandbox, [&] {
        auto statuses = notify.values("STATUS");
        return contains(statuses.back(), "connected: 1/1 shards") &&
               contains(statuses.back(), "1 reconnection in 24 h");
    })) << ::testing::PrintToString(notify.values("STATUS"));
    sandbox.say("ping");
    ASSERT_TRUE(eventually(sandbox, [&] { return sandbox.replies().size() == 1; }));

    bot.process().signal(SIGTERM);
    EXPECT_EQ(bot.process().wait(patience), 0);
    ASSERT_TRUE(waitUntil([&] { return !notify.timesOf("STOPPING=1").empty(); }));
    EXPECT_EQ(notify.timesOf("STOPPING=1").size(), 1u);
    // What the bot writes stays as it was.
    EXPECT_EQ(bot.process().standardOutput(), banner);
    EXPECT_EQ(bot.process().standardError(), "");
}

// ---- the watchdog and the zombie shard --------------------------------------------------------

TEST(Health, WatchdogPingsWhileHealthyAndStopsForAShardItsReconnectionDoesNotCure) {
    // The watchdog's time: pings come at least every half of it (every quarter, in fact).
    constexpr auto watchdog = 2s;
    NotifySocket notify;
    const int port = freePort();
    Sandbox sandbox;
    Bot bot(sandbox,
            {{"NOTIFY_SOCKET", notify.path()},
             {"WATCHDOG_USEC", std::to_string(std::chrono::microseconds(watchdog).count())},
             {"PINGBOT_METRICS_ADDRESS", "127.0.0.1:" + std::to_string(port)}});
    ASSERT_TRUE(bot.waitForBanner()) << bot.process().standardError();
    Metrics metrics(port);
    const auto healthyFrom = std::chrono::steady_clock::now();

    // ACKs stop on the live connection only: the gateway's own reconnection cures it, and the
    // pings go on throughout.
    watchFor(sandbox, 2s);
    sandbox.fault(R"({"kind": "stop_heartbeat_acks"})");
    ASSERT_TRUE(eventually(sandbox, [&] { return sandbox.connections().size() >= 2; }));
    watchFor(sandbox, 3s);
    EXPECT_EQ(metrics.get("/livez").first, 200);
    const auto cured = std::chrono::steady_clock::now();
    EXPECT_LT(longestGap(notify.timesOf("WATCHDOG=1"), healthyFrom, cured), watchdog);
    EXPECT_GE(notify.timesOf("WATCHDOG=1").size(), 2u);

    // Now no connection gets ACKs: past the seventh missed heartbeat the shard is stuck, the
    // pings stop, and /livez says why.
    sandbox.fault(R"({"kind": "stop_heartbeat_acks", "new_connections": true})");
    ASSERT_TRUE(eventually(sandbox, [&] { return metrics.get("/livez").first == 503; }));
    auto [status, reason] = metrics.get("/livez");
    EXPECT_EQ(reason, "shard 0: 7 heartbeats unacknowledged in a row, through its reconnections\n");
    EXPECT_EQ(metrics.get("/healthz").first, 503);
    ASSERT_TRUE(eventually(
        sandbox, [&] { return contains(notify.values("STATUS").back(), "stuck: shard 0 ("); }));
    const size_t pingsWhenStuck = notify.timesOf("WATCHDOG=1").size();
    watchFor(sandbox, watchdog);
    EXPECT_LE(notify.timesOf("WATCHDOG=1").size(), pingsWhenStuck + 1)
        << "at most one ping already under way when the rule tripped";

    // ACKs again: the shard recovers and the pings come back.
    sandbox.fault(R"({"kind": "heartbeat_acks"})");
    ASSERT_TRUE(eventually(
        sandbox, [&] { return notify.timesOf("WATCHDOG=1").size() > pingsWhenStuck + 2; }));
    ASSERT_TRUE(eventually(sandbox, [&] { return metrics.get("/livez").first == 200; }));
    bot.process().signal(SIGTERM);
    EXPECT_EQ(bot.process().wait(patience), 0);
}

// ---- /healthz and /livez through an outage ----------------------------------------------------

TEST(Health, HealthzFailsDuringAnOutageWhileLivezStaysUp) {
    const int port = freePort();
    Sandbox sandbox;
    Bot bot(sandbox, {{"PINGBOT_METRICS_ADDRESS", "127.0.0.1:" + std::to_string(port)}});
    ASSERT_TRUE(bot.waitForBanner()) << bot.process().standardError();
    Metrics metrics(port);
    ASSERT_TRUE(eventually(sandbox, [&] { return metrics.get("/healthz").first == 200; }));
    EXPECT_EQ(metrics.get("/healthz").second, "ok\n");
    EXPECT_EQ(metrics.get("/livez").first, 200);

    // The session ends and the service refuses new ones for a while: the bot waits out its
    // back-off between refused attempts.
    sandbox.fault(R"({"kind": "close_on_identify", "code": 4000, "reason": "later", "count": 2})");
    sandbox.fault(R"({"kind": "invalid_session", "resumable": false})");
    std::vector<std::string> reasons;
    bool livezFailed = false;
    ASSERT_TRUE(eventually(sandbox, [&] {
        auto [status, body] = metrics.get("/healthz");
        if (status == 503) reasons.push_back(body);
        livezFailed = livezFailed || metrics.get("/livez").first != 200;
        return status == 503 && sandbox.identifies().size() >= 3;
    }));
    ASSERT_TRUE(eventually(sandbox, [&] {
        auto [status, body] = metrics.get("/healthz");
        if (status == 503) reasons.push_back(body);
        livezFailed = livezFailed || metrics.get("/livez").first != 200;
        return status == 200;
    }));
    EXPECT_FALSE(livezFailed) << "an outage is no reason to restart the bot";
    ASSERT_FALSE(reasons.empty());
    for (const std::string& reason : reasons) {
        EXPECT_TRUE(reason.starts_with("shard 0: ") && reason.ends_with("\n") &&
                    std::count(reason.begin(), reason.end(), '\n') == 1)
            << reason;
    }
    EXPECT_TRUE(anyContains(reasons, "(close 4000)")) << ::testing::PrintToString(reasons);
    sandbox.say("ping");
    ASSERT_TRUE(eventually(sandbox, [&] { return sandbox.replies().size() == 1; }));
    bot.process().signal(SIGTERM);
    EXPECT_EQ(bot.process().wait(patience), 0);
}

// ---- the metrics page -------------------------------------------------------------------------

TEST(Health, MetricsParseAndTheirCountersFollowPingsAnd429s) {
    const int port = freePort();
    // Without the slash commands' registration, whose requests would come at a moment of their
    // own: every REST request counted below is one the test makes happen.
    Running run({}, {{"PINGBOT_METRICS_ADDRESS", "127.0.0.1:" + std::to_string(port)},
                     {"PINGBOT_COMMANDS", "off"}});
    ASSERT_TRUE(run.connected) << run.bot.process().standardError();
    Sandbox& sandbox = run.sandbox;
    Metrics metrics(port);
    ASSERT_TRUE(eventually(sandbox, [&] {
        return metrics.scrape().at("pingbot_gateway_heartbeat_latency_seconds_count{shard=0}") >= 1;
    }));
    const Scrape before = metrics.scrape();
    EXPECT_EQ(before.types.at("pingbot_shard_up"), "gauge");
    EXPECT_EQ(before.types.at("pingbot_gateway_heartbeat_latency_seconds"), "histogram");
    EXPECT_EQ(before.types.at("pingbot_reply_latency_seconds"), "histogram");
    EXPECT_EQ(before.types.at("pingbot_replies"), "counter");
    EXPECT_EQ(before.at("pingbot_shard_up{shard=0}"), 1);
    EXPECT_EQ(before.at("pingbot_gateway_connections_total{shard=0}"), 1);
    EXPECT_EQ(before.at("pingbot_gateway_identifies_total{shard=0}"), 1);
    EXPECT_EQ(before.at("pingbot_gateway_resumes_total{shard=0}"), 0);
    EXPECT_EQ(before.at("pingbot_rest_requests_total{status=200}"), 1) << "GET gateway";
    EXPECT_EQ(before.at("pingbot_rest_invalid_requests{}"), 0);
    EXPECT_EQ(before.samples.count("pingbot_session_starts_remaining{}"), 0u)
        << "not known until a lookup reads it";
    EXPECT_GT(before.at("process_cpu_seconds_total{}"), 0);
    EXPECT_GT(before.at("process_resident_memory_bytes{}"), 0);

    for (int i = 0; i < 3; ++i) sandbox.say(i == 1 ? "pong" : "ping");
    sandbox.say("chatter");
    ASSERT_TRUE(eventually(sandbox, [&] { return sandbox.replies().size() == 3; }));
    ASSERT_TRUE(eventually(
        sandbox, [&] { return metrics.scrape().at("pingbot_replies_total{result=sent}") == 3; }));
    Scrape after = metrics.scrape();
    // The bot's own three replies come back as messages too.
    EXPECT_EQ(after.at("pingbot_messages_received_total{shard=0}"), 7);
    EXPECT_EQ(after.at("pingbot_reply_latency_seconds_count{}"), 3);
    EXPECT_GT(after.at("pingbot_reply_latency_seconds_sum{}"), 0);
    EXPECT_EQ(after.at("pingbot_rest_requests_total{status=200}"), 4);
    EXPECT_EQ(after.at("pingbot_replies_total{result=failed}"), 0);
    EXPECT_EQ(after.at("pingbot_replies_total{result=dropped}"), 0);

    // A 429 is waited out, then the reply goes.
    sandbox.fault(R"({"kind": "rest_status", "status": 429, "retry_after": 0.2, "count": 1})");
    sandbox.say("ping");
    ASSERT_TRUE(eventually(
        sandbox, [&] { return metrics.scrape().at("pingbot_replies_total{result=sent}") == 4; }));
    after = metrics.scrape();
    EXPECT_EQ(after.at("pingbot_rest_requests_total{status=429}"), 1);
    EXPECT_EQ(after.at("pingbot_rest_rate_limited_total{scope=user}"), 1);
    EXPECT_EQ(after.at("pingbot_rest_rate_limited_total{scope=global}"), 0);
    EXPECT_EQ(after.at("pingbot_rest_invalid_requests{}"), 1);
    EXPECT_EQ(after.at("pingbot_rest_requests_total{status=200}"), 5);

    // A refused reply counts as failed, and a close by the service under its code.
    sandbox.fault(R"({"kind": "rest_status", "status": 403, "count": 1})");
    sandbox.say("ping");
    ASSERT_TRUE(eventually(
        sandbox, [&] { return metrics.scrape().at("pingbot_replies_total{result=failed}") == 1; }));
    sandbox.fault(R"({"kind": "close", "code": 4000, "reason": "test"})");
    ASSERT_TRUE(eventually(sandbox, [&] {
        Scrape now = metrics.scrape();
        return now.at("pingbot_gateway_closes_total{code=4000,shard=0}") == 1 &&
               now.at("pingbot_gateway_resumes_total{shard=0}") == 1 &&
               now.at("pingbot_shard_up{shard=0}") == 1;
    }));
    EXPECT_EQ(metrics.scrape().at("pingbot_rest_invalid_requests{}"), 2);
    run.bot.process().signal(SIGTERM);
    EXPECT_EQ(run.bot.process().wait(patience), 0);
}

// ---- the setting ------------------------------------------------------------------------------

TEST(Health, BadMetricsAddressOrPortInUseEndsTheStartWithStatus78) {
    // Holds a listening port, as another program would.
    const int busyFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(busyFd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(busyFd, 1), 0);
    ASSERT_EQ(::getsockname(busyFd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string busy = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));

    struct Case {
        std::string value;
        std::string line;  // what follows "Error in settings, "
    };
    const std::vector<Case> cases = {
        {"9464",
         "PINGBOT_METRICS_ADDRESS is \"9464\", not HOST:PORT (for instance 127.0.0.1:9464)"},
        {"127.0.0.1:0",
         "PINGBOT_METRICS_ADDRESS is \"127.0.0.1:0\", the port is not a number from 1 to 65535"},
        {"metrics.example:9464",
         "PINGBOT_METRICS_ADDRESS is \"metrics.example:9464\", the host is not an IPv4 address, "
         "an IPv6 address in brackets, or localhost"},
        {"e2e-token:1", "PINGBOT_METRICS_ADDRESS is \"<token>:1\", the host is not"},
        {busy, "PINGBOT_METRICS_ADDRESS is \"" + busy + "\", cannot listen on " + busy + ": "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        Bot bot("http://127.0.0.1:9/", {{"PINGBOT_METRICS_ADDRESS", c.value}});
        EXPECT_EQ(bot.process().wait(patience), 78);
        const std::string errors = bot.process().standardError();
        auto lines = linesOf(errors);
        ASSERT_EQ(lines.size(), 1u) << errors;
        const size_t start = lines[0].find("Error in settings, ");
        ASSERT_NE(start, std::string::npos) << errors;
        EXPECT_EQ(lines[0].substr(start + 19, c.line.size()), c.line) << errors;
        EXPECT_EQ(bot.process().standardOutput(), "");
    }
    ::close(busyFd);
}

}  // namespace
}  // namespace pingbot::testing
