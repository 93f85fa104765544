// Every place that cuts a text from outside before it reaches the operator takes the token out
// first: a service that echoes "Bot <token>" across the cut must leave no piece of it behind, in
// an error's text (the first connection's line on standard output) or in a diagnostic line.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/outside_text.hpp"
#include "chat/rest/rest_errors.hpp"
#include "chat/session.hpp"
#include "testkit/fake_rest_server.hpp"

namespace pingbot::chat {
namespace {

namespace support = pingbot::testing;
using namespace std::chrono_literals;

// As long as a real token, and made of pieces no other text here holds.
const std::string token = "MTA1NjE4OTc2NTQzMjE5ODMwNA.GhIjKl.Qw3rTyU1oP4sDfGhJkLzXcVbNm9aS8dF7g";
const std::string messagePath = "/api/v9/channels/123/messages";

// The pieces of the token that safeText would no longer recognise: any 8 bytes of it.
bool holdsPieceOfToken(const std::string& text) {
    for (size_t at = 0; at + 8 <= token.size(); ++at) {
        if (text.find(token.substr(at, 8)) != std::string::npos) return true;
    }
    return false;
}

// An answer body that echoes the authorization string `before` bytes into it, padded to `length`.
std::string echoingBody(size_t before, size_t length) {
    std::string body = std::string(before, 'x') + "Bot " + token;
    if (body.size() < length) body += std::string(length - body.size(), 'y');
    return body;
}

support::Answer answer(int status, std::string body) {
    support::Answer a;
    a.status = status;
    a.body = std::move(body);
    a.contentType = "text/plain";
    return a;
}

struct Lines {
    std::mutex lock;
    std::vector<std::string> all;
};

TEST(TokenCut, NoPieceOfTheTokenSurvivesAnyCut) {
    // Where a text is cut, and how many bytes of its own come before the quoted body there.
    struct Place {
        std::string name;
        size_t cut;
        std::function<std::string(ChatSession&, support::FakeRestServer&, const std::string& body,
                                  Lines&)>
            run;  // what reaches the operator
    };
    const std::string prefix403 = "HTTP 403 Forbidden, ";
    const std::vector<Place> places = {
        {"the error of an answer (the first connection's line)", rest::quotedBodyLimit,
         [](ChatSession& session, support::FakeRestServer& server, const std::string& body,
            Lines&) {
             server.script("/api/v9/gateway", answer(401, body));
             auto outcome = session.restClient().restRequest(
                 "GET", server.origin() + "api/v9/gateway", std::nullopt, "");
             return outcome ? std::string("no error") : outcome.error().text;
         }},
        {"the error after the last 502", rest::quotedBodyLimit,
         [](ChatSession& session, support::FakeRestServer& server, const std::string& body,
            Lines&) {
             server.script(messagePath, std::vector<support::Answer>(4, answer(502, body)));
             auto outcome = session.restClient().restRequest(
                 "POST", server.origin() + messagePath.substr(1), "{}", "");
             return outcome ? std::string("no error") : outcome.error().text;
         }},
        // The reply's line quotes the error's text, "HTTP 403 Forbidden, " + body, cut at 300.
        {"the line of a failed reply", 300 - prefix403.size(),
         [](ChatSession& session, support::FakeRestServer& server, const std::string& body,
            Lines& lines) {
             server.script(messagePath, answer(403, body));
             (void)session.sendChannelMessage("123", "Pong!");
             std::lock_guard guard(lines.lock);
             std::string all;
             for (const auto& line : lines.all) all += line;
             return all;
         }},
    };
    const std::string authorization = "Bot " + token;
    for (const Place& place : places) {
        // The token across the cut at its start, middle and end, just inside, and just after it.
        const size_t starts[] = {place.cut - authorization.size() - 1,
                                 place.cut - authorization.size() + 1,
                                 place.cut - authorization.size() / 2,
                                 place.cut - 5,
                                 place.cut - 4,
                                 place.cut - 1,
                                 place.cut};
        for (size_t start : starts) {
            SCOPED_TRACE(place.name + ", \"Bot <token>\" from byte " + std::to_string(start) +
                         " of the body, cut at " + std::to_string(place.cut));
            support::FakeRestServer server;
            auto lines = std::make_shared<Lines>();
            SessionOptions options;
            options.serviceOrigin = server.origin();
            options.timings.restTimeout = 2s;
            options.diagnosticSink = [lines](std::string_view line) {
                std::lock_guard guard(lines->lock);
                lines->all.emplace_back(line);
            };
            auto session = ChatSession::create(authorization, options);
            ASSERT_TRUE(session);
            const std::string shown =
                place.run(**session, server, echoingBody(start, 2000), *lines);
            EXPECT_THAT(shown, ::testing::HasSubstr("bytes)"));  // it was cut
            EXPECT_FALSE(holdsPieceOfToken(shown)) << shown;
        }
    }
}

TEST(TokenCut, CappedTextTakesTheTokenOutBeforeTheCutAndLeavesNoStartOfItAtTheEnd) {
    const std::string secret = "abcdefghij";
    struct Case {
        std::string text;
        size_t limit;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"Bot abcdefghij!", 12, "Bot <token>!"},  // shorter once the token is out
        {"xx abcdefghij yyyyyyyy", 8, "xx <toke... (22 bytes)"},
        {"xxxx abcdefghij", 9, "xxxx <tok... (15 bytes)"},
        {"xxxx abcdeXXXXXXXXX", 10, "xxxx ... (19 bytes)"},  // a start of it left at the cut
        {"xxxx abcdeXXXXXXXXX", 11, "xxxx abcdeX... (19 bytes)"},
        {"abcdefghij" + std::string(10, 'z'), 3, "<to... (20 bytes)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text + " cut at " + std::to_string(c.limit));
        EXPECT_EQ(base::cappedText(c.text, c.limit, secret), c.shown);
    }
    // A secret too short to tell from ordinary text is neither looked for nor trimmed at a cut.
    EXPECT_EQ(base::cappedText("a bot and more", 5, "bot"), "a bot... (14 bytes)");
}

}  // namespace
}  // namespace pingbot::chat
