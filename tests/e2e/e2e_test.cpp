// End-to-end tests: the real pingbot binary against pingbot-sandbox, each in a temporary
// directory with a controlled environment, both ended by the test. The sandbox sends short
// heartbeat intervals so that reconnections take seconds; every wait has a generous limit, since
// the machine may be loaded.

#include "e2e_support.hpp"

namespace pingbot::testing {
namespace {

// ---- the bot's answers ------------------------------------------------------------------------

TEST(EndToEnd, AnswersExactlyPingAndPongAndNothingElse) {
    // `replies` is everything the bot user has in the channel afterwards, not just its answers. A
    // text said as the bot is therefore in the list itself: {"ping", true, {"ping"}} means its own
    // ping stands there alone, and a "Pong!" after it would make two entries and fail the
    // comparison.
    struct Case {
        std::string said;
        bool byTheBot;
        std::vector<std::string> replies;
    };
    const std::vector<Case> cases = {
        {"ping", false, {"Pong!"}}, {"pong", false, {"Ping!"}}, {"Ping", false, {}},
        {"ping ", false, {}},       {" ping", false, {}},       {"PONG", false, {}},
        {"ping pong", false, {}},   {"ping\n", false, {}},      {"ping", true, {"ping"}},
        {"pong", true, {"pong"}},
    };
    Running run;
    ASSERT_TRUE(run.connected) << run.bot.process().standardError();
    // A channel for each case lets a reply be traced to the text that caused it: case 3 speaks in
    // 3000000000000000003. In a shared channel an answer to "Ping" could not be told from one to
    // "ping".
    auto channelOf = [](size_t i) { return std::to_string(3'000'000'000'000'000'000ULL + i); };
    for (size_t i = 0; i < cases.size(); ++i)
        run.sandbox.say(cases[i].said, channelOf(i), cases[i].byTheBot);

    // Only the first two cases have an answer to wait for; the others expect nothing new, which no
    // condition can announce. The test uses >= 1 rather than == 1 so that a doubled answer ends
    // this wait and is reported by the exact comparison below, with its texts, instead of as a
    // timeout.
    ASSERT_TRUE(eventually(run.sandbox, [&] {
        return countOf(run.sandbox.replies(channelOf(0)), "Pong!") >= 1 &&
               countOf(run.sandbox.replies(channelOf(1)), "Ping!") >= 1;
    }));
    // The wrong answers get their chance here: the other cases were said before this pause began,
    // so a reply to one of them has at least `settle` to arrive before the lists are compared.
    watchFor(run.sandbox);
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE("said \"" + cases[i].said + "\"" + (cases[i].byTheBot ? " by the bot" : ""));
        EXPECT_EQ(run.sandbox.replies(channelOf(i)),
                  cases[i].replies);  // the bot's own text included
    }
}

TEST(EndToEnd, WarnsOnceWhenMessagesArriveWithoutTheirContent) {
    // As for a bot whose application lacks the Message Content intent.
    SandboxSetup setup;
    // The sandbox is then started with --no-message-content, so the pings below reach the bot as
    // messages whose text is empty.
    setup.messageContent = false;
    Running run(setup);
    ASSERT_TRUE(run.connected) << run.bot.process().standardError();
    for (int i = 0; i < 3; ++i) run.sandbox.say("ping");
    // The third argument makes the wait search standard error instead of standard output.
    // BotProcess passes this search on unfiltered, whereas its standardError() drops the entries
    // of levels 1 to 3.
    ASSERT_TRUE(run.bot.process().waitForOutput("Message Content intent", patience, true))
        << run.bot.process().standardError();
    // A fourth message after the warning has appeared: if the bot warned for each message, or
    // again later, the line count below would be more than one.
    run.sandbox.say("pong");
    watchFor(run.sandbox);

    const std::string errors = run.bot.process().standardError();
    // The count of one line holds in the suite's second run too, because standardError() has
    // already removed the diagnostics above error level. It also requires that the warning is a
    // single line, as a message continued on a second one would count as two.
    auto lines = linesOf(errors);
    ASSERT_EQ(lines.size(), 1u) << errors;
    EXPECT_TRUE(contains(lines[0], "[PB0]")) << "not an error line: " << errors;
    EXPECT_TRUE(run.sandbox.replies().empty());  // nothing to answer in an empty message
    EXPECT_EQ(run.bot.process().standardOutput(), banner);
}

// PINGBOT_LOG_LEVEL lets the chat connection's diagnostics through up to its level; a clean run
// has no errors or warnings to show, so the default writes nothing.
TEST(EndToEnd, LogLevelLetsTheDiagnosticsThroughUpToIt) {
    // The two flags say whether entries tagged [PB2] and [PB3] must appear. Levels 0 and 1 expect
    // the same as the empty one, since a clean run writes no [PB0] or [PB1] entry at any level.
    struct Case {
        const char* level;
        bool informational;
        bool debug;
    };
    for (const Case& c : {Case{"", false, false}, Case{"0", false, false}, Case{"1", false, false},
                          Case{"2", true, false}, Case{"3", true, true}}) {
        SCOPED_TRACE("PINGBOT_LOG_LEVEL=" + std::string(c.level));
        // Bot adds the suite's level with try_emplace, which leaves an existing key alone. The key
        // is present even when its value is "", so each case runs at its own level in the suite's
        // second run as well.
        Running run({}, {{"PINGBOT_LOG_LEVEL", c.level}});
        ASSERT_TRUE(run.connected) << run.bot.process().everyErrorLine();
        run.sandbox.say("ping");
        ASSERT_TRUE(eventually(run.sandbox, [&] { return run.sandbox.replies().size() == 1; }));
        // The bot is ended before its errors are read, so the text examined covers the whole run,
        // the shutdown included, and nothing can be added between the checks.
        run.bot.process().signal(SIGTERM);
        EXPECT_EQ(run.bot.process().wait(patience), 0);
        // everyErrorLine() is needed here: standardError() would strip the very [PB2] and [PB3]
        // entries that the checks below look for.
        const std::string errors = run.bot.process().everyErrorLine();
        EXPECT_FALSE(contains(errors, "[PB0]") || contains(errors, "[PB1]")) << errors;
        EXPECT_EQ(contains(errors, "[PB2]"), c.informational) << errors;
        EXPECT_EQ(contains(errors, "[PB3]"), c.debug) << errors;
        EXPECT_EQ(run.bot.process().standardOutput(), banner);
    }
}

// ---- start and stop ---------------------------------------------------------------------------

// "pingbot | tee log" after tee has ended: writing the banner fails, and the bot goes on.
TEST(EndToEnd, OutputNobodyReadsDoesNotEndTheBot) {
    Sandbox sandbox;
    // The last argument is `readersGone`; the token before it has to be spelled out to reach it.
    // With no reader there is no banner to wait for, so this test follows the bot through the
    // sandbox's records alone.
    Bot bot(sandbox.rest(), {}, token, true);
    ASSERT_TRUE(eventually(sandbox, [&] { return sandbox.identifies().size() == 1; }));
    watchFor(sandbox);  // the banner's write has failed by now
    sandbox.say("ping");
    ASSERT_TRUE(eventually(sandbox, [&] { return sandbox.replies().size() == 1; }));
    bot.process().signal(SIGTERM);
    EXPECT_EQ(bot.process().wait(patience), 0);
    // The bot's exit and the sandbox's record of it are not simultaneous: `ended` turns true once
    // the record has an end time. Reading the close code without this wait could find the record
    // still open.
    ASSERT_TRUE(eventually(sandbox, [&] {
        auto seen = sandbox.connections();
        return !seen.empty() && seen.back().ended;
    }));
    EXPECT_EQ(sandbox.connections().back().clientCloseCode, 1000);
}

// glibc reserves each malloc arena beside the main one as a 64 MiB aligned region, and maps the
// part of it not yet in use without access: how many such regions the process has.
size_t mallocArenasBesideMain(pid_t pid) {
    // 64 << 20 is 67108864, or 0x4000000 in the hexadecimal of the maps file. It serves both as
    // the alignment of a region's end and as the upper limit of its unused part.
    constexpr uint64_t heapSize = uint64_t{64} << 20;
    // The process must still be running: with no maps file to open, the loop has no lines and the
    // result is 0, the same as for a process without further arenas.
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    size_t count = 0;
    for (std::string line; std::getline(maps, line);) {
        std::istringstream fields(line);
        std::string range, permissions, offset, device, inode, path;
        // An anonymous mapping has nothing after its inode, so the last extraction fails and
        // `path` stays empty. That emptiness is part of the test on the next line, so the strings
        // must be fresh for each line of the file.
        fields >> range >> permissions >> offset >> device >> inode >> path;
        if (permissions != "---p" || inode != "0" || !path.empty()) continue;
        const size_t dash = range.find('-');
        const uint64_t start = std::stoull(range.substr(0, dash), nullptr, 16);
        const uint64_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
        // The range 7f0000021000-7f0004000000 counts: its end is a multiple of 0x4000000, and its
        // 0x3fdf000 bytes lie between 1 MiB and 64 MiB. The lower limit leaves out small
        // inaccessible mappings such as a thread's guard page; the upper one leaves out larger
        // reservations, which are not the remainder of an arena in use.
        if (end % heapSize == 0 && end - start >= (uint64_t{1} << 20) && end - start < heapSize)
            ++count;
    }
    return count;
}

TEST(EndToEnd, HandlersAtOnceShareTwoMallocArenas) {
    // Each arena keeps what was freed in it: with one per thread, as glibc allows up to eight
    // per core, the bot's memory would creep up with every burst and reconnection.
    Running run;
    ASSERT_TRUE(run.connected) << run.bot.process().standardError();
    Sandbox& sandbox = run.sandbox;
    // This number is repeated as "count":24 in the fault below and the two must change together.
    // Were the count smaller, the replies beyond it would be answered without delay, and their
    // handlers could end before the others had started.
    constexpr int channels = 24;
    // Slow answers keep every handler's thread alive until all of them have started.
    sandbox.fault(R"({"kind":"rest_delay","delay_ms":1500,"count":24})");
    auto channelOf = [](int i) { return std::to_string(4'200'000'000'000'000'000ULL + i); };
    for (int i = 0; i < channels; ++i) sandbox.say("ping", channelOf(i));
    // One reply in each channel means that all 24 handlers have run. The arenas are counted only
    // after that, since an arena stays reserved once a thread has caused it to be made.
    ASSERT_TRUE(eventually(sandbox, [&] {
        for (int i = 0; i < channels; ++i) {
            if (sandbox.replies(channelOf(i)).empty()) return false;
        }
        return true;
    }));
    // At most one beside the main arena, hence two in all. The bot has not been signalled yet, so
    // its maps file is still there to read.
    EXPECT_LE(mallocArenasBesideMain(run.bot.process().pid()), 1u);
}

TEST(EndToEnd, SignalsCloseWith1000AndEndWithStatus0) {
    // `times` is how often the signal is sent. The checks are the same for every case, so a second
    // SIGINT while the bot is closing must not shorten the pause, add another close frame or
    // change the exit status.
    struct Case {
        const char* name;
        int signal;
        int times;
    };
    for (const Case& c : {Case{"SIGTERM", SIGTERM, 1}, Case{"SIGINT", SIGINT, 1},
                          Case{"SIGINT twice", SIGINT, 2}}) {
        SCOPED_TRACE(c.name);
        Running run;
        ASSERT_TRUE(run.connected) << run.bot.process().standardError();
        // The banner follows the connection: the sandbox has answered Identify by then.
        auto frames = run.sandbox.frames();
        EXPECT_TRUE(std::any_of(frames.begin(), frames.end(),
                                [](const SeenFrame& f) { return f.op == 2; }));

        run.sandbox.say("ping");
        ASSERT_TRUE(eventually(run.sandbox, [&] { return run.sandbox.replies().size() == 1; }));
        for (int i = 0; i < c.times; ++i) run.bot.process().signal(c.signal);
        // The clock starts after the signals are sent, so the measured time can only be shorter
        // than the bot's own. An exit within 900 ms would mean that the bot left without pausing
        // after its close frame.
        auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(run.bot.process().wait(patience), 0);
        EXPECT_GE(std::chrono::steady_clock::now() - started,
                  900ms);  // the pause after the close frame

        ASSERT_TRUE(eventually(run.sandbox, [&] {
            auto seen = run.sandbox.connections();
            return !seen.empty() && seen.back().ended;
        }));
        auto connections = run.sandbox.connections();
        // An assertion that stops the test, because the next line indexes the list. It also shows
        // that the bot did not open another connection while it was shutting down.
        ASSERT_EQ(connections.size(), 1u);
        EXPECT_EQ(connections[0].clientCloseCode, 1000);
        frames = run.sandbox.frames();
        EXPECT_EQ(std::count_if(frames.begin(), frames.end(),
                                [](const SeenFrame& f) { return f.kind == "close"; }),
                  1);
        // The banner once and nothing else; nothing on standard error in a clean run.
        EXPECT_EQ(run.bot.process().standardOutput(), banner);
        EXPECT_EQ(run.bot.process().standardError(), "");
    }
}

// A port where nothing listens: bound to 127.0.0.1 but never listening, for as long as it lives.
class DeadPort {
  public:
    // The address has port 0, which makes bind() choose a free port; getsockname() then reads back
    // which one. The descriptor stays open for the object's lifetime so that the port is not
    // handed to someone else, and since listen() is not called, connecting to it is refused. If a
    // call fails, `port_` remains 0, which the test asserts against.
    DeadPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            port_ = ntohs(address.sin_port);
        }
    }
    ~DeadPort() { ::close(fd_); }
    // A copy would close the same descriptor a second time and give up the port while the other
    // object still counted on it.
    DeadPort(const DeadPort&) = delete;
    DeadPort& operator=(const DeadPort&) = delete;
    [[nodiscard]] int port() const { return port_; }

  private:
    int fd_;
    int port_ = 0;
};

TEST(EndToEnd, AFailedFirstConnectionPrintsTheReasonAndEndsWithStatus1) {
    // `dead` is declared before its users so that it outlives them: the port has to stay
    // unanswered until the last bot has tried it.
    DeadPort dead;
    ASSERT_NE(dead.port(), 0);
    const std::string deadAddress = "127.0.0.1:" + std::to_string(dead.port());
    // A lookup that hands out a gateway nobody can dial.
    FakeRestServer lookup;
    lookup.setDefault([&](const RecordedRequest&) {
        return Answer{.status = 200, .body = R"({"url": "ws://)" + deadAddress + R"("})"};
    });
    struct Case {
        const char* name;
        std::string origin;
    };
    for (const Case& c : {Case{"nothing at DISCORD_ORIGIN", "http://" + deadAddress + "/"},
                          Case{"a gateway that cannot be dialled", lookup.origin()}}) {
        SCOPED_TRACE(c.name);
        Bot bot(c.origin, {});
        EXPECT_EQ(bot.process().wait(patience), 1);
        const std::string out = bot.process().standardOutput();
        // rfind with position 0 can match only at the very start, so a result of 0 means "begins
        // with". The rest of the line is left open, since the reason differs between the two
        // cases. A single line in all also shows that the banner was not printed.
        EXPECT_EQ(out.rfind("Error opening connection, ", 0), 0u) << out;
        EXPECT_EQ(linesOf(out).size(), 1u) << out;
    }
    // Proves that the second bot did reach the lookup. Without this, a bot that failed before
    // asking for the gateway would pass the case just as well.
    EXPECT_GE(lookup.requests().size(), 1u);
}

TEST(EndToEnd, RejectedTokenEndsWithTheServiceAnswerARemedyAndStatus78) {
    Sandbox sandbox;
    Bot bot(sandbox, {}, "not-the-token");
    // Status 78 sets this ending apart from the 1 of a connection that could not be opened in the
    // test above: here the service was reached and refused the token.
    EXPECT_EQ(bot.process().wait(patience), 78);
    EXPECT_EQ(bot.process().standardOutput(),
              "Error opening connection, HTTP 401 Unauthorized, {\"message\": \"401: "
              "Unauthorized\", \"code\": 0}\n");
    const std::string errors = bot.process().standardError();
    auto lines = linesOf(errors);
    ASSERT_EQ(lines.size(), 1u) << errors;
    // No close frame came: the line names the answer, with the remedy for a wrong token.
    EXPECT_TRUE(contains(lines[0], "the gateway lookup was answered HTTP 401 Unauthorized"))
        << errors;
    EXPECT_TRUE(contains(lines[0], "TOKEN")) << errors;
    EXPECT_FALSE(contains(lines[0], "close code")) << errors;
    // The lookup over REST is where the token was refused, so the bot must not have gone on to
    // open a gateway connection.
    EXPECT_TRUE(sandbox.connections().empty());
}

// The close codes after which the service will not take the bot back, with its reasons.
struct FinalClose {
    // `code` is sent in the close frame and looked for in the bot's line of standard error.
    // `reason` goes into a JSON string as it stands and is compared with the bot's output, so a
    // new entry must not contain quotes or backslashes.
    int code;
    std::string reason;
};
const std::vector<FinalClose> finalCloses = {
    {4004, "Authentication failed."}, {4010, "Invalid shard."},     {4011, "Sharding required."},
    {4012, "Invalid API version."},   {4013, "Invalid intent(s)."}, {4014, "Disallowed intent(s)."},
};

TEST(EndToEnd, CloseCodesThatCannotBeRetriedEndTheBotWithStatus78) {
    for (const FinalClose& c : finalCloses) {
        for (bool afterReady : {false, true}) {
            const std::string code = std::to_string(c.code);
            SCOPED_TRACE(code + (afterReady ? " after READY" : " at the first Identify"));
            Sandbox sandbox;
            // The tail of a fault, closing brace included; each use supplies the opening brace and
            // the kind. For 4004 it is "code":4004,"reason":"Authentication failed."} and is
            // appended to {"kind":"close_on_identify", or to {"kind":"close",.
            const std::string frame = R"("code":)" + code + R"(,"reason":")" + c.reason + R"("})";
            // Set before the bot is started, or its first Identify could pass untouched. The other
            // variant has to wait for the banner, as its close is meant for a connection that is
            // already in use.
            if (!afterReady) sandbox.fault(R"({"kind":"close_on_identify",)" + frame);
            Bot bot(sandbox);
            if (afterReady) {
                ASSERT_TRUE(bot.waitForBanner()) << bot.process().standardError();
                sandbox.fault(R"({"kind":"close",)" + frame);
            }
            EXPECT_EQ(bot.process().wait(patience), 78);
            const std::string out = bot.process().standardOutput();
            // After READY the banner is already out and only has to come first. Before READY the
            // connection was never opened, so the error takes the banner's place and the output is
            // compared whole.
            if (afterReady) {
                EXPECT_EQ(out.rfind(banner, 0), 0u) << out;
            } else {
                EXPECT_EQ(out, "Error opening connection, websocket: close " + code + ": " +
                                   c.reason + "\n");
            }
            const std::string errors = bot.process().standardError();
            auto lines = linesOf(errors);
            ASSERT_EQ(lines.size(), 1u) << errors;
            EXPECT_TRUE(contains(lines[0], code)) << errors;
            // The bot has exited by now, so the count is final: a second connection would mean
            // that it had tried again after a code that forbids it.
            EXPECT_EQ(sandbox.connections().size(), 1u) << "tried again";
        }
    }
}

// ---- keeping the connection ---------------------------------------------------------------------

TEST(EndToEnd, ResumesAfterALostConnectionAndAnswersEveryPingOnce) {
    // The connection ends without a close frame; after a half-close the sandbox still reads.
    for (const char* fault : {R"({"kind":"drop"})", R"({"kind":"half_close"})"}) {
        SCOPED_TRACE(fault);
        Running run;
        ASSERT_TRUE(run.connected) << run.bot.process().standardError();
        Sandbox& sandbox = run.sandbox;
        sandbox.say("ping");
        ASSERT_TRUE(eventually(sandbox, [&] { return sandbox.replies().size() == 1; }));

        // One ping just before the loss, two while the bot is away, one after it is back.
        sandbox.say("ping");
        // The fault goes in right after a ping, so the bot may or may not have seen that ping when
        // the connection ends. In either case it must be answered once: a replay after the Resume
        // must not lead to a second reply, nor the loss to none.
        sandbox.fault(fault);
        sandbox.say("ping");
        sandbox.say("ping");
        // Op 6 is the Resume, and the sandbox numbers connections from 1, so this waits for the
        // Resume on the second connection. The last ping is said after it, to show that new
        // messages flow again and not only the missed ones.
        ASSERT_TRUE(eventually(sandbox, [&] {
            auto frames = sandbox.frames();
            return std::any_of(frames.begin(), frames.end(),
                               [](const SeenFrame& f) { return f.connection == 2 && f.op == 6; });
        }));
        sandbox.say("ping");
        ASSERT_TRUE(eventually(sandbox, [&] { return sandbox.replies().size() >= 5; }));
        watchFor(sandbox);
        // Five is one ping before the fault, one just ahead of it, two while the bot was away and
        // one after its return. Comparing the list whole catches a lost reply as well as a doubled
        // one.
        EXPECT_EQ(sandbox.replies(), std::vector<std::string>(5, "Pong!"));

        auto connections = sandbox.connections();
        ASSERT_EQ(connections.size(), 2u);
        // No close handshake: nothing more is written on a stream the peer has ended.
        EXPECT_EQ(connections[0].clientCloseCode, std::nullopt);
        // The same session id on both connections shows that the sandbox accepted the Resume and
        // did not start a new session.
        EXPECT_EQ(connections[1].sessionId, connections[0].sessionId);
        for (const auto& frame : sandbox.frames()) {
            if (frame.connection != 2) continue;
            // Frames of the first connection are skipped because the original Identify belongs
            // there. On the second one an op 2 would mean a fresh session, in which the messages
            // said meanwhile would not be replayed.
            EXPECT_NE(frame.op, 2) << "identified anew instead of resuming";
            if (frame.op == 6) {
                EXPECT_NE(frame.payload.find(connections[0].sessionId), std::string::npos)
                    << frame.payload;
            }
        }
        // A reconnection at the first attempt leaves no trace in the bot's output.
        EXPECT_EQ(run.bot.process().standardOutput(), banner);
        EXPECT_EQ(run.bot.process().standardError(), "");
    }
}

TEST(EndToEnd, ReconnectsResumesOrIdentifiesAsTheGatewayAsks) {
    struct Case {
        // `botCloseCode` is what the bot itself must have sent on the first connection, and
        // `noSoonerThan` the least time before its Resume. Neither is used by the case that stays
        // on its connection.
        const char* fault;
        bool newConnection;                   // else Identify again on the same one
        std::optional<int64_t> botCloseCode;  // on the first connection
        std::chrono::milliseconds noSoonerThan;
    };
    const std::vector<Case> cases = {
        {R"({"kind":"reconnect"})", true, 1012, 0ms},
        // Five intervals of 500 ms without an ACK, less the one that had just begun.
        {R"({"kind":"stop_heartbeat_acks"})", true, 1012, 2000ms},
        // The bot answers the close frame, as a client going away to come back.
        {R"({"kind":"close","code":4000,"reason":"Unknown error."})", true, 1012, 0ms},
        {R"({"kind":"invalid_session"})", false, std::nullopt, 0ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        Running run;
        ASSERT_TRUE(run.connected) << run.bot.process().standardError();
        Sandbox& sandbox = run.sandbox;
        // Taken before the fault is posted, so the span measured includes the whole of the bot's
        // wait. Waiting and polling can only lengthen it, which is harmless to a lower limit.
        auto before = std::chrono::steady_clock::now();
        sandbox.fault(c.fault);
        if (c.newConnection) {
            ASSERT_TRUE(eventually(sandbox, [&] {
                auto frames = sandbox.frames();
                return std::any_of(frames.begin(), frames.end(), [](const SeenFrame& f) {
                    return f.connection == 2 && f.op == 6;
                });
            }));
            EXPECT_GE(std::chrono::steady_clock::now() - before, c.noSoonerThan);
            EXPECT_EQ(sandbox.connections()[0].clientCloseCode, c.botCloseCode);
        } else {
            ASSERT_TRUE(eventually(sandbox, [&] { return sandbox.identifies().size() == 2; }));
            auto identifies = sandbox.identifies();
            EXPECT_EQ(identifies[1].connection, 1);
            // Between the Invalid Session and the new READY there is no sequence to confirm.
            double invalidatedMs = 0;
            // Keeps the time of the last op 9, the Invalid Session, on the sandbox's own clock,
            // the one that also stamps the frames below. It stays 0 when none was sent, and the
            // assertion then stops the test, as every frame would otherwise fall inside the
            // window.
            for (const auto& sent : sandbox.sent()) {
                if (sent.op == 9) invalidatedMs = sent.tMs;
            }
            ASSERT_GT(invalidatedMs, 0);
            int heartbeats = 0;
            for (const auto& frame : sandbox.frames()) {
                // A heartbeat already on its way when op 9 went out may still carry one.
                if (frame.op != 1 || frame.tMs < invalidatedMs + 100 ||
                    frame.tMs > identifies[1].tMs)
                    continue;
                ++heartbeats;
                Json heartbeat = parseJson(frame.payload);
                EXPECT_TRUE(heartbeat.root["d"].is_null()) << frame.payload;
            }
            // Without this the loop would pass when no heartbeat fell in the window, having
            // checked nothing. At one heartbeat in 500 ms, the seconds before the next Identify
            // have room for several.
            EXPECT_GE(heartbeats, 1) << "no heartbeat while waiting to identify again";
        }
        sandbox.say("ping");
        ASSERT_TRUE(eventually(sandbox, [&] { return !sandbox.replies().empty(); }));
        watchFor(sandbox);
        EXPECT_EQ(sandbox.replies(), std::vector<std::string>{"Pong!"});
        // Two connections where the bot had to come back, one where it had to identify again in
        // place. Counted after the pause, so a needless further reconnection would show.
        EXPECT_EQ(sandbox.connections().size(), c.newConnection ? 2u : 1u);
    }
}

// The service allows one Identify in five seconds: on one connection or across connections.
void expectIdentifiesPaced(Sandbox& sandbox) {
    // Compares each Identify with the one before it, by the sandbox's time stamps. The limit is
    // 100 ms short of five seconds because arrival times are compared, not the bot's sending
    // times. With fewer than two Identifies there is nothing to compare, so the callers check the
    // number themselves.
    auto identifies = sandbox.identifies();
    for (size_t i = 1; i < identifies.size(); ++i) {
        EXPECT_GE(identifies[i].tMs - identifies[i - 1].tMs, 4900)
            << "Identify " << i + 1 << " on connection " << identifies[i].connection;
    }
}

TEST(EndToEnd, IdentifiesAtMostOnceInFiveSecondsThroughIdentifyStorms) {
    struct Case {
        const char* storm;
        size_t identifies;  // the bot's first included
    };
    // The expected numbers follow from the counts: with "count":2 the first two Identifies are
    // invalidated and the third stands, making 3; with "count":1 the first is closed and the
    // second stands, making 2.
    const std::vector<Case> cases = {
        {R"({"kind":"after_identify","action":"invalid_session","count":2})", 3},
        // The bot's Resume of the forgotten session is refused: then it identifies.
        {R"({"kind":"after_identify","action":"close","code":4000,"reason":"Unknown error.",)"
         R"("count":1})",
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.storm);
        Sandbox sandbox;
        // The storm must be in place before the bot exists, because its very first Identify is the
        // first to be hit. That is why this test does not use Running, which waits for the bot to
        // connect before the test can add a fault.
        sandbox.fault(c.storm);
        Bot bot(sandbox);
        ASSERT_TRUE(eventually(sandbox, [&] {
            return sandbox.identifies().size() >= c.identifies;
        })) << bot.process().standardError();
        sandbox.say("ping");
        ASSERT_TRUE(eventually(sandbox, [&] { return !sandbox.replies().empty(); }))
            << sandbox.process().standardOutput() << bot.process().standardError();
        watchFor(sandbox);
        EXPECT_EQ(sandbox.replies(), std::vector<std::string>{"Pong!"});
        // The wait above accepts more Identifies than expected, so the exact number is checked
        // here, after the bot has answered and the pause has given a surplus one time to appear.
        EXPECT_EQ(sandbox.identifies().size(), c.identifies);
        expectIdentifiesPaced(sandbox);
    }
}

TEST(EndToEnd, ResumesAtReadysResumeAddressAndIdentifiesAtTheLookedUpOne) {
    SandboxSetup setup;
    setup.resumeListener = true;
    Running run(setup);
    ASSERT_TRUE(run.connected) << run.bot.process().standardError();
    Sandbox& sandbox = run.sandbox;
    // Finds by which of the sandbox's two addresses a connection came in. An unknown number gives
    // an empty string, which equals neither "main" nor "resume" and so satisfies none of the
    // checks that use it.
    auto listenerOf = [&](int connection) {
        for (const auto& seen : sandbox.connections()) {
            if (seen.index == connection) return seen.listener;
        }
        return std::string();
    };
    // Joins the two records: the frames tell which connection carried an op 6, and listenerOf
    // tells where that connection arrived. Resumes sent to the main address are not counted, so a
    // bot that went there would leave the waits below unfulfilled.
    auto resumesAtTheResumeAddress = [&] {
        size_t count = 0;
        for (const auto& frame : sandbox.frames())
            count += frame.op == 6 && listenerOf(frame.connection) == "resume";
        return count;
    };

    sandbox.fault(R"({"kind":"drop"})");
    ASSERT_TRUE(eventually(sandbox, [&] { return resumesAtTheResumeAddress() == 1; }));
    auto connections = sandbox.connections();
    ASSERT_EQ(connections.size(), 2u);
    EXPECT_EQ(connections[0].listener, "main");
    EXPECT_EQ(connections[1].listener, "resume");
    EXPECT_EQ(connections[1].target, "/?v=9&encoding=json");
    EXPECT_EQ(connections[1].sessionId, connections[0].sessionId);  // resumed
    sandbox.say("ping");
    ASSERT_TRUE(eventually(sandbox, [&] { return sandbox.replies().size() == 1; }));

    // The session ends at the resume address: the next Identify goes to the looked-up one. Its
    // session is forgotten at once, and the Resume of it (at the resume address) is refused:
    // again, the Identify after that goes to the looked-up address.
    sandbox.fault(
        R"({"kind":"after_identify","action":"close","code":4000,"reason":"Unknown error."})");
    // The order of the two faults matters: this one provokes the second Identify, which must find
    // the close already queued. In all the bot identifies three times (at the start, after this,
    // after the refused Resume) and resumes twice at the resume address (after the drop, after the
    // close).
    sandbox.fault(R"({"kind":"invalid_session"})");
    ASSERT_TRUE(eventually(sandbox, [&] {
        return sandbox.identifies().size() == 3 && resumesAtTheResumeAddress() == 2;
    })) << run.bot.process().standardError();
    for (const auto& identify : sandbox.identifies())
        EXPECT_EQ(listenerOf(identify.connection), "main") << "connection " << identify.connection;
    expectIdentifiesPaced(sandbox);

    sandbox.say("ping");
    ASSERT_TRUE(eventually(sandbox, [&] { return sandbox.replies().size() == 2; }));
    watchFor(sandbox);
    EXPECT_EQ(sandbox.replies(), std::vector<std::string>(2, "Pong!"));
}

TEST(EndToEnd, ReplyArrivesOnceDespiteThrottlingAndBadGateways) {
    // `statuses` lists every post made for one reply, so it is one longer than the fault's count:
    // three 502s and then the 200 that creates the message. The gaps are set a little below the
    // wait itself, 450 ms for 0.5 s and 900 ms for one second, to allow for timing by arrival.
    struct Case {
        const char* fault;
        std::vector<int> statuses;  // of the posts of the one reply
        double minimumGapMs;        // between the first answer and the next post
    };
    const std::vector<Case> cases = {
        {R"({"kind":"rest_status","status":429,"count":1,"retry_after":0.5})", {429, 200}, 450},
        {R"({"kind":"rest_status","status":502,"count":3})", {502, 502, 502, 200}, 0},
        // No usable wait given: the bot waits a second of its own.
        {R"({"kind":"rest_status","status":429,"count":1,"retry_after":0})", {429, 200}, 900},
        {R"({"kind":"rest_status","status":429,"count":1,"retry_after":null})", {429, 200}, 900},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        Running run;
        ASSERT_TRUE(run.connected) << run.bot.process().standardError();
        Sandbox& sandbox = run.sandbox;
        sandbox.fault(c.fault);
        sandbox.say("ping");
        ASSERT_TRUE(eventually(sandbox, [&] { return !sandbox.replies().empty(); }));
        // A retry that crossed with a successful post would create the message twice. The pause
        // gives such a second copy time to show before the replies are compared.
        watchFor(sandbox);
        EXPECT_EQ(sandbox.replies(), std::vector<std::string>{"Pong!"});

        std::vector<SeenRequest> posts = sandbox.posts();
        std::vector<int> statuses;
        for (const auto& post : posts) statuses.push_back(post.status);
        EXPECT_EQ(statuses, c.statuses);
        // Guards the indexing: EXPECT_EQ above lets the test go on after a mismatch, when there
        // may be a single post or none.
        if (posts.size() >= 2) {
            EXPECT_GE(posts[1].tMs - posts[0].tMs, c.minimumGapMs);
        }
    }
}

TEST(EndToEnd, WaitsOutRetryAfterEvenWhenTheBucketResetsSooner) {
    Running run;
    ASSERT_TRUE(run.connected) << run.bot.process().standardError();
    Sandbox& sandbox = run.sandbox;
    // Strict: a post that comes before retry_after has passed is answered 429 once more.
    sandbox.fault(
        R"({"kind":"rest_status","status":429,"count":1,"retry_after":1,"reset_after":0.1,)"
        R"("strict":true})");
    for (int i = 0; i < 3; ++i) sandbox.say("ping");
    ASSERT_TRUE(eventually(sandbox, [&] { return sandbox.replies().size() >= 3; }));
    watchFor(sandbox);
    EXPECT_EQ(sandbox.replies(), std::vector<std::string>(3, "Pong!"));

    auto posts = sandbox.posts();
    std::vector<int> statuses;
    for (const auto& post : posts) statuses.push_back(post.status);
    // Three replies in four posts: the first is refused and the 200s include its repetition.
    // Because the fault is strict, any post made too early would add another 429 here.
    EXPECT_EQ(statuses, (std::vector<int>{429, 200, 200, 200}));
    // Each later post, not just the repeated one, has to keep the distance from the refusal. A bot
    // that went by the bucket's reset_after of 0.1 s would be back after about 100 ms, far below
    // the 950 asked for here.
    for (size_t i = 1; i < posts.size(); ++i)
        EXPECT_GE(posts[i].tMs - posts[0].tMs, 950) << "post " << i + 1;
}

// ---- transports -------------------------------------------------------------------------------

TEST(EndToEnd, TalksTlsWithTheTestCaAndReadsZlibMessages) {
    // `trustTestCa` also chooses the expected outcome: false means that the bot must fail. The
    // zlib case therefore has it true although it has no certificate to check.
    struct Case {
        const char* name;
        bool tls;
        bool compress;
        bool trustTestCa;
    };
    for (const Case& c : {Case{"tls", true, false, true}, Case{"zlib", false, true, true},
                          Case{"tls and zlib", true, true, true},
                          Case{"tls, test CA not given", true, false, false}}) {
        SCOPED_TRACE(c.name);
        SandboxSetup setup;
        setup.tls = c.tls;
        setup.compress = c.compress;
        Sandbox sandbox(setup);
        std::map<std::string, std::string> environment;
        // The sandbox must have been started first, because the CA file's path comes from the
        // address line it prints. In the last case the variable is left out, and the bot has to
        // refuse the certificate.
        if (c.tls && c.trustTestCa) environment["SSL_CERT_FILE"] = sandbox.ca();
        Bot bot(sandbox, environment);
        if (!c.trustTestCa) {
            // The platform's roots do not know the test CA: the lookup fails, and the bot ends.
            EXPECT_EQ(bot.process().wait(patience), 1);
            EXPECT_EQ(bot.process().standardOutput().rfind("Error opening connection, ", 0), 0u)
                << bot.process().standardOutput();
            continue;
        }
        ASSERT_TRUE(bot.waitForBanner())
            << bot.process().standardOutput() << bot.process().standardError();
        sandbox.say("ping");
        ASSERT_TRUE(eventually(sandbox, [&] { return !sandbox.replies().empty(); }));
        EXPECT_EQ(sandbox.replies(), std::vector<std::string>{"Pong!"});
        EXPECT_EQ(bot.process().standardError(), "");
    }
}

TEST(EndToEnd, ReachesRestAndGatewayThroughAConnectProxyWithCredentials) {
    // A name only the proxy knows: loopback addresses are always reached directly.
    const std::string host = "discord.sandbox.test";
    // With TLS on, the addresses are https ones, to which HTTPS_PROXY applies. The name passed as
    // --host is resolved by the proxy's alias below, so a bot that bypassed the proxy would not
    // find the sandbox.
    Sandbox sandbox(SandboxSetup{.tls = true, .compress = false, .host = host});
    ConnectProxy::Options options;
    options.requiredUser = "bot";
    options.requiredPassword = "s3cret";
    options.hostAliases[host] = "127.0.0.1";
    ConnectProxy proxy(options);
    // The bot needs both variables: the proxy to reach the host at all, and the test CA to accept
    // the certificate at the end of the tunnel.
    Bot bot(sandbox, {{"HTTPS_PROXY", proxy.url()}, {"SSL_CERT_FILE", sandbox.ca()}});
    ASSERT_TRUE(bot.waitForBanner())
        << bot.process().standardOutput() << bot.process().standardError();
    sandbox.say("ping");
    ASSERT_TRUE(eventually(sandbox, [&] { return !sandbox.replies().empty(); }));
    EXPECT_EQ(sandbox.replies(), std::vector<std::string>{"Pong!"});

    std::vector<std::string> targets;
    for (const auto& request : proxy.requests()) {
        targets.push_back(request.target);
        EXPECT_EQ(request.headers.count("proxy-authorization"), 1u) << request.target;
    }
    const std::string rest = host + ":" + std::to_string(sandbox.port("rest"));
    const std::string gateway = host + ":" + std::to_string(sandbox.port("gateway"));
    // The number of tunnels to REST depends on how the bot reuses its connections, so one or more
    // will do. The gateway has one lasting connection, and a second tunnel would mean that the bot
    // had reconnected.
    EXPECT_GE(countOf(targets, rest), 1u);
    EXPECT_EQ(countOf(targets, gateway), 1u);
}

// ---- the sandbox's own robustness -------------------------------------------------------------

int connectTo(int port) {
    // Returns a connected descriptor that the caller must close, or -1 after closing it itself. A
    // failed socket() needs no check of its own: connect() on -1 fails as well and leads to the
    // same result.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // send() may take only part of the bytes, so the loop goes on with the rest. MSG_NOSIGNAL
        // matters because several tests write to a peer that may already have closed: without it
        // SIGPIPE would end the test program. A failed send is not reported; callers judge by what
        // comes back.
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

// Reads until `done` accepts what arrived, the peer closes, or the limit passes.
std::string readUntil(int fd, const std::function<bool(const std::string&)>& done,
                      std::chrono::milliseconds limit) {
    std::string received;
    auto deadline = std::chrono::steady_clock::now() + limit;
    // `done` is asked first with an empty string and then again with all the bytes so far after
    // each read, so it must cope with half a message. The result is returned even when `done`
    // never agreed, which leaves the caller to check it once more.
    while (!done(received)) {
        // The time left is worked out anew on each turn, so that a peer sending a byte now and
        // then cannot stretch the wait beyond the limit.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buffer[4096];
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        received.append(buffer, static_cast<size_t>(n));
    }
    return received;
}

// The server frames in `bytes` after the upgrade answer: (opcode, payload) pairs.
std::vector<std::pair<int, std::string>> serverFrames(const std::string& bytes) {
    std::vector<std::pair<int, std::string>> frames;
    // The first blank line ends the HTTP answer. Until it has arrived whole there are no frames to
    // report, and a plain HTTP refusal gives no frames unless bytes follow its header.
    size_t at = bytes.find("\r\n\r\n");
    if (at == std::string::npos) return frames;
    at += 4;
    while (at + 2 <= bytes.size()) {
        int opcode = static_cast<unsigned char>(bytes[at]) & 0x0f;
        // The top bit of this byte marks a masked payload. WebSocket servers do not mask, so the
        // bit is dropped and no room is allowed for a masking key; frames written by a client
        // cannot be read with this function.
        uint64_t length = static_cast<unsigned char>(bytes[at + 1]) & 0x7f;
        size_t header = 2;
        if (length == 126 || length == 127) {
            // Lengths 126 and 127 announce a longer length in the next 2 or 8 bytes, highest byte
            // first. The bytes 0x7e 0x01 0x00 give 126, then (0 << 8) | 1 = 1, then (1 << 8) | 0 =
            // 256, and the header is 4 bytes long.
            size_t extra = length == 126 ? 2 : 8;
            if (at + 2 + extra > bytes.size()) break;
            length = 0;
            for (size_t i = 0; i < extra; ++i)
                length = (length << 8) | static_cast<unsigned char>(bytes[at + 2 + i]);
            header += extra;
        }
        // A frame that has not arrived completely is left out, not reported as broken. Callers
        // keep all the bytes and parse them again from the start after each read, so it turns up
        // as soon as the rest is there.
        if (at + header + length > bytes.size()) break;
        frames.emplace_back(opcode, bytes.substr(at + header, length));
        at += header + length;
    }
    return frames;
}

// Ends with the blank line that completes the request, so frames can be appended to it directly.
// The tests send them without waiting for the upgrade answer, which serverFrames later skips.
const std::string upgradeRequest =
    "GET /?v=9&encoding=json HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: "
    "Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

std::string clientText(std::string_view text) {
    // The protocol requires clients to mask what they send, hence a helper apart from the plain
    // frame. Its extra arguments are constants, so the same text gives the same bytes in every
    // run.
    return webSocketFrame(WsOpcode::text, text, true, 0, 0x12345678u);
}

// A gateway client driven by hand, for what the bot cannot be made to do.
class HandClient {
  public:
    using Frame = std::pair<int, std::string>;  // opcode, payload

    // Does not wait for the answer to the upgrade. If the connection failed, `fd_` is -1 and
    // nothing here reports it: sends then do nothing, and poll() ignores a negative descriptor, so
    // the first take waits out the patience and comes back empty.
    explicit HandClient(int port) : fd_(connectTo(port)) {
        if (fd_ >= 0) sendAll(fd_, upgradeRequest);
    }
    ~HandClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    HandClient(const HandClient&) = delete;
    HandClient& operator=(const HandClient&) = delete;

    void send(std::string_view text) { sendAll(fd_, clientText(text)); }
    void sendClose(int code) {
        // A close frame's payload starts with the code in two bytes, the higher first: 1012 is
        // 0x03f4 and becomes 0x03, 0xf4. closeCodeOf does the reverse.
        std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
        sendAll(fd_, webSocketFrame(WsOpcode::close, payload, true, 0, 0x12345678u));
    }

    // The frames not yet taken, up to the first that `accept` takes (none when it never came).
    std::vector<Frame> takeUntil(const std::function<bool(const Frame&)>& accept) {
        // Looks through the frames already received before reading more, and starts again from
        // `taken_` after each read. `accept` may thus see the same frame several times and should
        // only keep something from a frame it accepts. When none is accepted `taken_` does not
        // move, so the frames remain for the next call.
        auto deadline = std::chrono::steady_clock::now() + patience;
        for (;;) {
            auto frames = serverFrames(received_);
            for (size_t i = taken_; i < frames.size(); ++i) {
                if (!accept(frames[i])) continue;
                // Takes the accepted frame and those passed over on the way to it. With taken_ = 1
                // and frame 2 accepted, frames 1 and 2 are returned and taken_ becomes 3. The
                // accepted one is therefore always the last, which callers read with back().
                std::vector<Frame> taken(frames.begin() + static_cast<ptrdiff_t>(taken_),
                                         frames.begin() + static_cast<ptrdiff_t>(i) + 1);
                taken_ = i + 1;
                return taken;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left <= 0ms || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
            char buffer[65536];
            ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            // recv() returns 0 when the server has ended its side in an orderly way, and -1 on an
            // error. Only the first sets the flag, and endsWithoutClose depends on that
            // difference; a timeout returned earlier and does not set it either.
            ended_ = ended_ || n == 0;
            if (n <= 0) return {};
            received_.append(buffer, static_cast<size_t>(n));
        }
    }

    // True when the server's side of the stream ended within the patience with no close frame
    // among what had not been taken.
    bool endsWithoutClose() {
        // An empty result from takeUntil can mean a timeout, an error or the end of the stream, so
        // `ended_` has to confirm the last. A close frame that an earlier call already consumed is
        // not seen here.
        bool closed = !takeUntil([](const Frame& f) { return f.first == WsOpcode::close; }).empty();
        return !closed && ended_;
    }

    // The next payload of that op (and dispatch name); its "d", or null when none came.
    std::optional<Json> take(int64_t op, const std::string& name = {}) {
        // Payloads passed over on the way are consumed too: take(0, "READY") discards whatever
        // came before READY, so a test must ask for payloads in the order in which they arrive.
        // With no name given, "t" has to be null or missing, because textOf returns an empty
        // string for both.
        std::optional<Json> found;
        takeUntil([&](const Frame& frame) {
            if (frame.first != WsOpcode::text) return false;
            Json payload = parseJson(frame.second);
            if (numberOf(payload.root, "op") != op || textOf(payload.root, "t") != name)
                return false;
            // The Json is moved out together with its parser, which owns the memory that `root`
            // points into. The caller may read `root` only for as long as it keeps this object.
            found = std::move(payload);
            return true;
        });
        return found;
    }

  private:
    int fd_;
    // Every byte since the connection began, the upgrade answer included. It must not be trimmed:
    // serverFrames needs the answer's blank line to find the first frame, and `taken_` counts
    // frames from there.
    std::string received_;
    size_t taken_ = 0;
    bool ended_ = false;  // the server ended its side of the stream
};

// The token is written out and has to match the fixture's `token`, with which the sandbox is
// started; otherwise the answer is a close with 4004, as in the wrong-token case further down.
const std::string handIdentify =
    R"({"op":2,"d":{"token":"Bot e2e-token","intents":512,"properties":{"os":"linux"}}})";

bool isClose(const HandClient::Frame& frame) { return frame.first == WsOpcode::close; }

int closeCodeOf(const HandClient::Frame& frame) {
    // 1005 is the protocol's reserved value for "no code given" and may not be sent in a frame, so
    // it cannot be confused with a real code. Otherwise the two bytes are joined: 0x0f, 0xae is 15
    // * 256 + 174 = 4014.
    if (frame.second.size() < 2) return 1005;
    return (static_cast<unsigned char>(frame.second[0]) << 8) |
           static_cast<unsigned char>(frame.second[1]);
}

TEST(Sandbox, AnswersTheNextIdentifiesAsQueuedAndRecordsTheAnswersToItsCloseFrames) {
    Sandbox sandbox;
    // The faults are used up one Identify at a time: the two refusals by connections 1 and 2, the
    // Invalid Session by connection 3, the close by connection 4. The fifth finds none left. The
    // blocks below must stay in this order.
    sandbox.fault(
        R"({"kind":"close_on_identify","code":4014,"reason":"Disallowed intent(s).","count":2})");
    sandbox.fault(R"({"kind":"after_identify","action":"invalid_session","count":1})");
    sandbox.fault(
        R"({"kind":"after_identify","action":"close","code":4000,"reason":"Unknown error."})");
    const int gateway = sandbox.port("gateway");

    for (int i = 0; i < 2; ++i) {  // refused, without READY; answered with the same code
        SCOPED_TRACE("refused Identify " + std::to_string(i + 1));
        HandClient client(gateway);
        client.send(handIdentify);
        auto frames = client.takeUntil(isClose);
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(closeCodeOf(frames.back()), 4014);
        EXPECT_EQ(frames.back().second.substr(2), "Disallowed intent(s).");
        for (const auto& frame : frames)
            EXPECT_FALSE(contains(frame.second, R"("t":"READY")")) << frame.second;
        // Answering the close is what fills in the client's code in the sandbox's record; without
        // it the expectation of {4014, 4014} further down would not be met.
        client.sendClose(4014);
    }
    {
        SCOPED_TRACE("READY, then Invalid Session");
        HandClient client(gateway);
        client.send(handIdentify);
        ASSERT_TRUE(client.take(0, "READY"));
        auto invalid = client.take(9);
        ASSERT_TRUE(invalid);
        // False in an Invalid Session means that the session cannot be resumed and the client has
        // to identify again.
        EXPECT_FALSE(invalid->root["d"].get_bool().value_unsafe());
    }
    std::string forgotten;
    {
        SCOPED_TRACE("READY, then a close that forgets the session");
        HandClient client(gateway);
        client.send(handIdentify);
        auto ready = client.take(0, "READY");
        ASSERT_TRUE(ready);
        forgotten = textOf(ready->root["d"], "session_id");
        auto frames = client.takeUntil(isClose);
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(closeCodeOf(frames.back()), 4000);
        // A code other than the sandbox's 4000, so that the record shows whether the client's own
        // code was kept or the sandbox's merely repeated.
        client.sendClose(1012);  // after the sandbox's own close frame
    }
    {
        SCOPED_TRACE("the Resume of the forgotten session, then the queue is empty");
        HandClient client(gateway);
        client.send(R"({"op":6,"d":{"token":"Bot e2e-token","session_id":")" + forgotten +
                    R"(","seq":1}})");
        // The refusal of the Resume leaves the connection open, and the Identify that follows on
        // it is answered normally, which is the course the bot depends on after such a close.
        ASSERT_TRUE(client.take(9));
        client.send(handIdentify);
        ASSERT_TRUE(client.take(0, "READY"));
        // The heartbeat gives the test something definite to wait for: reading stops at its ACK,
        // op 11, or at a close. An Invalid Session or a close sent between READY and the ACK would
        // be among the frames checked here.
        client.send(R"({"op":1,"d":1})");
        auto frames = client.takeUntil([](const HandClient::Frame& f) {
            return isClose(f) || contains(f.second, R"("op":11)");
        });
        ASSERT_FALSE(frames.empty());
        EXPECT_FALSE(isClose(frames.back()));
        for (const auto& frame : frames) EXPECT_FALSE(contains(frame.second, R"("op":9)"));
    }

    ASSERT_TRUE(eventually(sandbox, [&] {
        auto seen = sandbox.connections();
        // Connections 3 and 5 are not waited for, since their clients simply went away without a
        // close frame and nothing about their end is checked. The list counts from 0, the
        // connections from 1: seen[3] is connection 4.
        return seen.size() == 5 && seen[0].ended && seen[1].ended && seen[3].ended;
    }));
    auto connections = sandbox.connections();
    struct Closes {
        std::optional<int64_t> sandbox, client;
    };
    // Each pair is the sandbox's code and then the client's. The third is empty on both sides,
    // because an Invalid Session is an ordinary payload and neither side sent a close frame there.
    const std::vector<Closes> expected = {{4014, 4014}, {4014, 4014}, {{}, {}}, {4000, 1012}};
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("connection " + std::to_string(i + 1));
        EXPECT_EQ(connections[i].sandboxCloseCode, expected[i].sandbox);
        EXPECT_EQ(connections[i].clientCloseCode, expected[i].client);
    }
    auto frames = sandbox.frames();
    EXPECT_TRUE(std::any_of(frames.begin(), frames.end(), [](const SeenFrame& f) {
        return f.connection == 4 && f.kind == "close" && f.code == 1012;
    }));
}

TEST(Sandbox, HalfClosesWhileStillReadingAndAnswersLateOrThrottledAsAsked) {
    Sandbox sandbox;
    {
        SCOPED_TRACE("half-close");
        HandClient client(sandbox.port("gateway"));
        client.send(handIdentify);
        ASSERT_TRUE(client.take(0, "READY"));
        sandbox.fault(R"({"kind":"half_close"})");
        // Also makes sure that the half-close has taken effect before the heartbeat is sent. The
        // client's own direction is still open, so the send below can go through.
        EXPECT_TRUE(client.endsWithoutClose());
        client.send(R"({"op":1,"d":7})");  // still read, though nothing can be answered
        EXPECT_TRUE(eventually(sandbox, [&] {
            auto frames = sandbox.frames();
            return std::any_of(frames.begin(), frames.end(), [](const SeenFrame& f) {
                return f.op == 1 && f.payload == R"({"op":1,"d":7})";
            });
        }));
    }

    // A client of its own, because the one inside Sandbox talks to the control port. The read
    // timeout has to be well above the 600 ms by which the answer is delayed.
    httplib::Client rest("127.0.0.1", sandbox.port("rest"));
    rest.set_read_timeout(20);
    auto post = [&](const std::string& channel) {
        return rest.Post("/api/v9/channels/" + channel + "/messages",
                         {{"Authorization", "Bot " + token}}, R"({"content":"hi"})",
                         "application/json");
    };
    sandbox.fault(R"({"kind":"rest_delay","delay_ms":600,"count":1})");
    const std::string slowChannel = "4100000000000000001";
    auto started = std::chrono::steady_clock::now();
    auto slow = post(slowChannel);
    ASSERT_TRUE(slow);
    EXPECT_EQ(slow->status, 200);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 600ms);
    EXPECT_EQ(sandbox.messages(slowChannel).size(), 1u);  // created, whoever waited for it
    sandbox.fault(
        R"({"kind":"rest_status","status":429,"retry_after":0.25,"global":true,"count":1})");
    EXPECT_EQ(post("4100000000000000002")->status, 429);
    // The 429 was marked global, yet another channel gets through at once: without "strict" the
    // fault answers the counted request alone and does not enforce the wait it announces.
    EXPECT_EQ(post("4100000000000000003")->status, 200);  // neither late nor throttled

    Json records = parseJson(sandbox.get("/recorded/requests"));
    std::vector<std::string> seen;
    for (auto item : records.root.get_array()) {
        // -1 stands for a value that is absent or null, which a real wait cannot be. The line
        // built from it reads status, delay, retry_after and scope: the throttled post gives "429
        // 0 0.25 global", the delayed one "200 600 -1 -".
        double retryAfter = -1;
        if (item["retry_after"].get_double().get(retryAfter)) retryAfter = -1;
        bool global = false;
        if (item["global"].get_bool().get(global)) global = false;
        std::ostringstream line;
        line << numberOf(item, "status").value_or(0) << ' ' << millisecondsOf(item, "delay_ms")
             << ' ' << retryAfter << ' ' << (global ? "global" : "-");
        seen.push_back(line.str());
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"200 600 -1 -", "429 0 0.25 global", "200 0 -1 -"}));
}

TEST(Sandbox, HandsOutItsResumeListenerInReadyAndServesTheSameSessionsThere) {
    for (bool resumeListener : {false, true}) {
        SCOPED_TRACE(resumeListener ? "with a resume listener" : "without one");
        SandboxSetup setup;
        setup.resumeListener = resumeListener;
        Sandbox sandbox(setup);
        ASSERT_EQ(sandbox.has("resume"), resumeListener);
        // Without a resume listener both names mean the gateway's port, so the same steps run at a
        // single address and READY has to hand out that one.
        const int resumePort = resumeListener ? sandbox.port("resume") : sandbox.port("gateway");
        // Identify at the one address, Resume at the other.
        HandClient first(resumePort);
        first.send(handIdentify);
        auto ready = first.take(0, "READY");
        ASSERT_TRUE(ready);
        EXPECT_EQ(textOf(ready->root["d"], "resume_gateway_url"),
                  "ws://127.0.0.1:" + std::to_string(resumePort));
        const std::string session = textOf(ready->root["d"], "session_id");
        // Said while only the first client is connected. The second then resumes with "seq":1,
        // claiming to have seen nothing after READY, so this message has to be replayed to it.
        // Taking it before RESUMED checks the order too, since a take discards what it passes.
        sandbox.say("ping");
        ASSERT_TRUE(first.take(0, "MESSAGE_CREATE"));

        HandClient second(sandbox.port("gateway"));
        second.send(R"({"op":6,"d":{"token":"Bot e2e-token","session_id":")" + session +
                    R"(","seq":1}})");
        ASSERT_TRUE(second.take(0, "MESSAGE_CREATE"));  // missed at the first address
        ASSERT_TRUE(second.take(0, "RESUMED"));

        auto connections = sandbox.connections();
        ASSERT_EQ(connections.size(), 2u);
        EXPECT_EQ(connections[0].listener, resumeListener ? "resume" : "main");
        EXPECT_EQ(connections[1].listener, "main");
        EXPECT_EQ(connections[1].sessionId, session);
        if (resumeListener) {
            // Both listeners end cleanly, with clients still there (under the sanitizers too).
            EXPECT_EQ(sandbox.stop(), 0) << sandbox.process().standardError();
        }
    }
}

TEST(Sandbox, StripsOtherPeoplesMessagesWithoutTheMessageContentIntentButNotTheRestAnswers) {
    // A run of members without the outer braces, to be inserted in the message after its author.
    // The three lists hold one element each, so that an emptied list can be told from an untouched
    // one.
    const std::string extras =
        R"("embeds":[{"title":"t"}],"attachments":[{"id":"1","filename":"a.png"}],)"
        R"("components":[{"type":1,"components":[]}],)"
        R"("sticker_items":[{"id":"2","name":"s","format_type":1}],)"
        R"("poll":{"question":{"text":"q"}},"message_snapshots":[{"message":{"content":"o"}}])";
    for (bool intent : {true, false}) {
        SCOPED_TRACE(intent ? "with the intent" : "without the intent");
        SandboxSetup setup;
        setup.messageContent = intent;
        Sandbox sandbox(setup);
        HandClient client(sandbox.port("gateway"));
        client.send(handIdentify);
        ASSERT_TRUE(client.take(0, "READY"));
        EXPECT_EQ(
            sandbox.post("/messages", R"({"content":"look","author":"alice",)" + extras + "}"),
            200);
        sandbox.say("ping", Sandbox::defaultChannel, true);

        // The two takes rely on the order in which the messages were posted: alice's first, the
        // bot's own second.
        auto theirs = client.take(0, "MESSAGE_CREATE");
        auto ours = client.take(0, "MESSAGE_CREATE");
        ASSERT_TRUE(theirs && ours);
        // This element points into the parser held by `theirs` and is valid only while that object
        // lives.
        simdjson::dom::element message = theirs->root["d"].value_unsafe();
        EXPECT_EQ(textOf(message, "content"), intent ? "look" : "");
        for (const char* list : {"embeds", "attachments", "components"})
            EXPECT_EQ(message[list].get_array().size(), intent ? 1u : 0u) << list;
        // Unlike the three lists above, which stay in the message but become empty, these members
        // must be missing altogether without the intent. Their presence is therefore tested by the
        // lookup's error and not by a size.
        for (const char* part : {"sticker_items", "poll", "message_snapshots"})
            EXPECT_EQ(message[part].error() == simdjson::SUCCESS, intent) << part;
        EXPECT_EQ(textOf(ours->root["d"], "content"), "ping");

        // REST reads of the channel are whole either way (newest first).
        httplib::Client rest("127.0.0.1", sandbox.port("rest"));
        auto answer = rest.Get("/api/v9/channels/" + Sandbox::defaultChannel + "/messages",
                               {{"Authorization", "Bot " + token}});
        ASSERT_TRUE(answer);
        Json kept = parseJson(answer->body);
        ASSERT_EQ(kept.root.get_array().size(), 2u) << answer->body;
        // Newest first puts the bot's ping at 0 and alice's message at 1. Her embeds and poll are
        // expected in both rounds, since the intent limits what the gateway sends and not what
        // REST returns.
        simdjson::dom::element alice = kept.root.at(1).value_unsafe();
        EXPECT_EQ(textOf(alice, "content"), "look");
        EXPECT_EQ(alice["embeds"].get_array().size(), 1u);
        EXPECT_EQ(alice["poll"].error(), simdjson::SUCCESS);
    }
}

TEST(Sandbox, Answers429sWithTheWaitsAskedForAndStrictlyUntilRetryAfterHasPassed) {
    Sandbox sandbox;
    httplib::Client rest("127.0.0.1", sandbox.port("rest"));
    auto post = [&](const std::string& channel) {
        auto answer = rest.Post("/api/v9/channels/" + channel + "/messages",
                                {{"Authorization", "Bot " + token}}, R"({"content":"hi"})",
                                "application/json");
        EXPECT_TRUE(answer);
        return answer;
    };
    // The header gives whole seconds rounded up, so 1.5 becomes "2" and 0.25 becomes "1", and it
    // is left out when there is no wait. `resetAfter` has three decimals and follows retry_after
    // when the fault names no reset_after: 0.25 gives "0.250", null gives "0.000".
    // `otherChannelAtOnce` is looked at only when `statusAtOnce` is 429.
    struct Case {
        std::string fault;
        std::optional<double> retryAfter;  // in the body
        std::string retryAfterHeader;      // "": none
        std::string resetAfter;
        int statusAtOnce;  // of the next post to the channel, at once
        int otherChannelAtOnce = 200;
    };
    const std::vector<Case> cases = {
        {R"("retry_after":1.5,"reset_after":0.1,"strict":true)", 1.5, "2", "0.100", 429},
        {R"("retry_after":1.5,"reset_after":0.1)", 1.5, "2", "0.100", 200},
        {R"("retry_after":0.25)", 0.25, "1", "0.250", 200},
        {R"("retry_after":0)", 0.0, "", "0.000", 200},
        {R"("retry_after":null)", std::nullopt, "", "0.000", 200},
        {R"("retry_after":0.5,"global":true,"strict":true)", 0.5, "1", "0.500", 429, 429},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.fault);
        // A fresh channel for each case keeps a strict wait in one from holding back the first
        // post of the next.
        const std::string channel = std::to_string(4'000'000'000'000'000'000ULL + i);
        sandbox.fault(R"({"kind":"rest_status","status":429,)" + c.fault + "}");
        auto first = post(channel);
        ASSERT_TRUE(first);
        EXPECT_EQ(first->status, 429);
        Json body = parseJson(first->body);
        double retryAfter = 0;
        if (c.retryAfter) {
            ASSERT_EQ(body.root["retry_after"].get_double().get(retryAfter), simdjson::SUCCESS);
            EXPECT_DOUBLE_EQ(retryAfter, *c.retryAfter);
        } else {
            EXPECT_NE(body.root["retry_after"].error(), simdjson::SUCCESS) << first->body;
        }
        EXPECT_EQ(first->get_header_value("Retry-After"), c.retryAfterHeader);
        EXPECT_EQ(first->get_header_value("X-RateLimit-Remaining"), "0");
        EXPECT_EQ(first->get_header_value("X-RateLimit-Reset-After"), c.resetAfter);

        auto again = post(channel);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->status, c.statusAtOnce);
        if (c.statusAtOnce == 429) {
            // What is left of the wait; other channels are held back only by a global one.
            Json left = parseJson(again->body);
            double wait = 0;
            ASSERT_EQ(left.root["retry_after"].get_double().get(wait), simdjson::SUCCESS);
            // The second 429 has to state what remains, so its wait lies above zero and no higher
            // than the original: for 1.5 s it is a little less by the time the second post
            // arrives.
            EXPECT_GT(wait, 0);
            EXPECT_LE(wait, *c.retryAfter);
            EXPECT_EQ(post(channel + "1")->status, c.otherChannelAtOnce);
            // Sleeps a tenth of a second beyond the full wait, 1.6 s for the first case, counted
            // from after the refusals. The next post is then certainly late enough and must
            // succeed.
            std::this_thread::sleep_for(std::chrono::duration<double>(*c.retryAfter + 0.1));
            EXPECT_EQ(post(channel)->status, 200);
        }
    }
    std::vector<int> statuses;
    for (const auto& request : sandbox.posts()) statuses.push_back(request.status);
    // Read it case by case: the strict first case makes four posts, 429, 429, 200 for the other
    // channel and 200 after the wait; the four plain ones make two each, 429 and 200; the global
    // strict one makes four, with the other channel refused too. That is 4 + 8 + 4 = 16.
    EXPECT_EQ(statuses, (std::vector<int>{429, 429, 200, 200, 429, 200, 429, 200, 429, 200, 429,
                                          200, 429, 429, 429, 200}));
}

TEST(Sandbox, SurvivesGarbageAndBrokenFramesAndAnswersBadPayloadsAsTheServiceDoes) {
    Sandbox sandbox;
    struct Case {
        // `port` is the name under which Sandbox keeps the address, so it must be one that the
        // sandbox prints. With neither `closeCode` nor `op` the bytes are sent and the socket is
        // closed without reading.
        const char* name;
        std::string port;  // "gateway" or "rest"
        std::string bytes;
        // What must come back before the sandbox closes: a close frame's code, an opcode, or
        // nothing.
        std::optional<int> closeCode;
        std::optional<int> op;
    };
    // Some strings are given with their length because they contain zero bytes: built from the
    // bare literal, the first one would be empty. Such a length has to be adjusted when the bytes
    // change. The cut payload keeps 10 bytes, which include the frame's header and so hold only
    // part of the 17-byte text.
    const std::vector<Case> cases = {
        {"binary junk", "gateway", std::string("\x00\xff\x13junk\r\n\r\n", 11), {}, {}},
        {"no upgrade", "gateway", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", {}, {}},
        {"cut in the frame header", "gateway", upgradeRequest + "\x81", {}, {}},
        {"cut in the payload",
         "gateway",
         upgradeRequest + clientText(R"({"op":1,"d":null})").substr(0, 10),
         {},
         {}},
        {"a frame longer than anything",
         "gateway",
         upgradeRequest + std::string("\x81\xff\x7f\xff\xff\xff\xff\xff\xff\xff", 10),
         {},
         {}},
        {"not JSON", "gateway", upgradeRequest + clientText("not json"), 4002, {}},
        {"unknown opcode",
         "gateway",
         upgradeRequest + clientText(R"({"op":42,"d":null})"),
         4001,
         {}},
        {"wrong token",
         "gateway",
         upgradeRequest + clientText(R"({"op":2,"d":{"token":"Bot nope","intents":512}})"),
         4004,
         {}},
        {"resume of an unknown session",
         "gateway",
         upgradeRequest +
             clientText(R"({"op":6,"d":{"token":"Bot e2e-token","session_id":"nope","seq":3}})"),
         {},
         9},
        {"TLS hello to plain HTTP",
         "rest",
         std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11),
         {},
         {}},
        {"body cut short",
         "rest",
         "POST /api/v9/channels/1/messages HTTP/1.1\r\nContent-Length: 100\r\n\r\n{\"con",
         {},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int fd = connectTo(sandbox.port(c.port));
        ASSERT_GE(fd, 0);
        sendAll(fd, c.bytes);
        // Cases that expect nothing skip this part. What they check is that the sandbox is still
        // able to serve the cases after them and, at the end, a real bot.
        if (c.closeCode || c.op) {
            auto received = readUntil(
                fd,
                [&](const std::string& bytes) {
                    for (const auto& [opcode, payload] : serverFrames(bytes)) {
                        // Any close code ends the wait, not just the expected one, so that a wrong
                        // code fails at once in the comparison below and not after the full
                        // patience.
                        if (c.closeCode && opcode == WsOpcode::close && payload.size() >= 2)
                            return true;
                        if (c.op && opcode == WsOpcode::text &&
                            payload.find("\"op\":" + std::to_string(*c.op)) != std::string::npos) {
                            return true;
                        }
                    }
                    return false;
                },
                patience);
            // readUntil also returns when the time is up or the peer has closed, so the frames are
            // gone through again to see whether the expected answer was really among them.
            bool found = false;
            for (const auto& [opcode, payload] : serverFrames(received)) {
                if (c.closeCode && opcode == WsOpcode::close && payload.size() >= 2) {
                    EXPECT_EQ((static_cast<unsigned char>(payload[0]) << 8) |
                                  static_cast<unsigned char>(payload[1]),
                              *c.closeCode);
                    found = true;
                }
                if (c.op && opcode == WsOpcode::text &&
                    payload.find("\"op\":" + std::to_string(*c.op)) != std::string::npos) {
                    found = true;
                }
            }
            EXPECT_TRUE(found) << received;
        }
        ::close(fd);
    }
    // Bad control requests are refused, and the service goes on.
    EXPECT_EQ(sandbox.post("/messages", "{"), 400);
    EXPECT_EQ(sandbox.post("/faults", R"({"kind":"nothing like it"})"), 400);
    // A status of 200 is no failure to simulate, so the sandbox must refuse the fault and not
    // queue it; it would otherwise meet the bot's reply below.
    EXPECT_EQ(sandbox.post("/faults", R"({"kind":"rest_status","status":200})"), 400);

    Bot bot(sandbox);
    ASSERT_TRUE(bot.waitForBanner());
    sandbox.say("ping");
    EXPECT_TRUE(eventually(sandbox, [&] { return !sandbox.replies().empty(); }));
    // A wait of zero only asks: no exit status means that the bot is still running, so the signal
    // that follows is what ends it.
    EXPECT_EQ(bot.process().wait(0ms), std::nullopt);
    bot.process().signal(SIGTERM);
    EXPECT_EQ(bot.process().wait(patience), 0);
    EXPECT_EQ(sandbox.stop(), 0);  // under the sanitizers, also: no leak
}

// ---- the README's run command -----------------------------------------------------------------

// Ends whatever the script left in its process group, should a test fail half-way.
struct GroupReaper {
    // Has to be the id of a real process group. kill() takes a negative number as a group, but -0
    // would mean the caller's own group, and the test program would end itself. If the group has
    // already gone, the call fails without effect.
    pid_t group;
    ~GroupReaper() { ::kill(-group, SIGKILL); }
};

// Signal 0 delivers nothing and only checks whether the target exists. ESRCH is required because
// kill() can also fail for lack of permission, which would mean that a process is still there.
bool groupGone(pid_t group) { return ::kill(-group, 0) != 0 && errno == ESRCH; }

TEST(RunScript, RunsTheBotThereOrWithTheSandboxAndStopsBothOnCtrlC) {
    const std::string script =
        (std::filesystem::path(PINGBOT_SOURCE_DIR) / "scripts/run.sh").string();
    // The script is pointed at the directory of the binary under test, so that it runs this build
    // and not another one in the source tree.
    const std::string buildDirectory = std::filesystem::path(PINGBOT_BINARY).parent_path().string();
    for (bool withEnvFile : {false, true}) {
        SCOPED_TRACE(withEnvFile ? "with .env: the bot there" : "without .env: the sandbox");
        TempDir directory;
        // Declared before the script's process and so destroyed after it: the sandbox outlives the
        // bot that is connected to it, even when an assertion leaves the loop early.
        std::unique_ptr<Sandbox> ownSandbox;
        if (withEnvFile) {
            ownSandbox = std::make_unique<Sandbox>();
            directory.write(".env",
                            "TOKEN=" + token + "\nDISCORD_ORIGIN=" + ownSandbox->rest() + "\n");
        }
        // The temporary directory is the script's working directory, and whether it holds a .env
        // file is the one difference between the two rounds.
        ChildProcess run(
            "/bin/bash",
            ProcessOptions{{script},
                           directory.path(),
                           minimalEnvironment({{"PINGBOT_BUILD_DIR", buildDirectory}})});
        // Declared after `run`, hence destroyed before it. SIGKILL thus reaches the whole group,
        // the script's children included, while the process object still exists.
        GroupReaper reaper{run.pid()};
        ASSERT_TRUE(run.waitForOutput(banner, patience))
            << run.standardOutput() << run.standardError();
        if (withEnvFile) {
            ownSandbox->say("ping");
            ASSERT_TRUE(eventually(*ownSandbox, [&] { return !ownSandbox->replies().empty(); }));
        } else {
            // Without a .env the script starts a sandbox of its own, whose control port the test
            // does not know. The line typed on its standard input is said in the channel, and the
            // answer is read from the transcript on its output.
            run.writeInput("ping\n");
            ASSERT_TRUE(run.waitForOutput("pingbot: Pong!", patience)) << run.standardOutput();
        }
        // Ctrl-C at a terminal: SIGINT to the whole foreground process group.
        ::kill(-run.pid(), SIGINT);
        EXPECT_EQ(run.wait(patience), 0) << run.standardOutput() << run.standardError();
        if (withEnvFile) {
            ASSERT_TRUE(eventually(*ownSandbox, [&] {
                auto seen = ownSandbox->connections();
                return !seen.empty() && seen.back().ended;
            }));
            EXPECT_EQ(ownSandbox->connections().back().clientCloseCode, 1000);
        } else {
            // There are no records to query in this round, so the transcript has to show that the
            // bot closed with 1000 and was not simply cut off.
            EXPECT_NE(run.standardOutput().find("closed by the client with code 1000"),
                      std::string::npos)
                << run.standardOutput();
        }
        // The script's exit says nothing about its children, which may still be ending or have
        // been left running. Polling allows them time, and the group counts as gone only when its
        // last process is.
        EXPECT_TRUE(waitUntil([&] { return groupGone(run.pid()); }))
            << "the script left processes behind";
        expectNoSanitizerReport(run.standardError(), "the bot or the sandbox");
    }
}

}  // namespace
}  // namespace pingbot::testing
