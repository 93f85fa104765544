// The .env reader: the grammar as a table of files, the byte-level rules, and how a loaded file
// reaches the process environment.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "envfile/env_file.hpp"
#include "testkit/process.hpp"

namespace pingbot {
namespace {

using envfile::EnvironmentTable;
using envfile::parseEnvironmentText;

using namespace std::string_literals;

// What a file should give: its pairs, or the exact text of its parse error.
struct Expected {
    std::optional<EnvironmentTable> pairs;
    std::string error;
};
Expected pairs(EnvironmentTable table) { return {std::move(table), {}}; }
Expected error(std::string text) { return {std::nullopt, std::move(text)}; }

// Makes control and high bytes visible in a trace.
std::string visible(std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        out += (c >= 0x20 && c < 0x7F) ? std::string(1, static_cast<char>(c))
                                       : fmt::format("\\x{:02x}", c);
    }
    return out;
}

void expectParse(const std::string& text, const Expected& expected) {
    SCOPED_TRACE("file: \"" + visible(text) + "\"");
    auto parsed = parseEnvironmentText(text);
    if (expected.pairs) {
        ASSERT_TRUE(parsed.has_value()) << parsed.error().text;
        EXPECT_EQ(*parsed, *expected.pairs);
    } else {
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error().kind, ErrorKind::parse);
        EXPECT_EQ(parsed.error().text, expected.error);
    }
}

void expectParseTable(const std::vector<std::pair<std::string, Expected>>& cases) {
    for (const auto& [text, expected] : cases) expectParse(text, expected);
}

TEST(EnvironmentFileGrammar, FilesGiveTheirPairsOrTheirError) {
    const std::string bom = "\xEF\xBB\xBF";
    expectParseTable({
        // Names and separators.
        {"GREETING=hello", pairs({{"GREETING", "hello"}})},
        {"GREETING = hello ", pairs({{"GREETING", "hello"}})},
        {"GREETING: hello", pairs({{"GREETING", "hello"}})},
        {"export GREETING=hello", pairs({{"GREETING", "hello"}})},
        {"export \t GREETING=hello", pairs({{"GREETING", "hello"}})},
        {"exportGREETING=hello", pairs({{"exportGREETING", "hello"}})},
        {"export=hello", pairs({{"export", "hello"}})},
        {"export\nA=1", error(R"(unexpected character "\n" in variable name near "export\nA=1")")},
        {"MY NAME=x", pairs({{"MY NAME", "x"}})},
        {"A:B=C", pairs({{"A", "B=C"}})},
        {"LINK=x=y", pairs({{"LINK", "x=y"}})},
        {"1A=x\nA.B=x", pairs({{"1A", "x"}, {"A.B", "x"}})},
        {"A-B=x", error(R"(unexpected character "-" in variable name near "A-B=x")")},
        {"A#B=x", error(R"(unexpected character "#" in variable name near "A#B=x")")},
        {"A$=x", error(R"(unexpected character "$" in variable name near "A$=x")")},
        {"  A=1\n\n\t B=2", pairs({{"A", "1"}, {"B", "2"}})},
        // Inline comments.
        {"A=1 # note", pairs({{"A", "1"}})},
        {"A=1# note", pairs({{"A", "1# note"}})},
        {"A= # note", pairs({{"A", "# note"}})},
        {"A=a #b #c", pairs({{"A", "a #b"}})},
        {"A=a\t#b", pairs({{"A", "a"}})},
        {"# note\nA=1", pairs({{"A", "1"}})},
        {"# note", pairs({})},
        {"A=1 # note\n# B=2\n  # C=3\nD=4", pairs({{"A", "1"}, {"D", "4"}})},
        // Quoted values and what may follow them.
        {"A=\"x # y\"", pairs({{"A", "x # y"}})},
        {"A=\"x\" # note", pairs({{"A", "x"}})},
        {"A=\"x\" B=\"y\"", pairs({{"A", "x"}, {"B", "y"}})},
        {"A=\"x\"y=1", pairs({{"A", "x"}, {"y", "1"}})},
        {"A=\"x\";", error(R"(unexpected character ";" in variable name near ";")")},
        {"A=\"x\" junk\n", error(R"(unexpected character "\n" in variable name near "junk\n")")},
        {"A=\"a\nb\"", pairs({{"A", "a\nb"}})},
        {"A='a\nb'", pairs({{"A", "a\nb"}})},
        // Escapes.
        {R"(A="a\nb")", pairs({{"A", "a\nb"}})},
        {R"(A="a\rb")", pairs({{"A", "a\rb"}})},
        {R"(A='a\nb')", pairs({{"A", R"(a\nb)"}})},
        {R"(A=a\nb)", pairs({{"A", R"(a\nb)"}})},
        {R"(A="a\tb")", pairs({{"A", "atb"}})},
        {R"(A="C:\path")", pairs({{"A", "C:path"}})},
        {R"(A=C:\path)", pairs({{"A", R"(C:\path)"}})},
        {R"(A="say \"hi\" now")", pairs({{"A", R"(say "hi" now)"}})},
        {R"(A="say \"hi\"")", pairs({{"A", R"(say "hi\)"}})},
        {R"(A='it\'s')", pairs({{"A", R"(it\'s)"}})},
        {R"(A="a\\nb")", pairs({{"A", R"(a\nb)"}})},
        {"A=\"a\\\nb\"", pairs({{"A", "a\nb"}})},              // backslash before a real line feed
        {"A=\"end\\\"\nB=1\"", pairs({{"A", "end\"\nB=1"}})},  // an escaped quote does not close
        // Empty values.
        {"A=\"\"", pairs({{"A", ""}})},
        {"A=''", pairs({{"A", ""}})},
        {"A=", pairs({{"A", ""}})},
        {"A=\nB=2", pairs({{"A", ""}, {"B", "2"}})},
        {"A=   \nB=2", pairs({{"A", ""}, {"B", "2"}})},
        // Expansion from the file's own table.
        {"B=x\nA=$B", pairs({{"A", "x"}, {"B", "x"}})},
        {"B=x\nA=${B}", pairs({{"A", "x"}, {"B", "x"}})},
        {"B=x\nA=${B", pairs({{"A", "x"}, {"B", "x"}})},
        {"B=x\nA=$B}", pairs({{"A", "x"}, {"B", "x"}})},
        {"B=x\nA=\"$B\"", pairs({{"A", "x"}, {"B", "x"}})},
        {"B=x\nA='$B'", pairs({{"A", "$B"}, {"B", "x"}})},
        {"B=x\nA=\\$B", pairs({{"A", "$B"}, {"B", "x"}})},
        {"B=x\nA=\"\\$B\"", pairs({{"A", "$B"}, {"B", "x"}})},
        {"B=x\nA=\"\\\\$B\"", pairs({{"A", "$B"}, {"B", "x"}})},
        {"B=x\nA=$Bc", pairs({{"A", "xc"}, {"B", "x"}})},
        {"B=x\nA=$b", pairs({{"A", "$b"}, {"B", "x"}})},
        {"B=x\nA=$(B)", pairs({{"A", "(B)"}, {"B", "x"}})},
        {"B=x\nA=a$B-$B.$B", pairs({{"A", "ax-x.x"}, {"B", "x"}})},
        {"A=$B\nB=x", pairs({{"A", ""}, {"B", "x"}})},
        {"A=$A", pairs({{"A", ""}})},
        {"A=x\nA=$A-y", pairs({{"A", "x-y"}})},
        {"A=cost $5", pairs({{"A", "cost "}})},
        {"A=$", pairs({{"A", "$"}})},
        {"A=$$", pairs({{"A", "$$"}})},
        {"A=${}", pairs({{"A", "${}"}})},
        {"A=$ B", pairs({{"A", "$ B"}})},
        // Expanded and single-quoted values are stored as they are, never expanded again.
        {"B='$C'\nC=z\nA=$B", pairs({{"A", "$C"}, {"B", "$C"}, {"C", "z"}})},
        {"B=\\$C\nC=z\nA=$B", pairs({{"A", "$C"}, {"B", "$C"}, {"C", "z"}})},
        // Later definitions replace earlier ones.
        {"A=1\nA=2", pairs({{"A", "2"}})},
        // Unterminated quotes: the message shows the text from the quote up to the line feed.
        {"A=\"x", error(R"(unterminated quoted value "x)")},
        {R"(A="x\\")", error(R"(unterminated quoted value "x\\")")},
        {"A='x\nB=2", error("unterminated quoted value 'x")},
        {"A=\"a\nb\"", pairs({{"A", "a\nb"}})},
        // Statements without a separator.
        {"A\n", error(R"(unexpected character "\n" in variable name near "A\n")")},
        {"A", pairs({{"", "A"}})},
        {"B=1\nA B", pairs({{"", "A B"}, {"B", "1"}})},
        {"=x", pairs({{"", "x"}})},
        {":x", pairs({{"", "x"}})},
        {"export ", error("zero length string")},
        {"A=1\nexport \t", error("zero length string")},
        {"export", pairs({{"", "export"}})},
        // The byte-order mark's second byte, », is no name byte.
        {bom + "A=1",
         error("unexpected character \"\xC2\xBB\" in variable name near \"" + bom + "A=1\"")},
        // Nothing to define.
        {"", pairs({})},
        {"\n\n  \t\n", pairs({})},
        {"# one\n\n# two\n", pairs({})},
    });
}

TEST(EnvironmentFileGrammar, LineEnds) {
    const std::string lines = "A=1\nexport B = \"two\nlines\" # c\n# comment\nC='3'\nD=$A\n";
    std::string crlf;
    for (char c : lines) crlf += c == '\n' ? "\r\n" : std::string(1, c);
    const auto lf = parseEnvironmentText(lines);
    const auto crlfParsed = parseEnvironmentText(crlf);
    ASSERT_TRUE(lf.has_value());
    ASSERT_TRUE(crlfParsed.has_value());
    EXPECT_EQ(*crlfParsed, *lf);
    EXPECT_EQ(lf->at("B"), "two\nlines");

    expectParseTable({
        // A lone CR ends an unquoted value but not a comment, and stays in quoted values.
        {"A=x\rB=1", pairs({{"A", "x"}, {"B", "1"}})},
        {"A=x # c\rB=1", pairs({{"A", "x"}, {"B", "1"}})},
        {"# c\rA=1\nB=2", pairs({{"B", "2"}})},
        {"A=\"a\rb\"", pairs({{"A", "a\rb"}})},
        {"A=\"a\r\nb\"", pairs({{"A", "a\nb"}})},
        {"A=x\r\r\nB=1", pairs({{"A", "x"}, {"B", "1"}})},
        // A CR is a blank, so it may sit inside a name, or end one before the separator.
        {"A\rB=1", pairs({{"A\rB", "1"}})},
        {"A\r=1", pairs({{"A", "1"}})},
        {"A\rB", pairs({{"", "B"}})},
    });
}

// Every byte after "A" in "A?B=v": a name byte joins the name, anything else fails the scan.
TEST(EnvironmentFileGrammar, NameBytesAreTestedByteByByte) {
    const std::string highNameBytes = "\xAA\xB2\xB3\xB5\xB9\xBA\xBC\xBD\xBE\x85\xA0";
    const auto isExpectedNameByte = [&](unsigned char b) {
        if (std::isalnum(b) && b < 0x80) return true;
        if (b == '_' || b == '.' || b == '\t' || b == '\v' || b == '\f' || b == '\r' || b == ' ')
            return true;
        if (highNameBytes.find(static_cast<char>(b)) != std::string::npos) return true;
        return b >= 0xC0 && b != 0xD7 && b != 0xF7;
    };
    for (int value = 0; value < 256; ++value) {
        const auto byte = static_cast<unsigned char>(value);
        if (byte == '=' || byte == ':') continue;  // the separators
        const std::string name = "A"s + static_cast<char>(byte) + "B";
        SCOPED_TRACE(fmt::format("byte 0x{:02x}", value));
        auto parsed = parseEnvironmentText(name + "=v");
        if (isExpectedNameByte(byte)) {
            ASSERT_TRUE(parsed.has_value()) << parsed.error().text;
            EXPECT_EQ(*parsed, (EnvironmentTable{{name, "v"}}));
        } else {
            ASSERT_FALSE(parsed.has_value());
            EXPECT_EQ(parsed.error().text.rfind("unexpected character \"", 0), 0u)
                << parsed.error().text;
        }
    }
}

TEST(EnvironmentFileGrammar, UnexpectedCharacterMessagesQuoteTheBytes) {
    // The byte shows as its ISO 8859-1 character; the rest of the file follows, with control
    // characters and bytes that are not UTF-8 escaped.
    expectParseTable({
        {"A"s + '\0' + "=1",
         error(R"(unexpected character "\x00" in variable name near "A\x00=1")")},
        {"A\x7F=1", error(R"(unexpected character "\x7f" in variable name near "A\x7f=1")")},
        {"A\x1B=1", error(R"(unexpected character "\x1b" in variable name near "A\x1b=1")")},
        {"A\"=1", error(R"(unexpected character "\"" in variable name near "A\"=1")")},
        {"A\\=1", error(R"(unexpected character "\\" in variable name near "A\\=1")")},
        {"A\x80=1", error(R"(unexpected character "\u0080" in variable name near "A\x80=1")")},
        {"A\xD7=1", error("unexpected character \"\xC3\x97\" in variable name near \"A\\xd7=1\"")},
        {"A\xBB=1\n\tB=\"\xC3\xA9\"", error("unexpected character \"\xC2\xBB\" in variable name "
                                            "near \"A\\xbb=1\\n\\tB=\\\"\xC3\xA9\\\"\"")},
        {"A\xC2\x80=1",
         error(R"(unexpected character "\u0080" in variable name near "A\u0080=1")")},
    });
}

TEST(EnvironmentFileGrammar, DecodedCharactersAndSingleBytes) {
    const std::string nbsp = "\xC2\xA0";         // U+00A0, a blank
    const std::string nel = "\xC2\x85";          // U+0085, a blank
    const std::string emSpace = "\xE2\x80\x83";  // U+2003, white space but no blank
    const std::string fffd = "\xEF\xBF\xBD";
    expectParseTable({
        // Invalid UTF-8 in an unquoted value becomes U+FFFD, one byte at a time.
        {"A=\xFF", pairs({{"A", fffd}})},
        {"A=a\xC3(b", pairs({{"A", "a" + fffd + "(b"}})},
        {"A=\xE2\x82", pairs({{"A", fffd + fffd}})},
        {"A=\xED\xA0\x80", pairs({{"A", fffd + fffd + fffd}})},             // a surrogate
        {"A=\xC0\xAF", pairs({{"A", fffd + fffd}})},                        // an overlong "/"
        {"A=\xF4\x90\x80\x80", pairs({{"A", fffd + fffd + fffd + fffd}})},  // beyond U+10FFFF
        {"A=\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
         pairs({{"A", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"}})},
        {"A=" + fffd, pairs({{"A", fffd}})},
        // Quoted values keep their bytes.
        {"A=\"\xFF\xC3\"", pairs({{"A", "\xFF\xC3"}})},
        {"A='\xFF'", pairs({{"A", "\xFF"}})},
        // Decoded blanks are trimmed and start comments; the lone bytes are no blanks there.
        {"A=" + nbsp + "x" + nel, pairs({{"A", "x"}})},
        {"A=x" + nbsp + "#c", pairs({{"A", "x"}})},
        {"A=x\xA0#c", pairs({{"A", "x" + fffd + "#c"}})},
        {"A=" + emSpace + "x" + emSpace, pairs({{"A", emSpace + "x" + emSpace}})},
        {"A=x" + emSpace + "#c", pairs({{"A", "x" + emSpace + "#c"}})},
        // White space between statements is decoded; a lone 0xA0 is a name byte instead.
        {emSpace + "A=1\n" + "\xE2\x80\xA8" + "B=2", pairs({{"A", "1"}, {"B", "2"}})},
        {nbsp + "A=1", pairs({{"A", "1"}})},
        {"\xA0"
         "A=1",
         pairs({{"\xA0"
                 "A",
                 "1"}})},
        // "export" needs a decoded blank after it.
        {"export" + nbsp + "A=1", pairs({{"A", "1"}})},
        {"export\xA0"
         "A=1",
         pairs({{"export\xA0"
                 "A",
                 "1"}})},
        // Trailing decoded white space leaves the name; a lone blank byte stays in it.
        {"A" + nel + "=1", pairs({{"A", "1"}})},
        {"A\x85=1", pairs({{"A\x85", "1"}})},
        {"A\xA0 =1", pairs({{"A\xA0", "1"}})},
    });
}

TEST(EnvironmentFileGrammar, NulBytesAreOrdinaryText) {
    expectParseTable({
        {"A=\"a\0b\""s, pairs({{"A", "a\0b"s}})},
        {"A=a\0b\nB=1"s, pairs({{"A", "a\0b"s}, {"B", "1"}})},
    });
}

TEST(EnvironmentFileGrammar, RunawayExpansionIsAnError) {
    // Each line doubles A; unchecked, forty lines would ask for terabytes.
    std::string text = "A=xxxxxxxx\n";
    for (int i = 0; i < 40; ++i) text += "A=$A$A\n";
    auto parsed = parseEnvironmentText(text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().kind, ErrorKind::parse);
    EXPECT_EQ(parsed.error().text, "expanded values exceed the limit of 67108864 bytes");

    // Below the limit, doubling works as written.
    std::string modest = "A=x\n";
    for (int i = 0; i < 10; ++i) modest += "A=\"$A$A\"\n";
    auto doubled = parseEnvironmentText(modest);
    ASSERT_TRUE(doubled.has_value()) << doubled.error().text;
    EXPECT_EQ(doubled->at("A"), std::string(1024, 'x'));
}

TEST(EnvironmentFileGrammar, ManyStatementsWithoutSeparatorParseInOnePass) {
    // Each CR-separated word is a statement whose name scan runs to the end of the file; a
    // rescan per word would make this file take hours.
    std::string text;
    for (int i = 0; i < (1 << 20); ++i) text += "word\r";
    text += "last";
    auto parsed = parseEnvironmentText(text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().text;
    EXPECT_EQ(*parsed, (EnvironmentTable{{"", "last"}}));
}

// Loading into the real environment. Every name carries this test's prefix, and the fixture
// removes them all again, so cases never see each other's variables.
class EnvironmentFileLoading : public ::testing::Test {
  protected:
    static constexpr const char* prefix = "PINGBOT_ENVFILE_TEST_";

    static std::string var(const std::string& suffix) { return prefix + suffix; }

    void TearDown() override {
        std::vector<std::string> names;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            std::string_view text(*entry);
            if (text.starts_with(prefix)) names.emplace_back(text.substr(0, text.find('=')));
        }
        for (const auto& name : names) ::unsetenv(name.c_str());
    }

    static std::optional<std::string> get(const std::string& suffix) {
        const char* value = std::getenv(var(suffix).c_str());
        return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
    }

    testing::TempDir dir_;
};

TEST_F(EnvironmentFileLoading, StartedVariablesWinEvenWhenEmpty) {
    ::setenv(var("STARTED").c_str(), "started", 1);
    ::setenv(var("EMPTY").c_str(), "", 1);
    const std::string path = dir_.write(
        ".env",
        fmt::format(
            "{0}STARTED=file\n"
            "{0}EMPTY=file\n"
            "{0}SEEN=${0}STARTED\n"  // references see the file's value, not the environment's
            "{0}ONLY_ENV=${0}OTHER\n"
            "{0}NEW=\"from file\"\n"
            "{0}NEW=replaced\n"
            "{0}SPACED NAME=x\n"
            "=nameless\n",
            prefix) +
            var("NUL") + "=\"a\0b\"\n"s);
    ::setenv(var("OTHER").c_str(), "environment only", 1);
    auto loaded = envfile::loadEnvironmentFile(path);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().text;

    EXPECT_EQ(get("STARTED"), "started");
    EXPECT_EQ(get("EMPTY"), "");
    EXPECT_EQ(get("SEEN"), "file");
    EXPECT_EQ(get("ONLY_ENV"), "");
    EXPECT_EQ(get("NEW"), "replaced");
    EXPECT_EQ(get("NUL"), std::nullopt);  // the environment cannot hold a NUL: skipped silently
    EXPECT_EQ(get("SPACED NAME"), "x");
}

TEST_F(EnvironmentFileLoading, NothingIsAppliedWhenTheLastLineIsBroken) {
    const std::string path =
        dir_.write(".env", fmt::format("{0}A=1\n{0}B=\"two\"\n{0}C-D=3\n", prefix));
    auto loaded = envfile::loadEnvironmentFile(path);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().kind, ErrorKind::parse);
    EXPECT_EQ(loaded.error().text,
              fmt::format(R"(unexpected character "-" in variable name near "{}C-D=3\n")", prefix));
    EXPECT_EQ(get("A"), std::nullopt);
    EXPECT_EQ(get("B"), std::nullopt);
}

TEST_F(EnvironmentFileLoading, OpenAndReadFailuresGiveTheSystemsReasonWithThePath) {
    const std::string missing = dir_.path() + "/absent.env";
    auto notFound = envfile::loadEnvironmentFile(missing);
    ASSERT_FALSE(notFound.has_value());
    EXPECT_EQ(notFound.error().kind, ErrorKind::io);
    EXPECT_EQ(notFound.error().text, "open " + missing + ": No such file or directory");

    const std::string directory = dir_.path() + "/.env";
    std::filesystem::create_directory(directory);
    auto isDirectory = envfile::loadEnvironmentFile(directory);
    ASSERT_FALSE(isDirectory.has_value());
    EXPECT_EQ(isDirectory.error().kind, ErrorKind::io);
    EXPECT_EQ(isDirectory.error().text, "read " + directory + ": Is a directory");
}

// Paths that are not a regular file are refused after the open, without reading: none of these
// may block or fill the memory. A symlink is followed to what it names.
TEST_F(EnvironmentFileLoading, OnlyRegularFilesUpToTheLimitAreRead) {
    struct Case {
        std::string description;
        std::function<void(const std::string& path)> prepare;
        std::string error;  // after "read PATH: "; empty: the file loads
    };
    const std::string limitText = "larger than 1048576 bytes";
    const std::vector<Case> cases = {
        {"symlink to /dev/zero",
         [](const std::string& path) { std::filesystem::create_symlink("/dev/zero", path); },
         "not a regular file"},
        {"symlink to /dev/urandom",
         [](const std::string& path) { std::filesystem::create_symlink("/dev/urandom", path); },
         "not a regular file"},
        {"FIFO without a writer",
         [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
         "not a regular file"},
        {"directory", [](const std::string& path) { std::filesystem::create_directory(path); },
         "Is a directory"},
        {"one byte over the limit",
         [&](const std::string& path) {
             std::string text = var("BIG") + "=";
             text.resize((size_t{1} << 20) + 1, 'x');
             dir_.write(std::filesystem::path(path).filename(), text);
         },
         limitText},
        {"exactly at the limit",
         [&](const std::string& path) {
             std::string text = var("BIG") + "=";
             text.resize(size_t{1} << 20, 'x');
             dir_.write(std::filesystem::path(path).filename(), text);
         },
         ""},
        {"symlink to a regular file",
         [&](const std::string& path) {
             std::filesystem::create_symlink(dir_.write("real.env", var("LINKED") + "=yes\n"),
                                             path);
         },
         ""},
    };
    int number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        const std::string path = dir_.path() + "/case" + std::to_string(++number) + ".env";
        c.prepare(path);
        auto loaded = envfile::loadEnvironmentFile(path);
        if (c.error.empty()) {
            EXPECT_TRUE(loaded.has_value()) << loaded.error().text;
        } else {
            ASSERT_FALSE(loaded.has_value());
            EXPECT_EQ(loaded.error().kind, ErrorKind::io);
            EXPECT_EQ(loaded.error().text, "read " + path + ": " + c.error);
        }
    }
    EXPECT_EQ(get("LINKED"), "yes");
    EXPECT_EQ(get("BIG").value_or("").size(), (size_t{1} << 20) - var("BIG=").size());
}

TEST_F(EnvironmentFileLoading, UnreadableFileIsAnOpenFailure) {
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
    const std::string path = dir_.write(".env", fmt::format("{}A=1\n", prefix));
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    auto loaded = envfile::loadEnvironmentFile(path);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().kind, ErrorKind::io);
    EXPECT_EQ(loaded.error().text, "open " + path + ": Permission denied");
    EXPECT_EQ(get("A"), std::nullopt);
}

}  // namespace
}  // namespace pingbot
