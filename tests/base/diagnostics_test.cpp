// Diagnostic lines and the standard line writer: the operation name from GCC's own signatures,
// the exact line, the level test before formatting, and whole lines on standard error.

#include "base/diagnostics.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <functional>
#include <mutex>
#include <regex>
#include <source_location>
#include <string>
#include <thread>
#include <vector>

#include "base/line_writer.hpp"
#include "base/result.hpp"

// Counts how often it is formatted, to show that a suppressed line formats nothing.
struct CountedArgument {
    // Shared by pointer because the argument is passed as a temporary: the count has to outlive it
    // and add up over several calls. The test owns the integer.
    int* formatted;
};
template <>
struct fmt::formatter<CountedArgument> : fmt::formatter<int> {
    // Counts through the pointer, so it works although the argument is const. The new count is
    // also what gets printed.
    auto format(const CountedArgument& argument, fmt::format_context& context) const {
        ++*argument.formatted;
        return fmt::formatter<int>::format(*argument.formatted, context);
    }
};

namespace pingbot::base {
namespace {

using Here = std::source_location;

// Functions of the shapes the client is written in, each returning GCC's signature of itself.
Result<std::string> lookup(std::string_view) { return Here::current().function_name(); }

// Each member is a signature shape that makes the bare name hard to find. Members that can return
// a string return their signature; the constructor stores it, and those with another return type,
// or none, write it to a string the caller supplies.
struct Probe {
    std::string made;
    std::string* unmade = nullptr;
    Probe() : made(Here::current().function_name()) {}
    // The destructor can return nothing, so it writes to this string, which must outlive the
    // object. With the default constructor the pointer stays null and nothing is written.
    explicit Probe(std::string* out) : unmade(out) {}
    ~Probe() {
        if (unmade) *unmade = Here::current().function_name();
    }
    Result<> openGateway(std::string& out) {
        out = Here::current().function_name();
        return {};
    }
    std::string restRequest(std::string_view, const std::vector<int>&) const {
        return Here::current().function_name();
    }
    std::string withLambda() {
        // Inside a lambda, GCC's signature names the enclosing function and then the lambda. The
        // test expects the enclosing function's name.
        return [] { return std::string(Here::current().function_name()); }();
    }
    std::string withNestedLambda() {
        auto outer = [](int) {
            return [] { return std::string(Here::current().function_name()); }();
        };
        return outer(1);
    }
    // For a template GCC appends the deduced types in a "[with T = ...]" clause, so brackets and
    // commas also follow the parameter list.
    template <class T>
    std::string convert(T) {
        return Here::current().function_name();
    }
    // The name itself contains parentheses, so the first "(" does not start the parameter list
    // here.
    std::string operator()() const { return Here::current().function_name(); }
    // Here and in the next operator, "<" belongs to the name and opens no template argument list.
    std::string operator<(const Probe&) const { return Here::current().function_name(); }
    std::string operator<<(int) const { return Here::current().function_name(); }
    // A conversion operator's name contains a space and a type, so cutting at the last space would
    // lose "operator".
    explicit operator std::string() const { return Here::current().function_name(); }
    // The return type has its own parentheses and angle brackets ahead of the name.
    static std::function<std::string(int)> factory(std::string& out) {
        out = Here::current().function_name();
        return {};
    }
    // The declarator of a returned function pointer wraps around the name, so the "(int)" at the
    // end belongs to the return type and not to this function's parameters.
    static void (*pointerFactory(std::string& out))(int) {
        out = Here::current().function_name();
        return nullptr;
    }
};

template <class T>
struct Box {
    std::string put(T) { return Here::current().function_name(); }
    std::string putFromLambda(T) {
        return [] { return std::string(Here::current().function_name()); }();
    }
};

TEST(BareOperationName, FromGccSignatures) {
    // These are filled before the table below is built, because it copies their values. The
    // destructor's name is there only once the inner block has ended.
    std::string openName, factoryName, pointerName, destructorName;
    Probe probe;
    (void)probe.openGateway(openName);
    Probe::factory(factoryName);
    Probe::pointerFactory(pointerName);
    { Probe gone(&destructorName); }

    const struct Case {
        std::string signature;
        std::string bare;
    } cases[] = {
        {*lookup(""), "lookup"},
        {openName, "openGateway"},
        {probe.restRequest("", {}), "restRequest"},
        {probe.made, "Probe"},
        {destructorName, "~Probe"},
        {probe.withLambda(), "withLambda"},
        {probe.withNestedLambda(), "withNestedLambda"},
        {probe.convert(std::vector<std::pair<int, int>>{}), "convert"},
        {probe(), "operator()"},
        {probe < probe, "operator<"},
        {probe << 1, "operator<<"},
        {static_cast<std::string>(probe), "operator std::string"},
        {factoryName, "factory"},
        {pointerName, "pointerFactory"},
        {Box<std::vector<int>>{}.put({}), "put"},
        {Box<int>{}.putFromLambda(1), "putFromLambda"},
        {"main", "main"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.signature);
        EXPECT_EQ(bareOperationName(c.signature), c.bare);
    }
}

// Lines sent to a sink instead of standard error.
struct Captured {
    // Guards the lines against a sink that is called from several threads.
    std::mutex lock;
    std::vector<std::string> lines;
    // The sink keeps a pointer to this object, so a Captured must be declared before the
    // Diagnostics that uses it.
    Diagnostics::LineSink sink() {
        return [this](std::string_view line) {
            std::lock_guard guard(lock);
            lines.emplace_back(line);
        };
    }
};

// Matches 20 characters: 10 of date, a space, 8 of time and a space.
const std::regex datePrefix(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");

TEST(Diagnostics, WritesTheWholeLine) {
    Captured captured;
    Diagnostics diagnostics(levelDebug, captured.sink());
    diagnostics.writeDiagnostic(levelWarning, "value {} and {}", 5, std::string("text"));
    // The line number of the call just above. The expected texts count on from it (+2 and +3), so
    // these calls must keep their places relative to each other.
    const int reportLine = __LINE__ - 1;
    diagnostics.writeDiagnostic(levelError, "ends with its own line feed\n");
    diagnostics.writeDiagnostic(levelDebug, "");

    ASSERT_EQ(captured.lines.size(), 3u);
    // The writer adds a line feed even when the message ends with one, hence two in the second
    // text. An empty message still leaves the space after the function name.
    const std::string expected[] = {
        "[PB1] diagnostics_test.cpp:" + std::to_string(reportLine) +
            ":TestBody() value 5 and text\n",
        "[PB0] diagnostics_test.cpp:" + std::to_string(reportLine + 2) +
            ":TestBody() ends with its own line feed\n\n",
        "[PB3] diagnostics_test.cpp:" + std::to_string(reportLine + 3) + ":TestBody() \n",
    };
    for (size_t i = 0; i < captured.lines.size(); ++i) {
        SCOPED_TRACE(captured.lines[i]);
        std::smatch date;
        // match_continuous ties the match to the start of the line; a date further in would not
        // count.
        ASSERT_TRUE(std::regex_search(captured.lines[i], date, datePrefix,
                                      std::regex_constants::match_continuous));
        EXPECT_EQ(captured.lines[i].substr(date.length()), expected[i]);
    }
}

TEST(Diagnostics, LevelIsTestedBeforeFormatting) {
    // A line passes when its level is not above the setting. Levels run from 0 to 3, so setting 2
    // lets three lines through and -1 none.
    for (int setting : {-1, 0, 1, 2, 3}) {
        SCOPED_TRACE("diagnosticLevel " + std::to_string(setting));
        Captured captured;
        Diagnostics diagnostics(setting, captured.sink());
        int formatted = 0;
        for (int level : {levelError, levelWarning, levelInfo, levelDebug}) {
            diagnostics.writeDiagnostic(level, "line {}", CountedArgument{&formatted});
        }
        EXPECT_EQ(captured.lines.size(), static_cast<size_t>(setting + 1));
        // Equal to the number of lines: a suppressed line formats nothing, and a written one
        // formats its argument exactly once.
        EXPECT_EQ(formatted, setting + 1);
    }
    Captured captured;
    Diagnostics diagnostics(levelError, captured.sink());
    // A changed level applies from the next call on, in both directions: -1 silences even errors,
    // then debug lines pass.
    diagnostics.setLevel(-1);
    diagnostics.writeDiagnostic(levelError, "silenced");
    diagnostics.setLevel(levelDebug);
    diagnostics.writeDiagnostic(levelDebug, "let through");
    ASSERT_EQ(captured.lines.size(), 1u);
    EXPECT_NE(captured.lines[0].find("[PB3]"), std::string::npos);
}

TEST(LineWriter, DateAndTrailingLineFeed) {
    // Local time, as the C library gives it now (retried across a change of second).
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        char expected[32];
        std::strftime(expected, sizeof expected, "%Y/%m/%d %H:%M:%S", &local);
        std::string stamp = localTimestamp();
        // If the second changed in between, the stamp may rightly differ from the expected text,
        // so the attempt is not compared.
        if (std::time(nullptr) != now) continue;
        EXPECT_EQ(stamp, expected);
        break;
    }
    // A line feed is added only where the text does not end with one, and existing ones are kept:
    // "two\n\n" keeps both.
    const struct Case {
        std::string text;
        std::string tail;
    } cases[] = {{"Error loading .env file.", " Error loading .env file.\n"},
                 {"ends\n", " ends\n"},
                 {"two\n\n", " two\n\n"},
                 {"", " \n"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string line = formatStandardLine(c.text);
        ASSERT_EQ(line.size(), 19 + c.tail.size());
        // The timestamp is 19 characters; the space at index 19 is checked twice, as the end of
        // the prefix and as the start of the tail.
        EXPECT_TRUE(std::regex_match(line.substr(0, 20), datePrefix));
        EXPECT_EQ(line.substr(19), c.tail);
    }
}

// Long lines from several threads reach standard error whole, one after another: a line longer
// than a pipe's atomic write would interleave without the writer's lock.
TEST(LineWriter, LinesFromManyThreadsNeverInterleave) {
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    // Keeps the real standard error so that it can be put back after the test.
    const int savedError = ::dup(STDERR_FILENO);
    ASSERT_GE(savedError, 0);
    ASSERT_GE(::dup2(pipeEnds[1], STDERR_FILENO), 0);
    ::close(pipeEnds[1]);

    std::string received;
    // Must run while the writers do: they send about 1.6 MB, far more than the pipe holds, and
    // would block for good without a reader. Only this thread touches the received text until it
    // is joined.
    std::thread reader([&] {
        char buffer[65536];
        for (ssize_t got; (got = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0;)
            received.append(buffer, got);
    });
    // Well above the 4096 bytes that Linux writes to a pipe atomically.
    const size_t bodyLength = 20000;
    std::vector<std::thread> writers;
    for (char mark : {'a', 'b', 'c', 'd'}) {
        writers.emplace_back([mark, bodyLength] {
            for (int i = 0; i < 20; ++i) writeStandardLine(std::string(bodyLength, mark));
        });
    }
    // Joining first makes the diagnostic line below the last one, at index 80 after 4 x 20 lines.
    for (auto& writer : writers) writer.join();
    // No sink is given, so this line goes to standard error, which is the pipe at this point.
    Diagnostics(levelError).writeDiagnostic(levelError, "through the default writer");
    ::dup2(savedError, STDERR_FILENO);  // closes the pipe's last write end: the reader sees the end
    ::close(savedError);
    reader.join();
    ::close(pipeEnds[0]);

    size_t lines = 0;
    size_t start = 0;
    for (size_t end; (end = received.find('\n', start)) != std::string::npos;
         start = end + 1, ++lines) {
        std::string line = received.substr(start, end - start);
        if (lines == 80) {
            EXPECT_NE(line.find("[PB0] diagnostics_test.cpp:"), std::string::npos) << line;
            continue;
        }
        ASSERT_EQ(line.size(), 20 + bodyLength) << "line " << lines;
        // The first 20 characters are the date prefix and line[20] is the first mark; any
        // different character after it comes from another thread's line.
        EXPECT_EQ(line.find_first_not_of(line[20], 20), std::string::npos) << "line " << lines;
    }
    EXPECT_EQ(lines, 81u);
    // The start is now just past the last line feed, so equality means that no unfinished line is
    // left over.
    EXPECT_EQ(start, received.size());
}

}  // namespace
}  // namespace pingbot::base
