// End-to-end tests of the bot under the limits of the process around it: standard streams that
// nobody reads, files at their size limit, and a small stack limit. The bot keeps answering, and
// ends as usual when told to.

#include <sys/resource.h>
#include <sys/stat.h>

#include "e2e_support.hpp"

namespace pingbot::testing {
namespace {

// Says ping once the bot has identified and expects the one answer; then ends the bot with
// SIGTERM and expects status 0 and the close code 1000.
void expectAnswersAndEndsOnSigterm(Sandbox& sandbox, Bot& bot) {
    ASSERT_TRUE(eventually(sandbox, [&] { return sandbox.identifies().size() == 1; }))
        << bot.process().everyErrorLine();
    sandbox.say("ping");
    ASSERT_TRUE(eventually(sandbox, [&] { return sandbox.replies().size() == 1; }));
    EXPECT_EQ(sandbox.replies(), std::vector<std::string>{"Pong!"});
    bot.process().signal(SIGTERM);
    EXPECT_EQ(bot.process().wait(patience), 0);
    ASSERT_TRUE(eventually(sandbox, [&] {
        auto seen = sandbox.connections();
        return !seen.empty() && seen.back().ended;
    }));
    EXPECT_EQ(sandbox.connections().back().clientCloseCode, 1000);
}

// ---- standard streams nobody reads ----------------------------------------------------------

struct Unread {
    const char* name;
    bool output;
    bool error;
};
const Unread unreadStreams[] = {
    {"standard error", false, true}, {"standard output", true, false}, {"both", true, true}};

// A full pipe whose reader is alive but never reads, as under a stalled supervisor: the log
// waits, the bot does not. At the debug level every message writes lines.
TEST(UnreadStreams, TheBotAnswersAndEndsOnSigterm) {
    for (const Unread& c : unreadStreams) {
        SCOPED_TRACE(c.name);
        Sandbox sandbox;
        Bot bot(sandbox.rest(), {{"PINGBOT_LOG_LEVEL", "3"}},
                ProcessOptions{.outputNobodyReads = c.output, .errorNobodyReads = c.error});
        expectAnswersAndEndsOnSigterm(sandbox, bot);
    }
}

// The lines written just before the end still reach the stream that takes them; the one that
// takes nothing delays the end only briefly.
TEST(UnreadStreams, TheLastLinesReachTheStreamThatTakesThem) {
    for (const Unread& c : {unreadStreams[0], unreadStreams[1]}) {
        SCOPED_TRACE(c.name);
        Sandbox sandbox;
        Bot bot(sandbox.rest(), {{"PINGBOT_LOG_LEVEL", "3"}},
                ProcessOptions{.outputNobodyReads = c.output, .errorNobodyReads = c.error},
                "not-the-token");
        EXPECT_EQ(bot.process().wait(patience), 78);
        if (c.error) {
            EXPECT_EQ(bot.process().standardOutput(),
                      "Error opening connection, HTTP 401 Unauthorized, {\"message\": \"401: "
                      "Unauthorized\", \"code\": 0}\n");
        } else {
            const auto lines = linesOf(bot.process().standardError());
            ASSERT_EQ(lines.size(), 1u) << bot.process().everyErrorLine();
            EXPECT_TRUE(contains(lines[0], "[PB0]")) << lines[0];
        }
    }
}

// Standard output and error in one pipe ("2>&1"): the lines come in the order they were
// written, each whole, the refusal's error line before the line on standard output.
TEST(SharedStream, OutputAndErrorKeepTheirOrder) {
    Sandbox sandbox;
    Bot bot(sandbox.rest(), {{"PINGBOT_LOG_LEVEL", "3"}}, ProcessOptions{.errorIntoOutput = true},
            "not-the-token");
    EXPECT_EQ(bot.process().wait(patience), 78);
    const auto lines = linesOf(bot.process().standardOutput());
    ASSERT_GE(lines.size(), 3u) << bot.process().standardOutput();
    size_t errorLine = lines.size();
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        EXPECT_TRUE(beginsEntry(lines[i])) << "not a whole line: " << lines[i];
        if (contains(lines[i], "[PB0]")) errorLine = i;
    }
    EXPECT_LT(errorLine, lines.size() - 1) << bot.process().standardOutput();
    EXPECT_EQ(lines.back(),
              "Error opening connection, HTTP 401 Unauthorized, {\"message\": \"401: "
              "Unauthorized\", \"code\": 0}");
}

// ---- a file size limit ------------------------------------------------------------------------

// Standard output and error are files already at the size limit ("ulimit -f"): each write fails,
// at the banner and at the first line of the log, and the bot goes on.
TEST(FileSizeLimit, OutputFilesAtTheLimitDoNotEndTheBot) {
    constexpr rlim_t limit = 4096;
    for (const char* level : {"0", "3"}) {
        SCOPED_TRACE(std::string("PINGBOT_LOG_LEVEL=") + level);
        TempDir files;
        const std::string full(limit, '.');
        ProcessOptions streams{.outputFile = files.write("out", full),
                               .errorFile = files.write("err", full)};
        streams.limits.push_back({RLIMIT_FSIZE, limit, limit});
        Sandbox sandbox;
        Bot bot(sandbox.rest(), {{"PINGBOT_LOG_LEVEL", level}}, streams);
        expectAnswersAndEndsOnSigterm(sandbox, bot);
        for (const char* name : {"out", "err"}) {
            struct stat status {};
            ASSERT_EQ(::stat((files.path() + "/" + name).c_str(), &status), 0);
            EXPECT_EQ(status.st_size, static_cast<off_t>(limit)) << name;
        }
    }
}

// ---- a small stack limit ----------------------------------------------------------------------

constexpr rlim_t smallStack = 64 * 1024;

// The deepest paths the bot takes: TLS with compressed messages, and TLS through a proxy, each
// with the diagnostics of the debug level.
TEST(StackLimit, TheBotRunsUnderASmallStackLimit) {
    for (bool throughProxy : {false, true}) {
        SCOPED_TRACE(throughProxy ? "tls through a proxy" : "tls and zlib");
        const std::string host = "discord.sandbox.test";
        Sandbox sandbox(SandboxSetup{
            .tls = true, .compress = !throughProxy, .host = throughProxy ? host : std::string()});
        ConnectProxy::Options proxyOptions;
        proxyOptions.hostAliases[host] = "127.0.0.1";
        ConnectProxy proxy(proxyOptions);
        std::map<std::string, std::string> environment{{"SSL_CERT_FILE", sandbox.ca()},
                                                       {"PINGBOT_LOG_LEVEL", "3"}};
        if (throughProxy) environment["HTTPS_PROXY"] = proxy.url();
        ProcessOptions streams;
        streams.limits.push_back({RLIMIT_STACK, smallStack, RLIM_INFINITY});
        Bot bot(sandbox.rest(), environment, streams);
        expectAnswersAndEndsOnSigterm(sandbox, bot);
        EXPECT_EQ(bot.process().standardOutput(), banner);
        EXPECT_EQ(bot.process().standardError(), "");
    }
}

// A hard limit below what the bot needs cannot be raised: one line says so, and the bot ends
// before it connects.
TEST(StackLimit, AHardLimitTooSmallEndsTheStartWithOneLine) {
    Sandbox sandbox;
    ProcessOptions streams;
    streams.limits.push_back({RLIMIT_STACK, smallStack, smallStack});
    Bot bot(sandbox.rest(), {}, streams);
    EXPECT_EQ(bot.process().wait(patience), 1);
    static const std::regex line(
        "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Error in the process's limits, the "
        "stack limit \\(ulimit -s\\) of 64 KiB is below the [0-9]+ KiB the bot needs\n");
    const std::string errors = bot.process().everyErrorLine();
    EXPECT_TRUE(std::regex_match(errors, line)) << errors;
    EXPECT_EQ(bot.process().standardOutput(), "");
    EXPECT_TRUE(sandbox.requests().empty());
}

}  // namespace
}  // namespace pingbot::testing
