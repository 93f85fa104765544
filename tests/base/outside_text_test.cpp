// Text from outside reaches the terminal only in its safe form.

#include "base/outside_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/diagnostics.hpp"

namespace pingbot::base {
namespace {

const std::string token = "MTA1.secret-token.xyz";

TEST(OutsideText, EscapesControlsRemovesTheTokenAndUrlCredentials) {
    struct Case {
        std::string text, safe;
    };
    const std::vector<Case> cases = {
        {"plain text, ünïcode", "plain text, ünïcode"},
        {"forged\n2026/12/20 10:00:00 Bot is now running\r",
         "forged\\n2026/12/20 10:00:00 Bot is now running\\r"},
        {"\x1b[31mred\x1b[0m\t\x7f\x01", "\\x1b[31mred\\x1b[0m\\t\\x7f\\x01"},
        {"HTTP 401 Unauthorized, {\"echo\":\"Bot " + token + "\"}",
         "HTTP 401 Unauthorized, {\"echo\":\"Bot <token>\"}"},
        {token + token, "<token><token>"},
        {"connecting to https://user:pa%40ss@proxy.test:3128/x and http://h/",
         "connecting to https://proxy.test:3128/x and http://h/"},
        {"mail me at a@b.c, or wss://gw.test/?v=9", "mail me at a@b.c, or wss://gw.test/?v=9"},
        {"origin=https://me:secret@host", "origin=https://host"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(safeText(c.text, token), c.safe);
    }
    // A token too short to tell from ordinary text is not looked for.
    EXPECT_EQ(safeText("a bot", "bot"), "a bot");
}

TEST(OutsideText, CapsLongTextsOutsideACharacter) {
    EXPECT_EQ(cappedText("short", 10), "short");
    EXPECT_EQ(cappedText(std::string(20, 'x'), 10), std::string(10, 'x') + "... (20 bytes)");
    EXPECT_EQ(cappedText("aaaaaaaaaé", 10), "aaaaaaaaa... (11 bytes)");  // é is two bytes
}

TEST(OutsideText, DiagnosticLinesWriteTheirArgumentsSafely) {
    std::vector<std::string> lines;
    Diagnostics diagnostics(
        0, [&](std::string_view line) { lines.emplace_back(line); }, token);
    diagnostics.writeDiagnostic(levelError, "close reason {}, code {}", "bye\nBot " + token, 4000);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("close reason bye\\nBot <token>, code 4000\n"), std::string::npos)
        << lines[0];
    EXPECT_EQ(lines[0].find(token), std::string::npos);
    EXPECT_EQ(lines[0].find('\n'), lines[0].size() - 1);  // one line, whatever the reason held
}

}  // namespace
}  // namespace pingbot::base
