// The protocol text helpers: ASCII case, blanks and line ends, UTF-8.

#include "base/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/utf8.hpp"

namespace pingbot::chat {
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

}  // namespace
}  // namespace pingbot::chat
