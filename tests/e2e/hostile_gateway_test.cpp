// End-to-end tests against a hostile fast gateway: the sandbox floods the bot's connection with
// pings while it reads nothing (so that the bot's pongs back up on its side), or with small
// dispatches the bot has no use for. During a flood the bot's memory stays bounded; after it,
// the memory comes back to the idle level and every ping is answered once; a SIGTERM during a
// flood still ends the bot promptly. The sandbox's side of the floods is checked here too: paced
// by the socket, so its own memory stays small whatever the client does.

#include "e2e_support.hpp"

namespace pingbot::testing {
namespace {

// Under AddressSanitizer freed memory stays in its quarantine and the shadow grows with the
// heap, and ThreadSanitizer keeps its own allocator and shadow: the memory figures mean nothing
// there, so only the behaviour is checked.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool memoryFiguresHold = false;
#else
constexpr bool memoryFiguresHold = true;
#endif

constexpr int64_t floodBoundKib = 64 * 1024;  // the bot's anonymous memory during a flood
constexpr int64_t idleToleranceKib = 1024;    // after it: freed memory the allocator may keep
constexpr auto backToIdleLimit = 10s;
// A bot past this is killed: a reader without bounds grows by hundreds of MiB a second.
constexpr int64_t runawayKib = int64_t{memoryFiguresHold ? 512 : 2048} * 1024;

// A figure in KiB from a /proc file of `pid` ("Anonymous:" of smaps_rollup, "VmRSS:" of
// status); none once the process has gone.
std::optional<int64_t> procKib(pid_t pid, const std::string& file, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(field, 0) == 0) return std::stoll(line.substr(field.size()));
    }
    return std::nullopt;
}

std::optional<int64_t> anonymousKib(pid_t pid) {
    return procKib(pid, "smaps_rollup", "Anonymous:");
}

// The median of a few samples a little apart.
int64_t idleAnonymousKib(pid_t pid) {
    std::vector<int64_t> samples;
    for (int i = 0; i < 5; ++i) {
        samples.push_back(anonymousKib(pid).value_or(0));
        std::this_thread::sleep_for(200ms);
    }
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

std::string floodFault(const std::string& kind, std::chrono::milliseconds duration) {
    return R"({"kind":")" + kind + R"(","duration_ms":)" + std::to_string(duration.count()) + "}";
}

// Has the bot answer a ping in each of these channels, so that its threads, buffers and REST
// connection are what an idle bot keeps; false when an answer does not come.
bool warmUp(Sandbox& sandbox, const std::vector<std::string>& channels) {
    for (const auto& channel : channels) sandbox.say("ping", channel);
    const bool answered = eventually(sandbox, [&] {
        return std::all_of(channels.begin(), channels.end(),
                           [&](const auto& c) { return sandbox.replies(c).size() == 1; });
    });
    watchFor(sandbox, 500ms);
    return answered;
}

// Watches the bot's anonymous memory until `until`: the highest figure. A runaway bot is
// killed (and the test fails) before it takes the machine's memory.
int64_t peakWhile(BotProcess& bot, std::chrono::steady_clock::time_point until,
                  const std::function<void()>& midway = {},
                  std::chrono::steady_clock::time_point midwayAt = {}) {
    int64_t peak = 0;
    bool midwayDone = !midway;
    while (std::chrono::steady_clock::now() < until) {
        auto figure = anonymousKib(bot.pid());
        if (!figure) break;
        peak = std::max(peak, *figure);
        if (peak > runawayKib) {
            ADD_FAILURE() << "the bot took " << peak / 1024 << " MiB during a flood: killed";
            bot.signal(SIGKILL);
            break;
        }
        if (!midwayDone && std::chrono::steady_clock::now() >= midwayAt) {
            midway();
            midwayDone = true;
        }
        std::this_thread::sleep_for(20ms);
    }
    if (!midwayDone) midway();
    return peak;
}

TEST(EndToEnd, FloodsLeaveTheBotsMemoryBoundedAndEveryPingAnsweredOnce) {
    constexpr auto span = 2000ms;
    for (const std::string kind : {"ping_flood", "text_flood"}) {
        SCOPED_TRACE(kind);
        Running run;
        ASSERT_TRUE(run.connected) << run.bot.process().standardError();
        Sandbox& sandbox = run.sandbox;
        BotProcess& bot = run.bot.process();
        const std::string during = "5100000000000000001", after = "5100000000000000002";
        ASSERT_TRUE(warmUp(sandbox, {Sandbox::defaultChannel, "5100000000000000003"}));
        const int64_t idle = idleAnonymousKib(bot.pid());

        const auto started = std::chrono::steady_clock::now();
        sandbox.fault(floodFault(kind, span));
        const int64_t peak = peakWhile(
            bot, started + span + 300ms, [&] { sandbox.say("ping", during); }, started + span / 2);
        ASSERT_TRUE(bot.wait(0ms) == std::nullopt) << "the bot ended during the flood";
        ASSERT_TRUE(eventually(sandbox, [&] {
            Json floods = parseJson(sandbox.get("/recorded/floods"));
            auto list = floods.root.get_array();
            return list.size() == 1 && !list.at(0)["ended_ms"].is_null();
        }));

        sandbox.say("ping", after);
        EXPECT_TRUE(eventually(sandbox, [&] {
            return !sandbox.replies(during).empty() && !sandbox.replies(after).empty();
        })) << bot.standardError();
        int64_t settled = 0;
        const bool backToIdle = waitUntil(
            [&] {
                settled = anonymousKib(bot.pid()).value_or(0);
                return settled <= idle + idleToleranceKib;
            },
            backToIdleLimit);
        watchFor(sandbox);
        EXPECT_EQ(sandbox.replies(during), std::vector<std::string>{"Pong!"});
        EXPECT_EQ(sandbox.replies(after), std::vector<std::string>{"Pong!"});

        std::ostringstream figures;
        figures << "anonymous memory: idle " << idle << " KiB, peak " << peak << " KiB, then "
                << settled << " KiB";
        RecordProperty(kind + "_anonymous_kib", figures.str());
        if (memoryFiguresHold) {
            EXPECT_LE(peak, floodBoundKib) << figures.str();
            EXPECT_TRUE(backToIdle)
                << figures.str() << " after " << backToIdleLimit.count() << " s";
        }
    }
}

TEST(EndToEnd, SigtermDuringAFloodEndsTheBotWithStatus0) {
    for (const char* kind : {"ping_flood", "text_flood"}) {
        SCOPED_TRACE(kind);
        Running run;
        ASSERT_TRUE(run.connected) << run.bot.process().standardError();
        BotProcess& bot = run.bot.process();
        ASSERT_TRUE(warmUp(run.sandbox, {Sandbox::defaultChannel}));

        // Long enough to outlast the bot's stop; it ends with the connection.
        run.sandbox.fault(floodFault(kind, 5000ms));
        peakWhile(bot, std::chrono::steady_clock::now() + 1s);
        bot.signal(SIGTERM);
        std::optional<int> status;
        const auto limit = std::chrono::steady_clock::now() + 4s;
        while (!status && std::chrono::steady_clock::now() < limit) {
            status = bot.wait(0ms);
            if (!status) peakWhile(bot, std::chrono::steady_clock::now() + 100ms);
        }
        EXPECT_EQ(status, 0) << "within 4 s of SIGTERM\n" << bot.standardError();
    }
}

// ---- the sandbox's side -----------------------------------------------------------------------

// A gateway client driven by hand, down to the socket: it reads only when asked.
class RawClient {
  public:
    using Frame = std::pair<int, std::string>;  // opcode, payload

    explicit RawClient(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ADD_FAILURE() << "cannot connect to the sandbox's gateway";
            return;
        }
        sendAll(
            "GET /?v=9&encoding=json HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
            "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
            "Sec-WebSocket-Version: 13\r\n\r\n");
    }
    ~RawClient() { ::close(fd_); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    void send(std::string_view text) {
        sendAll(webSocketFrame(WsOpcode::text, text, true, 0, 0x12345678u));
    }
    void identify() {
        send(R"({"op":2,"d":{"token":"Bot e2e-token","intents":512,"properties":{}}})");
    }

    // Reads, handing each whole frame to `take`, until it returns true; false when the stream
    // ended or `limit` passed first.
    bool readUntil(const std::function<bool(const Frame&)>& take,
                   std::chrono::milliseconds limit = patience) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            while (auto frame = nextFrame()) {
                if (take(*frame)) return true;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left <= 0ms || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            char buffer[65536];
            ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) return false;
            if (at_ > 0) {
                received_.erase(0, at_);
                at_ = 0;
            }
            received_.append(buffer, static_cast<size_t>(n));
        }
    }

  private:
    void sendAll(std::string_view bytes) const {
        while (!bytes.empty()) {
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            bytes.remove_prefix(static_cast<size_t>(n));
        }
    }

    std::optional<Frame> nextFrame() {
        if (!upgraded_) {
            size_t end = received_.find("\r\n\r\n");
            if (end == std::string::npos) return std::nullopt;
            at_ = end + 4;
            upgraded_ = true;
        }
        if (at_ + 2 > received_.size()) return std::nullopt;
        const auto byte = [&](size_t i) { return static_cast<unsigned char>(received_[at_ + i]); };
        uint64_t length = byte(1) & 0x7f;
        size_t header = 2;
        if (length >= 126) {
            const size_t extra = length == 126 ? 2 : 8;
            if (at_ + 2 + extra > received_.size()) return std::nullopt;
            length = 0;
            for (size_t i = 0; i < extra; ++i) length = (length << 8) | byte(2 + i);
            header += extra;
        }
        if (at_ + header + length > received_.size()) return std::nullopt;
        Frame frame{byte(0) & 0x0f, received_.substr(at_ + header, length)};
        at_ += header + length;
        return frame;
    }

    int fd_;
    std::string received_;
    size_t at_ = 0;
    bool upgraded_ = false;
};

bool isDispatch(const RawClient::Frame& frame, const std::string& name) {
    return frame.first == WsOpcode::text && contains(frame.second, R"("t":")" + name + "\"");
}

int64_t sequenceOf(const std::string& payload) {
    Json json = parseJson(payload);
    return numberOf(json.root, "s").value_or(-1);
}

TEST(Sandbox, PingFloodReadsNothingUntilItEndsAndTextFloodLetsEverythingElseThrough) {
    Sandbox sandbox;
    RawClient client(sandbox.port("gateway"));
    client.identify();
    int64_t sequence = 0;
    ASSERT_TRUE(client.readUntil([&](const RawClient::Frame& f) {
        if (!isDispatch(f, "READY")) return false;
        sequence = sequenceOf(f.second);
        return true;
    }));
    auto isAck = [](const RawClient::Frame& f) { return contains(f.second, R"("op":11)"); };

    {
        SCOPED_TRACE("ping flood");
        const auto started = std::chrono::steady_clock::now();
        sandbox.fault(floodFault("ping_flood", 1000ms));
        client.send(R"({"op":1,"d":1})");  // not read until the flood is over
        size_t pings = 0;
        ASSERT_TRUE(client.readUntil([&](const RawClient::Frame& f) {
            if (f.first == WsOpcode::ping) ++pings;
            return isAck(f);
        }));
        EXPECT_GE(std::chrono::steady_clock::now() - started, 900ms);
        EXPECT_GT(pings, 0u);
    }
    {
        SCOPED_TRACE("text flood");
        sandbox.fault(floodFault("text_flood", 1500ms));
        std::optional<int64_t> message, ack;  // typing dispatches before each
        int64_t typing = 0;
        bool numbered = true;
        bool posted = false;
        client.readUntil(
            [&](const RawClient::Frame& f) {
                if (isDispatch(f, "TYPING_START")) {
                    numbered = numbered && sequenceOf(f.second) == ++sequence;
                    if (++typing == 100 && !posted) {
                        posted = true;
                        sandbox.say("ping");
                        client.send(R"({"op":1,"d":2})");
                    }
                } else if (isDispatch(f, "MESSAGE_CREATE")) {
                    numbered = numbered && sequenceOf(f.second) == ++sequence;
                    message = typing;
                } else if (isAck(f)) {
                    ack = typing;
                }
                return false;
            },
            2500ms);
        EXPECT_TRUE(numbered) << "sequence numbers out of step at " << sequence;
        // Both in the flood's midst: more typing followed them.
        ASSERT_TRUE(message && ack);
        EXPECT_LT(*message, typing);
        EXPECT_LT(*ack, typing);
    }

    Json floods = parseJson(sandbox.get("/recorded/floods"));
    std::vector<std::string> kinds;
    for (auto item : floods.root.get_array()) {
        kinds.push_back(textOf(item, "kind"));
        EXPECT_GT(numberOf(item, "frames").value_or(0), 0);
        EXPECT_FALSE(item["ended_ms"].is_null());
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"ping_flood", "text_flood"}));
    for (const auto& sent : sandbox.sent()) EXPECT_NE(sent.name, "TYPING_START");
}

TEST(Sandbox, FloodsToAClientThatReadsNothingStaySmallAndEndWithTheSandbox) {
    Sandbox sandbox;
    RawClient client(sandbox.port("gateway"));
    client.identify();
    ASSERT_TRUE(client.readUntil([](const RawClient::Frame& f) { return isDispatch(f, "READY"); }));
    const pid_t pid = sandbox.process().pid();
    const int64_t before = procKib(pid, "status", "VmRSS:").value_or(0);
    sandbox.fault(floodFault("ping_flood", 60'000ms));
    sandbox.fault(floodFault("text_flood", 60'000ms));
    // The client reads nothing more: the socket's buffers fill, and the floods wait for room.
    int64_t peak = 0;
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(100ms);
        sandbox.drain();
        peak = std::max(peak, procKib(pid, "status", "VmRSS:").value_or(0));
    }
    Json state = parseJson(sandbox.get("/state"));  // not held up by the floods' waits
    EXPECT_EQ(numberOf(state.root, "gateway_floods_running"), 2);
    if (memoryFiguresHold) {
        EXPECT_LE(peak - before, 16 * 1024) << "resident before the floods: " << before << " KiB";
    }
    // The client keeps its connection open: the sandbox waits its grace time, then ends.
    EXPECT_EQ(sandbox.stop(), 0);
}

}  // namespace
}  // namespace pingbot::testing
