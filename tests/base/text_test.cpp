// The protocol text helpers: ASCII case, blanks and line ends, UTF-8.

#include "base/text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/status_line.hpp"
#include "base/utf8.hpp"

namespace pingbot::base {
namespace {

TEST(Text, CaseAndBlanksAreAsciiOnly) {
    EXPECT_TRUE(equalsIgnoringCase("Sec-WebSocket-Accept", "sec-websocket-ACCEPT"));
    EXPECT_FALSE(equalsIgnoringCase("upgrade", "upgrades"));
    EXPECT_FALSE(equalsIgnoringCase("\xc3\x89", "\xc3\xa9"));  // É and é: not ASCII, not folded
    EXPECT_EQ(lowerCased("WSS://Gateway.Example:443/X"), "wss://gateway.example:443/x");
    EXPECT_EQ(trimmed(" \t value \t\r\n"), "value");
    EXPECT_EQ(trimmed("\r\nvalue"), "\r\nvalue");  // line ends count only behind
    EXPECT_EQ(trimmed(" \t "), "");
}

TEST(Text, Utf8MustBeWellFormed) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"", true},
        {"plain", true},
        {"\xc3\xa9", true},
        {"\xf0\x9f\x99\x82", true},
        {"\xc3", false},
        {"\xc0\xaf", false},
        {"\xe0\x80\xaf", false},
        {"\xed\xa0\x80", false},
        {"\xf4\x90\x80\x80", false},
        {"\x80", false},
        {"a\xffz", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.bytes));
        EXPECT_EQ(isValidUtf8(c.bytes), c.valid);
    }
}

TEST(Text, StatusLinesGiveTheirCodeAndReason) {
    struct Case {
        std::string line;
        std::optional<int> code;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"HTTP/1.1 401 Unauthorized\r\n", 401, "Unauthorized"},
        {"HTTP/2 200", 200, ""},
        {"HTTP/1.1 403 Forbidden By Test", 403, "Forbidden By Test"},
        {"HTTP/1.1 101 ", 101, ""},
        {"HTTP/1.1 1011 Oops", std::nullopt, ""},
        {"HTTP/1.1 20", std::nullopt, ""},
        {"HTTP/ 200 OK", std::nullopt, ""},
        {"HTTP/1.1 2x0 OK", std::nullopt, ""},
        {"FTP/1.1 200 OK", std::nullopt, ""},
        {"", std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        auto parsed = parseStatusLine(c.line);
        ASSERT_EQ(parsed.has_value(), c.code.has_value());
        if (!parsed) continue;
        EXPECT_EQ(parsed->code, *c.code);
        EXPECT_EQ(parsed->reason, c.reason);
    }
}

}  // namespace
}  // namespace pingbot::base
