// The start-up step: loading .env from the working directory, the fatal line when that fails,
// the token the run goes on with, and the diagnostic level from PINGBOT_LOG_LEVEL.

#include "main/startup.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "main/commands_setting.hpp"
#include "main/log_level.hpp"
#include "testkit/process.hpp"

namespace pingbot {
namespace {

using namespace std::string_literals;

// A loopback origin where nothing listens: the port was free a moment ago. The binary under
// test never reaches the real service this way.
std::string closedLoopbackOrigin() {
    // No data ever passes through this socket. It exists to have the kernel name a free loopback
    // port, and it is never put into the listening state.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port in address is still zero from the value-initialisation, so bind lets the kernel
    // pick one and getsockname writes the choice back into address. The && chain stops at the
    // first failure, so a descriptor of -1 never reaches bind.
    const bool bound = fd >= 0 &&
                       ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    // Closing gives the port up before the URL is used, so a connection to it is refused at once
    // instead of waiting for an answer.
    if (fd >= 0) ::close(fd);
    EXPECT_TRUE(bound);
    return "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
}

// Runs the real binary to its end with dir as its working directory, which is where it looks for
// .env. The map is taken by value, so adding the origin leaves the caller's copy alone.
testing::ProcessResult runBinaryIn(const testing::TempDir& dir,
                                   std::map<std::string, std::string> extraEnvironment = {}) {
    // Assigned after the caller's entries are in place, so no test can point the binary at another
    // origin by accident.
    extraEnvironment["DISCORD_ORIGIN"] = closedLoopbackOrigin();
    testing::ProcessOptions options;
    options.workingDirectory = dir.path();
    options.environment = testing::minimalEnvironment(extraEnvironment);
    testing::ProcessResult result = testing::runToEnd(PINGBOT_BINARY, options);
    // Checked here so that each run in this file also fails on a sanitizer finding. EXPECT rather
    // than ASSERT lets the result still be returned to the caller.
    const std::string report = testing::sanitizerReport(result.standardError);
    EXPECT_TRUE(report.empty()) << "the bot:\n" << report;
    return result;
}

// regex_match must consume the whole of standard error, so a second line, or text before the
// timestamp, fails as surely as a missing message.
void expectFatalStartupLine(const testing::ProcessResult& result) {
    static const std::regex fatalLine(
        "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Error loading \\.env file\\.\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(std::regex_match(result.standardError, fatalLine)) << result.standardError;
    EXPECT_EQ(result.standardOutput, "");
}

// Start-up passed: the lifecycle tried to connect (nothing listens), said why it could not, and
// ended with the status of a failure.
void expectPastStartup(const testing::ProcessResult& result) {
    static const std::string prefix = "Error opening connection, ";
    EXPECT_EQ(result.status, 1);
    const std::string& out = result.standardOutput;
    // The prefix is 26 characters, so the size must be at least 28: the prefix, one character of
    // reason and the line feed. The first line feed must also be the last character, which limits
    // the output to a single line.
    EXPECT_TRUE(out.starts_with(prefix) && out.size() > prefix.size() + 1 && out.back() == '\n' &&
                out.find('\n') == out.size() - 1)
        << out;
    EXPECT_EQ(out.find("Bot is now running"), std::string::npos) << out;
    // Standard error need not be empty here; it must only lack the fatal line.
    EXPECT_EQ(result.standardError.find("Error loading .env file."), std::string::npos)
        << result.standardError;
}

TEST(Startup, LoadFailuresEndWithTheFatalLineAndStatusOne) {
    struct Case {
        std::string description;
        std::function<void(const testing::TempDir&)> prepare;
    };
    // Each prepare function sets up one broken directory. The cases cover a file that is absent,
    // one that is not a regular file and one whose text does not parse.
    const std::vector<Case> cases = {
        {"no .env in the working directory",
         [](const testing::TempDir& dir) {
             // Two decoys: a file without the leading dot and a .env one level down. Neither may
             // be picked up in place of the missing one.
             dir.write("env", "TOKEN=elsewhere\n");
             std::filesystem::create_directory(dir.path() + "/sub");
             dir.write("sub/.env", "TOKEN=below\n");
         }},
        {".env is a directory",
         [](const testing::TempDir& dir) {
             std::filesystem::create_directory(dir.path() + "/.env");
         }},
        {".env is a symlink to /dev/zero",
         [](const testing::TempDir& dir) {
             // Reading this target would never reach an end, so a loader that reads until end of
             // file would hang or exhaust memory instead of printing the line.
             std::filesystem::create_symlink("/dev/zero", dir.path() + "/.env");
         }},
        {".env is a FIFO that nobody writes to",
         [](const testing::TempDir& dir) {
             // A plain blocking open of a FIFO for reading waits for a writer, so this case also
             // proves that start-up does not hang. A failed ASSERT leaves only the lambda, not the
             // test.
             ASSERT_EQ(::mkfifo((dir.path() + "/.env").c_str(), 0600), 0);
         }},
        {"grammar error on the last line",
         [](const testing::TempDir& dir) {
             // The first two lines are valid and the hyphen in the third name is not, so one late
             // error must reject the whole file.
             dir.write(".env", "TOKEN=abc\nGREETING=\"hello\"\nBROKEN-NAME=x\n");
         }},
        {"unterminated quote at the end",
         [](const testing::TempDir& dir) { dir.write(".env", "TOKEN=abc\nGREETING=\"hello\n"); }},
        {"byte-order mark",
         [](const testing::TempDir& dir) { dir.write(".env", "\xEF\xBB\xBFTOKEN=abc\n"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        testing::TempDir dir;
        c.prepare(dir);
        // A token in the started environment does not save a run whose .env fails.
        expectFatalStartupLine(runBinaryIn(dir, {{"TOKEN", "from-environment"}}));
    }
}

TEST(Startup, UnreadableEnvFileIsFatal) {
    // The superuser can read a file of mode 0, so the load would succeed and the expectation below
    // would fail for no fault of the binary.
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
    testing::TempDir dir;
    const std::string path = dir.write(".env", "TOKEN=abc\n");
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    expectFatalStartupLine(runBinaryIn(dir));
}

TEST(Startup, LoadableEnvFilesLeadToTheConnectionAttempt) {
    // None of these needs to yield a token: start-up goes on to the connection attempt even with
    // an empty one. The s suffix on the last entry keeps the text after its embedded NUL, which a
    // plain literal would lose.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"empty", ""},
        {"blank lines and comments only", "\n  \n# TOKEN=commented\n\t# more\n"},
        {"a token and more", "# bot settings\nexport TOKEN=\"abc.def\"\nGREETING: hello # note\n"},
        {"CR LF line ends", "TOKEN=abc\r\nOTHER='x'\r\n"},
        {"empty names, NUL values", "=nameless\nNUL=\"a\0b\"\nlast"s},
    };
    for (const auto& [description, text] : files) {
        SCOPED_TRACE(description);
        testing::TempDir dir;
        dir.write(".env", text);
        expectPastStartup(runBinaryIn(dir));
        // An empty TOKEN that is already set still wins over the file, so this run has no token
        // even where the file defines one.
        expectPastStartup(runBinaryIn(dir, {{"TOKEN", ""}}));
    }
}

// The token through the real start-up step, in this process: the fixture gives each case its own
// working directory and puts back the directory and TOKEN afterwards.
class StartupToken : public ::testing::Test {
  protected:
    void SetUp() override {
        char buffer[PATH_MAX];
        ASSERT_NE(::getcwd(buffer, sizeof buffer), nullptr);
        previousDirectory_ = buffer;
        // The value is copied because the pointer from getenv may not survive the setenv and
        // unsetenv calls in the tests.
        if (const char* token = std::getenv("TOKEN")) previousToken_ = token;
        ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
    }
    // Runs before dir_ is destroyed, so the process has left the temporary directory by the time
    // that object goes away.
    void TearDown() override {
        (void)::chdir(previousDirectory_.c_str());
        if (previousToken_) {
            ::setenv("TOKEN", previousToken_->c_str(), 1);
        } else {
            ::unsetenv("TOKEN");
        }
    }

    testing::TempDir dir_;
    std::string previousDirectory_;
    // Empty means TOKEN was not set at all, which TearDown must tell apart from a TOKEN set to the
    // empty string.
    std::optional<std::string> previousToken_;
};

TEST_F(StartupToken, TheStartedEnvironmentWinsEvenWhenEmpty) {
    dir_.write(".env", "TOKEN=from-file\nCOPY=$TOKEN\n");
    ::setenv("TOKEN", "", 1);
    EXPECT_EQ(app::loadStartupToken(), "");
    ::setenv("TOKEN", "from-environment", 1);
    EXPECT_EQ(app::loadStartupToken(), "from-environment");
}

TEST_F(StartupToken, ComesFromTheFileByteForByteOrIsEmpty) {
    ::unsetenv("TOKEN");
    // The file holds a backslash and a t. Inside double quotes the reader drops that backslash and
    // keeps the letter, hence "spacedtand", while the quotes preserve the outer blanks.
    dir_.write(".env", "TOKEN=\"  spaced\\tand \xC3\xA9  \"\n");
    EXPECT_EQ(app::loadStartupToken(), "  spacedtand \xC3\xA9  ");

    ::unsetenv("TOKEN");
    // TOKEN is unset again before this load, since a value remaining from the first one would win
    // and hide that this file defines none.
    dir_.write(".env", "OTHER=1\n");
    EXPECT_EQ(app::loadStartupToken(), "");
}

TEST(LogLevel, UnsetOrEmptyIsZeroAndOnlyTheFourDigitsAreLevels) {
    struct Case {
        const char* value;
        int level;  // -1: not a level
    };
    // Forms that a lenient number parser would take, such as "03", " 3" and "+1", are rejected,
    // and the last value would overflow an int.
    const std::vector<Case> cases = {
        {nullptr, 0}, {"", 0},    {"0", 0},    {"1", 1},      {"2", 2},
        {"3", 3},     {"4", -1},  {"-1", -1},  {"03", -1},    {" 3", -1},
        {"3 ", -1},   {"+1", -1}, {"1.0", -1}, {"debug", -1}, {"9999999999999999999", -1},
    };
    for (const Case& c : cases) {
        // The null check comes first because building a std::string from a null pointer is
        // undefined.
        SCOPED_TRACE(c.value == nullptr ? "unset"s : "\"" + std::string(c.value) + "\"");
        auto level = app::parseLogLevel(c.value);
        if (c.level >= 0) {
            ASSERT_TRUE(level.has_value()) << level.error().text;
            EXPECT_EQ(*level, c.level);
        } else {
            ASSERT_FALSE(level.has_value());
            EXPECT_EQ(level.error().kind, ErrorKind::parse);
        }
    }
}

TEST(CommandsSetting, OnlyOnOffOrNothing) {
    struct Case {
        const char* value;
        std::optional<bool> enabled;  // none: not a value it takes
    };
    const std::vector<Case> cases = {
        {nullptr, true}, {"", true},  {"on", true}, {"off", false}, {"ON", {}},
        {"1", {}},       {"yes", {}}, {" on", {}},  {"off\n", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value == nullptr ? "unset"s : "\"" + std::string(c.value) + "\"");
        auto enabled = app::parseCommandsSetting(c.value, "MTA1.secret-token.xyz");
        // This asks whether a value is expected, not whether it is true: "off" holds false and
        // still takes this branch.
        if (c.enabled) {
            ASSERT_TRUE(enabled.has_value()) << enabled.error().text;
            EXPECT_EQ(*enabled, *c.enabled);
        } else {
            ASSERT_FALSE(enabled.has_value());
            EXPECT_EQ(enabled.error().kind, ErrorKind::parse);
            EXPECT_EQ(enabled.error().text.rfind("PINGBOT_COMMANDS is \"", 0), 0u);
        }
    }
    // The value is quoted safely: the token, should it land there, is left out.
    auto leaked = app::parseCommandsSetting("MTA1.secret-token.xyz", "MTA1.secret-token.xyz");
    ASSERT_FALSE(leaked.has_value());
    // Searching for the middle of the token also catches a message that shows only part of it.
    EXPECT_EQ(leaked.error().text.find("secret-token"), std::string::npos) << leaked.error().text;
}

TEST(LogLevel, TheErrorQuotesTheValueSafelyAndShort) {
    // The line feed and the escape byte must come out as the visible text \n and \x1b, so a
    // hostile-looking value can neither split the log line nor steer a terminal.
    auto level = app::parseLogLevel("2\n\x1b[31m");
    ASSERT_FALSE(level.has_value());
    EXPECT_EQ(level.error().text,
              "PINGBOT_LOG_LEVEL is \"2\\n\\x1b[31m\", not a level: 0 errors, 1 warnings, "
              "2 informational, 3 debug");
    auto longValue = app::parseLogLevel(std::string(500, '7').c_str());
    ASSERT_FALSE(longValue.has_value());
    EXPECT_LT(longValue.error().text.size(), 200u) << longValue.error().text;
}

TEST(LogLevel, AValueOfNoLevelEndsTheStartWithOneLineAndStatus78) {
    static const std::regex settingsLine(
        "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Error in settings, "
        "PINGBOT_LOG_LEVEL is \"(.*)\", not a level: 0 errors, 1 warnings, 2 informational, 3 "
        "debug\n");
    struct Case {
        const char* description;
        std::string envText;
        std::map<std::string, std::string> environment;
        std::string quoted;
    };
    // In the last case $TOKEN expands to 70 letters, giving a value of 71. The token has to be
    // replaced before the value is shortened, because a cut token would no longer match and its
    // start would show.
    const std::vector<Case> cases = {
        {"from the environment", "", {{"PINGBOT_LOG_LEVEL", "verbose"}}, "verbose"},
        {"from .env", "PINGBOT_LOG_LEVEL=4\n", {}, "4"},
        // Longer than the part of a value that the line quotes: no piece of it shows.
        {"the token pasted in",
         "TOKEN=" + std::string(70, 't') + "\nPINGBOT_LOG_LEVEL=x$TOKEN\n",
         {},
         "x<token>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        testing::TempDir dir;
        dir.write(".env", c.envText);
        auto result = runBinaryIn(dir, c.environment);
        // This status differs from the 1 that a failed .env load or a failed connection gives, so
        // a caller can tell a bad setting apart.
        EXPECT_EQ(result.status, 78);
        std::smatch match;
        // ASSERT, because the captured group read below has meaning only after a match. The dot
        // does not match a line feed, so the quoted value stays on one line.
        ASSERT_TRUE(std::regex_match(result.standardError, match, settingsLine))
            << result.standardError;
        EXPECT_EQ(match[1].str(), c.quoted);
        EXPECT_EQ(result.standardOutput, "") << "tried to connect";
    }
}

TEST(LogLevel, EveryLevelFromEnvFileLeadsToTheConnectionAttempt) {
    // The empty string writes a line with nothing after the equals sign, which counts as level 0
    // just like an unset variable.
    for (const char* value : {"", "0", "1", "2", "3"}) {
        SCOPED_TRACE("\"" + std::string(value) + "\"");
        testing::TempDir dir;
        dir.write(".env", "PINGBOT_LOG_LEVEL=" + std::string(value) + "\n");
        expectPastStartup(runBinaryIn(dir));
    }
}

}  // namespace
}  // namespace pingbot
