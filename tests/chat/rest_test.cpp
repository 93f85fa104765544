// The REST exchange against a fake service on 127.0.0.1: the requests as sent, each status and
// its outcome, pacing by the rate-limit headers and by 429s, time-outs, concurrency, connection
// reuse, the settings taken from the environment, and the per-channel reply queues. Waits are
// short and bounded loosely from above.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "chat/session.hpp"
#include "testkit/connect_proxy.hpp"
#include "testkit/fake_rest_server.hpp"
#include "testkit/process.hpp"
#include "testkit/test_tls.hpp"

namespace pingbot::chat {
namespace {

namespace support = pingbot::testing;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

// The one path does double duty: it is the key under which the fake service scripts its answers,
// and, passed through Harness::url(), the address of the request. Both have to name channel 123,
// or a scripted answer would never be met.
const std::string messagePath = "/api/v9/channels/123/messages";
// The exact bytes expected for a reply of "Pong!", 63 of them. restRequest() is given this text as
// it stands, while the sendChannelMessage() tests compare it with what the client built, so member
// order and the explicit nulls matter.
const std::string pongBody = R"({"content":"Pong!","embeds":null,"tts":false,"components":null})";
// A message as the service returns it after creating one. Tests that go through
// sendChannelMessage() need it because that call decodes the answer; those using restRequest()
// manage with "{}", since that returns the body as text.
const std::string createdMessage =
    R"({"id":"900","channel_id":"123","content":"Pong!","author":{"id":"77","username":"pingbot","bot":true}})";

// Leaves the delay at the default of support::Answer. A test that needs a late answer sets the
// field itself or wraps the result in delayed().
support::Answer answer(int status, std::string body,
                       std::vector<std::pair<std::string, std::string>> headers = {}) {
    support::Answer a;
    a.status = status;
    a.body = std::move(body);
    a.headers = std::move(headers);
    return a;
}

// The diagnostic lines a session wrote, from any thread.
struct WrittenLines {
    // Guards the lines below. The sink set up in Harness::connect() takes it for each line it
    // appends, and all() takes it to read.
    std::mutex lock;
    std::vector<std::string> lines;
    // Returns a copy made under the lock, so a test can go through it while other threads still
    // write. Two calls may give different lists; tests that make several checks therefore keep one
    // result.
    std::vector<std::string> all() {
        std::lock_guard guard(lock);
        return lines;
    }
};

// A fake service and a session pointed at it.
struct Harness {
    // The default member initialisers have run by the time the body calls connect(), so the server
    // already has its port and the line store exists. The session is the one member that connect()
    // has to fill.
    explicit Harness(const std::function<void(SessionOptions&)>& adjust = {}) { connect(adjust); }
    Harness(support::FakeRestServer::Tls tls, const std::function<void(SessionOptions&)>& adjust)
        : server(std::move(tls)) {
        connect(adjust);
    }

    // The origin and the sink are set before the adjustment runs, so a test can override either.
    // The changes stay in the options member, from which client() later copies the origin, the CA
    // bundle and the timings.
    void connect(const std::function<void(SessionOptions&)>& adjust) {
        options.serviceOrigin = server.origin();
        // The sink holds a shared pointer of its own to the line store and no reference to the
        // harness, so a line written late, while things are being torn down, still has somewhere
        // to go.
        options.diagnosticSink = [lines = written](std::string_view line) {
            std::lock_guard guard(lines->lock);
            lines->lines.emplace_back(line);
        };
        // An empty std::function is the default argument and would throw when called, hence the
        // test.
        if (adjust) adjust(options);
        auto created = ChatSession::create("Bot test-token", options);
        EXPECT_TRUE(created);
        session = std::move(*created);
    }

    // A RestClient of its own, for settings the session does not change.
    std::unique_ptr<chat::rest::RestClient> client(chat::rest::RestSettings settings) {
        settings.authorization = "Bot test-token";
        settings.serviceOrigin = options.serviceOrigin;
        settings.caBundlePath = options.caBundlePath;
        settings.timings = options.timings;
        return std::make_unique<chat::rest::RestClient>(std::move(settings),
                                                        session->diagnostics());
    }

    chat::rest::RestClient& restClient() { return session->restClient(); }
    std::string url(const std::string& path) const { return server.origin() + path.substr(1); }

    // Members are destroyed in reverse order of declaration: the session goes first, while the
    // server it talks to and the line store are still there. Keep the server above the session.
    support::FakeRestServer server;
    std::shared_ptr<WrittenLines> written = std::make_shared<WrittenLines>();
    SessionOptions options;
    std::unique_ptr<ChatSession> session;
};

// A set drops order and repetition, which leaves just the question of which names were sent.
// Comparing whole sets makes an unexpected extra header fail a test as surely as a missing one.
std::set<std::string> headerNames(const support::RecordedRequest& request) {
    std::set<std::string> names;
    for (const auto& [name, value] : request.headers) names.insert(name);
    return names;
}

// Sends one request with a body and one without, each on a fresh harness so that the recorded list
// holds a single entry, and compares what arrived with the full list of header names.
TEST(RestExchange, SendsExactlyTheServicesRequests) {
    struct Case {
        std::string name;
        std::string method;
        std::string path;
        std::optional<std::string> body;
        std::set<std::string> headers;
    };
    // The two header sets differ in Content-Length and Content-Type. A request without a body must
    // carry neither, which is why the lookup case lists four names and the message case six.
    const std::vector<Case> cases = {
        {"message",
         "POST",
         messagePath,
         pongBody,
         {"Accept-Encoding", "Authorization", "Content-Length", "Content-Type", "Host",
          "User-Agent"}},
        {"gateway lookup",
         "GET",
         "/api/v9/gateway",
         std::nullopt,
         {"Accept-Encoding", "Authorization", "Host", "User-Agent"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        // The same answer serves both cases because restRequest() hands the body back undecoded; a
        // gateway reply to a message request does no harm here.
        h.server.script(c.path, answer(200, R"({"url": "wss://gateway.example"})"));
        auto body = h.restClient().restRequest(c.method, h.url(c.path), c.body, "");
        ASSERT_TRUE(body) << body.error().text;

        auto requests = h.server.requests();
        ASSERT_EQ(requests.size(), 1u);
        const auto& sent = requests[0];
        EXPECT_EQ(sent.method, c.method);
        EXPECT_EQ(sent.target, c.path);
        EXPECT_EQ(headerNames(sent), c.headers);
        EXPECT_EQ(sent.header("Authorization"), "Bot test-token");
        EXPECT_EQ(sent.header("User-Agent"), h.restClient().userAgentText());
        EXPECT_EQ(sent.header("Accept-Encoding"), "gzip");
        // A request without a body is recorded as having an empty one, so an absent body is
        // compared as "".
        EXPECT_EQ(sent.body, c.body.value_or(""));
        if (c.body) {
            EXPECT_EQ(sent.header("Content-Type"), "application/json");
            EXPECT_EQ(sent.header("Content-Length"), std::to_string(c.body->size()));
        }
    }
    Harness h;
    EXPECT_EQ(h.restClient().restApiBase(), h.server.origin() + "api/v9/");
    // MatchesRegex has to match the whole text, so nothing may follow the closing bracket. The
    // version needs three numeric parts after the "v".
    EXPECT_THAT(h.restClient().userAgentText(),
                ::testing::MatchesRegex(R"(DiscordBot \(.+, v[0-9]+\.[0-9]+\.[0-9]+\))"));
}

// Pins the wire form byte for byte, as other tests compare recorded bodies with it or with the
// result of channelMessageBody().
TEST(RestExchange, MessageBodyHoldsFourMembersInOrder) {
    EXPECT_EQ(chat::rest::channelMessageBody("Pong!"), pongBody);
    EXPECT_EQ(chat::rest::channelMessageBody("Pong!").size(), 63u);
    // "Ping!" and "Pong!" both have five characters, so the lengths agree: 56 bytes of frame plus
    // the 7 of the quoted word.
    EXPECT_EQ(chat::rest::channelMessageBody("Ping!").size(), 63u);
    EXPECT_EQ(
        chat::rest::channelMessageBody("a \"b\"\n<&>"),
        R"({"content":"a \"b\"\n\u003c\u0026\u003e","embeds":null,"tts":false,"components":null})");
    // Ids that are not snowflakes cannot leave the channel's path.
    EXPECT_EQ(chat::rest::channelMessagesUrl("http://h/api/v9/", "123"),
              "http://h/api/v9/channels/123/messages");
    // Each reserved character is percent-encoded, the dots included. "../x?y" becomes
    // "%2E%2E%2Fx%3Fy", a single path segment: it cannot climb to a parent path, and the question
    // mark does not begin a query.
    EXPECT_EQ(chat::rest::channelMessagesUrl("http://h/api/v9/", "../x?y"),
              "http://h/api/v9/channels/%2E%2E%2Fx%3Fy/messages");
}

// Runs a table of scripted answers through one restRequest() each. The number of requests the
// server saw shows whether an answer was retried, and the outcome and the diagnostic lines show
// how the exchange ended.
TEST(RestExchange, EachStatusEndsAsTheServiceMeantIt) {
    const std::string rateLimited =
        R"({"message": "You are being rate limited.", "retry_after": 0.01, "global": false})";
    const std::string unauthorized = R"({"message": "401: Unauthorized", "code": 0})";
    struct Case {
        std::string name;
        std::vector<support::Answer> answers;
        // How many requests must reach the server, first attempt included. A missing retry and an
        // unwanted one both show up here.
        size_t requests;
        // An empty string and no value mean different things: the 204 case holds "" and expects
        // success with an empty body, while {} marks a case that has to fail.
        std::optional<std::string> body;  // the outcome on success
        ErrorKind kind = ErrorKind::plain;
        std::string error{};  // the text on failure ("" with a parse error: any reader text)
        bool unmarshalLine = false;
    };
    // A 502 gets three retries, so the fourth ends the exchange with the body of the last answer,
    // "down". With a 429 in between, 502, 429, 502, 502, 502 makes five requests, of which four
    // count. Rate-limit headers are read before the status is judged: a bad one turns even a 200
    // or a 401 into a parse error.
    const std::vector<Case> cases = {
        {"200", {answer(200, "[1]")}, 1, "[1]"},
        {"201", {answer(201, "{}")}, 1, "{}"},
        {"204", {answer(204, "")}, 1, ""},
        {"502 then 200", {answer(502, "bad"), answer(200, "ok")}, 2, "ok"},
        {"four 502",
         {answer(502, "bad"), answer(502, "bad"), answer(502, "bad"), answer(502, "down")},
         4,
         {},
         ErrorKind::httpStatus,
         "Exceeded Max retries HTTP 502 Bad Gateway, down"},
        {"429 does not use up the retries",
         {answer(502, "bad"), answer(429, rateLimited), answer(502, "bad"), answer(502, "bad"),
          answer(502, "last")},
         5,
         {},
         ErrorKind::httpStatus,
         "Exceeded Max retries HTTP 502 Bad Gateway, last"},
        {"429 then 200",
         {answer(429, rateLimited), answer(429, rateLimited), answer(200, "sent")},
         3,
         "sent"},
        {"429 with an empty body", {answer(429, "")}, 1, {}, ErrorKind::parse, "", true},
        {"429 that is not JSON", {answer(429, "slow down")}, 1, {}, ErrorKind::parse, "", true},
        {"401",
         {answer(401, unauthorized)},
         1,
         {},
         ErrorKind::httpStatus,
         "HTTP 401 Unauthorized, " + unauthorized},
        {"500 is not retried",
         {answer(500, "oops")},
         1,
         {},
         ErrorKind::httpStatus,
         "HTTP 500 Internal Server Error, oops"},
        // No comma left dangling after an empty body; a long body is cut, the record keeps it.
        {"407 with no body",
         {answer(407, "")},
         1,
         {},
         ErrorKind::httpStatus,
         "HTTP 407 Proxy Authentication Required"},
        {"long body",
         {answer(500, std::string(600, 'x'))},
         1,
         {},
         ErrorKind::httpStatus,
         "HTTP 500 Internal Server Error, " + std::string(512, 'x') + "... (600 bytes)"},
        {"reset without date",
         {answer(200, "{}", {{"X-RateLimit-Reset", "1784111778"}})},
         1,
         {},
         ErrorKind::parse,
         "Date: invalid HTTP date \"\""},
        {"remaining not a number",
         {answer(200, "{}", {{"X-RateLimit-Remaining", "lots"}})},
         1,
         {},
         ErrorKind::parse,
         "X-RateLimit-Remaining: invalid 32-bit integer \"lots\""},
        {"bad header on an error status",
         {answer(401, unauthorized, {{"X-RateLimit-Reset-After", "x"}})},
         1,
         {},
         ErrorKind::parse,
         "X-RateLimit-Reset-After: invalid number \"x\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.server.script(messagePath, c.answers);
        auto outcome = h.restClient().restRequest("POST", h.url(messagePath), pongBody, "");

        auto requests = h.server.requests();
        EXPECT_EQ(requests.size(), c.requests);
        for (const auto& request : requests)
            EXPECT_EQ(request.body, pongBody);  // the same bytes every time
        // Success and failure are told apart by this field alone; kind keeps its default in the
        // successful cases and is not looked at.
        if (c.body) {
            ASSERT_TRUE(outcome) << outcome.error().text;
            EXPECT_EQ(*outcome, *c.body);
        } else {
            ASSERT_FALSE(outcome);
            EXPECT_EQ(outcome.error().kind, c.kind);
            // An empty expected text stands for any wording, because the message then comes from
            // the JSON reader. The kind has been checked already, and the branch for unreadable
            // 429s below requires the text not to be empty.
            if (!c.error.empty()) {
                EXPECT_EQ(outcome.error().text, c.error);
            }
        }
        // At the default level only the error line about an unreadable 429 is written, and the
        // session's one line for a rejected token after a 401.
        auto lines = h.written->all();
        // The status alone would not do: the 401 with a malformed rate-limit header ends as a
        // parse error and must write no line about the token, so the kind is tested as well.
        if (c.answers[0].status == 401 && c.kind == ErrorKind::httpStatus) {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_THAT(lines[0], HasSubstr("POST " + h.url(messagePath) +
                                            " was answered HTTP 401 Unauthorized, so the bot "
                                            "stops: the token in .env (TOKEN) is wrong"));
        } else if (c.unmarshalLine) {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_THAT(lines[0], HasSubstr("[PB0] rest.cpp:"));
            EXPECT_THAT(lines[0], HasSubstr(":restRequest() rate limit unmarshal error, " +
                                            outcome.error().text + "\n"));
            EXPECT_FALSE(outcome.error().text.empty());
        } else {
            // The 502 retries and the readable 429s do produce lines, but at levels 2 and 1, which
            // the default level leaves out.
            EXPECT_TRUE(lines.empty());
        }
    }
}

// Looks at the record attached to a status error, which callers can use in place of the text:
// request, status, headers, body and the service's own error when the body holds one.
TEST(RestExchange, StatusErrorCarriesTheAnswer) {
    Harness h;
    h.server.script(messagePath, answer(403, R"({"message": "Missing Access", "code": 50001})"));
    auto outcome = h.restClient().restRequest("POST", h.url(messagePath), pongBody, "");
    ASSERT_FALSE(outcome);
    ASSERT_EQ(outcome.error().kind, ErrorKind::httpStatus);
    // The pointer form of any_cast gives null when the detail has another type, so a mismatch is
    // reported by the assertion below instead of by an exception.
    const auto* record = std::any_cast<chat::rest::HttpStatusError>(&outcome.error().detail);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->method, "POST");
    EXPECT_EQ(record->url, h.url(messagePath));
    EXPECT_EQ(record->status, 403);
    // The status text includes the number, unlike the separate integer field.
    EXPECT_EQ(record->statusText, "403 Forbidden");
    EXPECT_EQ(record->body, R"({"message": "Missing Access", "code": 50001})");
    ASSERT_TRUE(record->serviceError);
    EXPECT_EQ(record->serviceError->code, 50001);
    EXPECT_EQ(record->serviceError->message, "Missing Access");
    // The fake compresses JSON answers: the body above was undone from gzip on the way in.
    auto encoding =
        std::find_if(record->headers.begin(), record->headers.end(),
                     [](const auto& header) { return header.first == "Content-Encoding"; });
    // Has to be an assertion that stops the test: the next line dereferences the iterator.
    ASSERT_NE(encoding, record->headers.end());
    EXPECT_EQ(encoding->second, "gzip");

    // The first scripted answer has been used up, so the same path can be scripted again. A body
    // that is not JSON must still give a status error, just without the service's code and
    // message.
    h.server.script(messagePath, answer(400, "not json"));
    outcome = h.restClient().restRequest("POST", h.url(messagePath), pongBody, "");
    ASSERT_FALSE(outcome);
    EXPECT_FALSE(std::any_cast<chat::rest::HttpStatusError>(outcome.error().detail).serviceError);
}

// Goes through a 502, which is sent again, then a 429 with advice, then a success. The pause is
// checked three ways: by arrival times at the server, by the diagnostic lines and by the notice
// delivered through the event hub.
TEST(RestExchange, ThrottledAnswerPausesAsAdvisedThenSendsAgain) {
    // Level 2 is needed for the line about the 502 retry; the 429's line is written at level 1.
    Harness h([](SessionOptions& o) { o.diagnosticLevel = 2; });
    // Shared with the handler's thread, which may outlive a failed assertion below.
    auto delivered = std::make_shared<std::promise<chat::model::ThrottleNotice>>();
    (void)h.session->eventHub().registry().addHandler<chat::model::ThrottleNotice>(
        [delivered](ChatSession&, const chat::model::ThrottleNotice& notice) {
            // A promise accepts one value and throws on a second. The script holds a single 429,
            // so the handler must run just once; adding another 429 here would need a different
            // way of collecting notices.
            delivered->set_value(notice);
        });
    h.server.script(messagePath,
                    {answer(502, "bad"), answer(429, R"({"retry_after": 0.25, "bucket": "b1"})"),
                     answer(200, "{}")});
    auto start = Clock::now();
    auto outcome = h.restClient().restRequest("POST", h.url(messagePath), pongBody, "");
    ASSERT_TRUE(outcome) << outcome.error().text;
    auto requests = h.server.requests();
    ASSERT_EQ(requests.size(), 3u);
    // Both times are taken by the server. The wait begins after the 429 has been read, which is
    // later than the arrival of its request, so the gap cannot fall below the advised 250ms.
    EXPECT_GE(requests[2].arrival - requests[1].arrival, 250ms);
    EXPECT_LT(Clock::now() - start, 5s);
    auto lines = h.written->all();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0], HasSubstr("[PB2] rest.cpp:"));
    EXPECT_THAT(lines[0], HasSubstr("restRequest() " + h.url(messagePath) +
                                    " Failed (502 Bad Gateway), Retrying...\n"));
    EXPECT_THAT(lines[1], HasSubstr("[PB1] rest.cpp:"));
    EXPECT_THAT(lines[1], HasSubstr("restRequest() Rate Limiting " + h.url(messagePath) +
                                    ", retry in 250ms; 429 number 1 in the last 10 minutes\n"));

    // The future may be taken after the value was set, as the shared state keeps it. The timed
    // wait is needed because the notice arrives on another thread and may come later than the
    // answer to the request.
    auto notice = delivered->get_future();
    ASSERT_EQ(notice.wait_for(5s), std::future_status::ready);
    chat::model::ThrottleNotice received = notice.get();
    EXPECT_EQ(received.url, h.url(messagePath));
    EXPECT_EQ(received.advice.bucket, "b1");
    EXPECT_EQ(received.advice.retryAfter, 250ms);
}

// With retrying off, the 429 comes back to the caller as an error of its own kind, carrying the
// same notice type that the event hub delivers otherwise.
TEST(RestExchange, ThrottledErrorWhenRetryingIsOff) {
    Harness h;
    auto client = h.client(chat::rest::RestSettings{.retryWhenThrottled = false});
    h.server.script(messagePath,
                    answer(429, R"({"retry_after": 1.5, "message": "slow", "bucket": "abc"})"));
    auto outcome = client->restRequest("POST", h.url(messagePath), pongBody, "");
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind, ErrorKind::throttled);
    EXPECT_EQ(outcome.error().text,
              "Rate limit exceeded on " + h.url(messagePath) + ", retry after 1.5s");
    // The reference form of any_cast throws on a wrong type, which gtest reports as a failure of
    // the test.
    const auto& notice = std::any_cast<const chat::model::ThrottleNotice&>(outcome.error().detail);
    EXPECT_EQ(notice.url, h.url(messagePath));
    EXPECT_EQ(notice.advice.bucket, "abc");
    EXPECT_EQ(notice.advice.message, "slow");
    // 1.5 seconds from the body become 1500ms, so the fraction must survive the conversion.
    EXPECT_EQ(notice.advice.retryAfter, 1500ms);
    EXPECT_EQ(h.server.requests().size(), 1u);
}

// Empties the bucket of channel 123 through its headers, then starts a request there and one to
// channel 456. The second must overtake the first, which shows that the wait belongs to a bucket
// and not to the client.
TEST(RestExchange, RateLimitHeadersPaceOnlyTheirOwnBucket) {
    Harness h;
    const std::string otherPath = "/api/v9/channels/456/messages";
    h.server.setDefault([](const support::RecordedRequest&) { return answer(200, "{}"); });
    h.server.script(
        messagePath,
        answer(200, "{}", {{"X-RateLimit-Remaining", "0"}, {"X-RateLimit-Reset-After", "0.4"}}));
    ASSERT_TRUE(h.restClient().restRequest("POST", h.url(messagePath), pongBody, ""));
    // Taken once the answer has been read, so slightly after the client fixed the end of the wait.
    // The 50ms taken off in the check below cover that difference.
    auto answered = Clock::now();

    // The future of std::async waits in its destructor, so the references captured here stay valid
    // even if an assertion ends the test early.
    auto held = std::async(std::launch::async, [&] {
        return h.restClient().restRequest("POST", h.url(messagePath), pongBody, "");
    });
    ASSERT_TRUE(h.restClient().restRequest("POST", h.url(otherPath), pongBody, ""));
    ASSERT_TRUE(held.get());

    auto requests = h.server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].path, otherPath);  // the other channel went first
    EXPECT_EQ(requests[2].path, messagePath);
    EXPECT_GE(requests[2].arrival, answered + 400ms - 50ms);
    // Needs no allowance: the first request arrived before its answer was written, so 400ms
    // counted from the answer is always more than 400ms counted from that arrival.
    EXPECT_GE(requests[2].arrival - requests[0].arrival, 400ms);
}

// A request that times out brings no headers, so the bucket cannot learn a new count. The test
// fixes what is left behind and that the next request does not suffer from it.
TEST(RestExchange, TimeOutKeepsTheCountAndDoesNotSlowTheNextRequest) {
    Harness h([](SessionOptions& o) { o.timings.restTimeout = 1s; });
    support::Answer slow = answer(200, "{}");
    // Three times the time-out of 1s, so the client gives up long before the answer is due.
    slow.delay = 3s;
    h.server.script(messagePath, {slow, answer(200, "fast")});
    auto outcome = h.restClient().restRequest("POST", h.url(messagePath), pongBody, "");
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind, ErrorKind::transport);
    EXPECT_THAT(outcome.error().text, StartsWith("POST " + h.url(messagePath) + ": "));
    EXPECT_THAT(outcome.error().text, HasSubstr("timed out"));
    // The bucket shows nothing remaining but also no reset time. With no time to wait for, the
    // next request may go at once; a reset time kept here would hold it back.
    auto state = h.restClient().throttle().bucketState(h.url(messagePath));
    ASSERT_TRUE(state);
    EXPECT_EQ(state->remaining, 0);
    EXPECT_FALSE(state->resetAt);

    auto start = Clock::now();
    auto next = h.restClient().restRequest("POST", h.url(messagePath), pongBody, "");
    ASSERT_TRUE(next) << next.error().text;
    EXPECT_EQ(*next, "fast");
    // The late answer to the first request is due about two seconds after this point, so staying
    // below that shows that the new request did not wait behind it.
    EXPECT_LT(Clock::now() - start, 2s);
}

// Covers three failures before any answer: nobody listening, a URL that cannot be parsed, and a
// proxy that cannot be reached. Each error text has to begin or end in a way that tells the reader
// where it failed.
TEST(RestExchange, TransportFailureNamesMethodUrlAndCause) {
    Harness h;
    int closedPort = 0;
    {
        // Starting a server and letting it go yields a port number that was free a moment ago and
        // on which nothing listens now, so the connection is refused quickly.
        support::FakeRestServer gone;
        closedPort = gone.port();
    }
    std::string url = "http://127.0.0.1:" + std::to_string(closedPort) + "/api/v9/gateway";
    auto outcome = h.restClient().restRequest("GET", url, std::nullopt, "");
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind, ErrorKind::transport);
    EXPECT_THAT(outcome.error().text, StartsWith("GET " + url + ": "));
    // Longer than the prefix means that some cause follows it; the wording comes from the
    // transport and is not fixed here.
    EXPECT_GT(outcome.error().text.size(), ("GET " + url + ": ").size());
    EXPECT_EQ(h.restClient().throttle().bucketState(url)->remaining, 0);

    auto malformed = h.restClient().restRequest("GET", "http://[::1/x", std::nullopt, "");
    ASSERT_FALSE(malformed);
    EXPECT_THAT(malformed.error().text, StartsWith("GET http://[::1/x: "));

    // Through a proxy that is not there, the text says so, without the proxy's credentials.
    const std::string proxy = "127.0.0.1:" + std::to_string(closedPort);
    chat::rest::RestSettings settings;
    // The chooser returns the address with a user name and password, while the text expected below
    // has the host and port alone. The credentials must therefore be removed before the error is
    // put together.
    settings.proxyFor = [&](std::string_view) { return "http://user:secret@" + proxy; };
    auto proxied = h.client(std::move(settings))
                       ->restRequest("GET", h.url("/api/v9/gateway"), std::nullopt, "");
    ASSERT_FALSE(proxied);
    EXPECT_THAT(proxied.error().text,
                ::testing::EndsWith(" (through the proxy http://" + proxy + ")"));
}

// Starts a second request while the first still waits for its answer. The gap between the two
// arrivals tells whether the client held the second one back.
TEST(RestExchange, ConcurrentSendsOnOneBucketGoOneAfterTheOther) {
    struct Case {
        std::string name;
        std::string secondPath;
        bool serialised;
    };
    const std::vector<Case> cases = {
        {"same channel", messagePath, true},
        {"two channels", "/api/v9/channels/456/messages", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        support::Answer slow = answer(200, "{}");
        slow.delay = 600ms;
        h.server.script(messagePath, slow);
        // For the same channel both scripts go to one path and the answers are used in turn; for
        // two channels each path gets its own. Either way both requests find a slow answer.
        h.server.script(c.secondPath, slow);
        auto first = std::async(std::launch::async, [&] {
            return h.restClient().restRequest("POST", h.url(messagePath), pongBody, "");
        });
        // Without this wait the two threads could reach the server in either order, and the gap
        // would prove nothing about the first request holding its bucket.
        ASSERT_TRUE(h.server.waitForRequests(1, 5s));
        auto second = std::async(std::launch::async, [&] {
            return h.restClient().restRequest("POST", h.url(c.secondPath), pongBody, "");
        });
        ASSERT_TRUE(first.get());
        ASSERT_TRUE(second.get());
        auto requests = h.server.requests();
        ASSERT_EQ(requests.size(), 2u);
        auto gap = requests[1].arrival - requests[0].arrival;
        if (c.serialised) {
            EXPECT_GE(gap, 600ms);  // sent only once the first answer had come
        } else {
            EXPECT_LT(gap, 600ms);  // sent while the first was still waiting for its answer
        }
    }
}

// Twenty sends in a row must use one connection, which requires each answer to be read to its end
// so that the connection can be used again.
TEST(RestExchange, ManySendsShareOneConnection) {
    Harness h;
    h.server.setDefault(
        [&](const support::RecordedRequest&) { return answer(200, createdMessage); });
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(h.session->sendChannelMessage("123", "Pong!"));
    EXPECT_EQ(h.server.requests().size(), 20u);
    EXPECT_EQ(h.server.connectionCount(), 1u);
}

// The first answer decodes; the other two are successes by status whose bodies are no message. The
// caller gets a parse error then, although the service accepted the request.
TEST(RestExchange, SendDecodesTheCreatedMessage) {
    Harness h;
    h.server.script(messagePath, {answer(200, createdMessage), answer(204, ""),
                                  answer(200, R"({"content": 5})")});
    auto sent = h.session->sendChannelMessage("123", "Pong!");
    ASSERT_TRUE(sent) << sent.error().text;
    EXPECT_EQ(sent->id, "900");
    EXPECT_EQ(sent->channelId, "123");
    EXPECT_EQ(sent->content, "Pong!");
    ASSERT_TRUE(sent->author);
    EXPECT_EQ(sent->author->id, "77");
    // One round for the empty 204 and one for the answer whose content is a number. Both must give
    // the same kind of error and name the request whose answer could not be read.
    for (int i = 0; i < 2; ++i) {
        auto undecodable = h.session->sendChannelMessage("123", "Pong!");
        ASSERT_FALSE(undecodable);
        EXPECT_EQ(undecodable.error().kind, ErrorKind::parse);
        EXPECT_THAT(undecodable.error().text, StartsWith("json unmarshal: "));
        EXPECT_GT(undecodable.error().text.size(), std::string("json unmarshal: ").size());
        EXPECT_THAT(undecodable.error().text,
                    HasSubstr("(reading the answer to POST " + h.url(messagePath) + ")"));
    }
    auto requests = h.server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].target, messagePath);
    EXPECT_EQ(requests[0].body, pongBody);
}

// Separates a missing address from a broken answer: an object without "url", or with null, decodes
// to an empty string, and everything that is not one complete JSON object with a text there is a
// parse error.
TEST(RestExchange, GatewayUrlDecoding) {
    struct Case {
        std::string body;
        std::optional<std::string> url;
    };
    // Unknown members such as "shards" are skipped. Text after the closing brace fails just as a
    // missing brace does, so the whole body has to be consumed by the reader.
    const std::vector<Case> cases = {
        {R"({"url": "wss://gateway.discord.gg"})", "wss://gateway.discord.gg"},
        {R"({"shards": 1, "url": "wss://g"})", "wss://g"},
        {R"({})", ""},
        {R"({"url": null})", ""},
        {"", {}},
        {"[]", {}},
        {R"({"url": 5})", {}},
        {R"({"url": "wss://g"} trailing)", {}},
        {R"({"url": "wss://g")", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto url = chat::rest::decodeGatewayUrl(c.body);
        if (c.url) {
            ASSERT_TRUE(url) << url.error().text;
            EXPECT_EQ(*url, *c.url);
        } else {
            ASSERT_FALSE(url);
            EXPECT_EQ(url.error().kind, ErrorKind::parse);
            EXPECT_THAT(url.error().text, StartsWith("json unmarshal: "));
        }
    }
}

// Sets an environment variable for one test and puts the old value back.
class ScopedVariable {
  public:
    // The old value is copied into a string before setenv() runs, as the pointer from getenv() may
    // not survive the change. The name is kept as a pointer only, so it must outlive the object;
    // the callers pass literals.
    ScopedVariable(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    // An unset variable and one set to an empty text are different states. No stored value means
    // it was unset, so it is removed again and not left behind empty.
    ~ScopedVariable() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

  private:
    const char* name_;
    // Empty when the variable did not exist before; the destructor chooses between setting and
    // removing by it.
    std::optional<std::string> old_;
};

TEST(RestExchange, OriginAndCaBundleComeFromTheEnvironment) {
    // Declared before the server and the sessions so that the certificate files are still there
    // for as long as those use them.
    support::TempDir directory;
    support::TestCertificates certificates = support::makeTestCertificates(directory.path());
    support::FakeRestServer server(support::FakeRestServer::Tls{certificates.serverCertificatePath,
                                                                certificates.serverKeyPath});
    server.setDefault([](const support::RecordedRequest&) { return answer(200, createdMessage); });
    std::string origin = server.origin();  // "https://127.0.0.1:PORT/"

    // Each call builds a session from the environment, sends one message and returns the outcome.
    // The variables last until the lambda ends, so they are in place when fromEnvironment() reads
    // them and are gone for the next call.
    auto sendWith = [&](std::optional<std::string> caBundle) {
        ScopedVariable discordOrigin("DISCORD_ORIGIN",
                                     origin.substr(0, origin.size() - 1));  // no trailing "/"
        // Built in place by emplace() when a bundle is given. Being optional, it lets the variable
        // live to the end of the lambda, which an object inside the if would not.
        std::optional<ScopedVariable> bundle;
        if (caBundle) bundle.emplace("SSL_CERT_FILE", *caBundle);
        SessionOptions options = SessionOptions::fromEnvironment();
        // Leaving SSL_CERT_FILE alone is not enough, since the machine running the test may have
        // it set. Clearing the option makes the second call independent of that.
        if (!caBundle) options.caBundlePath.clear();
        auto session = ChatSession::create("Bot test-token", options);
        EXPECT_TRUE(session);
        // The origin was given without its final "/", yet the base has it, so the client must add
        // the separator itself.
        EXPECT_EQ((*session)->restClient().restApiBase(), origin + "api/v9/");
        return (*session)->sendChannelMessage("123", "Pong!");
    };
    auto trusted = sendWith(certificates.caCertificatePath);
    ASSERT_TRUE(trusted) << trusted.error().text;
    EXPECT_EQ(trusted->id, "900");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].target, messagePath);

    // Without the test CA the server's certificate is not trusted, and nothing is sent.
    auto untrusted = sendWith(std::nullopt);
    ASSERT_FALSE(untrusted);
    EXPECT_EQ(untrusted.error().kind, ErrorKind::transport);
    // The count is still that of the first call: the TLS handshake failed before any HTTP request
    // could be written.
    EXPECT_EQ(server.requests().size(), 1u);
}

// Sends to a TLS service through a CONNECT proxy. The proxy sees the tunnel request and the
// service sees the three posts, so each side's record shows which part passed through it.
TEST(RestExchange, ProxyTunnelsTheRequestThroughConnect) {
    support::TempDir directory;
    support::TestCertificates certificates = support::makeTestCertificates(directory.path());
    Harness h(support::FakeRestServer::Tls{certificates.serverCertificatePath,
                                           certificates.serverKeyPath},
              [&](SessionOptions& o) { o.caBundlePath = certificates.caCertificatePath; });
    support::ConnectProxy proxy;
    auto client = h.client(
        chat::rest::RestSettings{.proxyFor = [&](std::string_view) { return proxy.url(); }});
    h.server.setDefault([](const support::RecordedRequest&) { return answer(200, "{}"); });

    for (int i = 0; i < 3; ++i) {
        auto outcome = client->restRequest("POST", h.url(messagePath), pongBody, "");
        ASSERT_TRUE(outcome) << outcome.error().text;
    }
    auto tunnels = proxy.requests();
    ASSERT_EQ(tunnels.size(), 1u);  // one tunnel, kept open for the later requests
    // A CONNECT request names host and port instead of a path, and here it must be the service's
    // own address.
    EXPECT_EQ(tunnels[0].target, "127.0.0.1:" + std::to_string(h.server.port()));
    EXPECT_EQ(h.server.requests().size(), 3u);
    EXPECT_EQ(h.server.requests()[0].header("Authorization"), "Bot test-token");

    // The same chooser saying "direct" bypasses the proxy.
    auto direct = h.client(
        chat::rest::RestSettings{.proxyFor = [](std::string_view) { return std::string(); }});
    ASSERT_TRUE(direct->restRequest("POST", h.url(messagePath), pongBody, ""));
    // Still the one tunnel from before, so the direct client did not contact the proxy although
    // its request succeeded.
    EXPECT_EQ(proxy.requests().size(), 1u);
}

// ---- 429s, waits and the reply queues ---------------------------------------------------------

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
    auto deadline = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// The "Threads:" line of /proc/self/status.
int liveThreads() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    }
    return -1;
}

// Plain substring search that keeps the order of writing, so the tests can rely on found[0] being
// the earliest match.
std::vector<std::string> linesWith(const std::vector<std::string>& lines, const std::string& text) {
    std::vector<std::string> found;
    for (const auto& line : lines) {
        if (line.find(text) != std::string::npos) found.push_back(line);
    }
    return found;
}

// Takes the answer by value, so the caller's copy keeps its own delay and the call can wrap
// answer() directly inside a script.
support::Answer delayed(support::Answer a, std::chrono::milliseconds delay) {
    a.delay = delay;
    return a;
}

// Four requests compete for one bucket while its 429 is still under way. None of them, the retry
// included, may leave before the wait in the body has passed, even though the headers of the same
// answer promise an earlier time.
TEST(RestThrottling, NoRequestOfAThrottledBucketLeavesBeforeItsWait) {
    Harness h;
    h.server.setDefault([](const support::RecordedRequest&) { return answer(200, "{}"); });
    // The bucket's own headers would let the next request go after 50ms; the 429 says 500ms.
    h.server.script(
        messagePath,
        delayed(answer(429, R"({"retry_after": 0.5, "global": false})",
                       {{"X-RateLimit-Remaining", "3"}, {"X-RateLimit-Reset-After", "0.05"}}),
                100ms));
    auto send = [&] {
        return h.restClient().restRequest("POST", h.url(messagePath), pongBody, "");
    };
    auto first = std::async(std::launch::async, send);
    ASSERT_TRUE(h.server.waitForRequests(1, 5s));
    // These wait for the bucket while the 429 is on its way, and after it for its wait.
    std::vector<std::future<Result<std::string>>> others;
    // Started once the first request is at the server and inside the 100ms its answer takes, so
    // they should already be queued on the bucket when the 429 comes in.
    for (int i = 0; i < 3; ++i) others.push_back(std::async(std::launch::async, send));
    ASSERT_TRUE(first.get());
    for (auto& other : others) ASSERT_TRUE(other.get());

    auto requests = h.server.requests();
    // The first request, its retry after the 429, and the three others.
    ASSERT_EQ(requests.size(), 5u);
    // The 429 left the server 100ms after the first request came; its wait counts from later still.
    for (size_t i = 1; i < requests.size(); ++i)
        EXPECT_GE(requests[i].arrival, requests[0].arrival + 600ms) << i;
    // A new request after the wait goes at once: the 429 blocked, it did not use the bucket up.
    auto state = h.restClient().throttle().bucketState(h.url(messagePath));
    // The run of 429s is counted per bucket, and a successful answer sets it back. A count left
    // standing would lengthen the next wait for which the service gives no time.
    EXPECT_EQ(state->throttledInARow, 0);
}

// A 429 can declare itself global in its body or in either of two headers. In each form a request
// to a different channel must wait as well.
TEST(RestThrottling, Global429HoldsEveryChannel) {
    struct Case {
        std::string name;
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;
    };
    // The last case has a "global" that is a string and not a boolean. It must neither make the
    // body unreadable nor cancel what the scope header says.
    const std::vector<Case> cases = {
        {"global in the body", R"({"retry_after": 0.4, "global": true})", {}},
        {"X-RateLimit-Global", R"({"retry_after": 0.4})", {{"X-RateLimit-Global", "true"}}},
        {"X-RateLimit-Scope",
         R"({"retry_after": 0.4, "global": "no"})",
         {{"X-RateLimit-Scope", "global"}}},
    };
    const std::string otherPath = "/api/v9/channels/456/messages";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.server.setDefault([](const support::RecordedRequest&) { return answer(200, "{}"); });
        h.server.script(messagePath, answer(429, c.body, c.headers));
        auto first = std::async(std::launch::async, [&] {
            return h.restClient().restRequest("POST", h.url(messagePath), pongBody, "");
        });
        // The other channel's request may only start once the global block is recorded. Started
        // earlier, it could slip out before the 429 was read and the check on its arrival would
        // fail for no reason.
        ASSERT_TRUE(eventually([&] {
            return h.restClient().throttle().globalBlockUntil() != chat::rest::SteadyTime{};
        }));
        ASSERT_TRUE(h.restClient().restRequest("POST", h.url(otherPath), pongBody, ""));
        ASSERT_TRUE(first.get());
        auto requests = h.server.requests();
        ASSERT_EQ(requests.size(), 3u);
        // Covers the retry and the other channel without fixing their order, since both are
        // released at the same moment.
        for (size_t i = 1; i < 3; ++i)
            EXPECT_GE(requests[i].arrival, requests[0].arrival + 400ms) << requests[i].path;
    }
}

// The counterpart of the test above: the header is present but says "false", so its mere presence
// must not be taken for a global limit.
TEST(RestThrottling, A429ThatSaysItIsNotGlobalHoldsOnlyItsOwnChannel) {
    // The default level hides the line about a 429. Here it is needed as the signal that the
    // client has read the answer.
    Harness h([](SessionOptions& o) { o.diagnosticLevel = base::levelWarning; });
    h.server.setDefault([](const support::RecordedRequest&) { return answer(200, "{}"); });
    h.server.script(messagePath, answer(429, R"({"retry_after": 2, "global": false})",
                                        {{"X-RateLimit-Global", "false"}}));
    auto first = std::async(std::launch::async, [&] {
        return h.restClient().restRequest("POST", h.url(messagePath), pongBody, "");
    });
    // Once the 429's wait is set, another channel goes at once, and nothing is held globally.
    ASSERT_TRUE(eventually([&] { return !h.written->all().empty(); }));  // the 429's warning
    EXPECT_THAT(h.written->all()[0], ::testing::Not(HasSubstr("(global)")));
    EXPECT_EQ(h.restClient().throttle().globalBlockUntil(), chat::rest::SteadyTime{});
    ASSERT_TRUE(
        h.restClient().restRequest("POST", h.url("/api/v9/channels/456/messages"), pongBody, ""));
    ASSERT_TRUE(first.get());
    auto requests = h.server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].path, "/api/v9/channels/456/messages");
    // The advised wait of 2s is long enough for a held-back request to be told apart clearly from
    // one that went straight away.
    EXPECT_LT(requests[1].arrival, requests[0].arrival + 2s);  // before the 429's wait was up
}

// The wait may be given in the body, in the Retry-After header or in both. The line text shows
// which value was chosen and the arrivals show that it was kept.
TEST(RestThrottling, WaitComesFromTheBodyOrTheHeaderWhicheverIsLonger) {
    struct Case {
        std::string name;
        std::string body;
        std::string retryAfterHeader;  // "" sends none
        std::string wait;              // as the line gives it
        std::chrono::milliseconds atLeast;
    };
    // With 0.2 in the body and 0.45 in the header the wait is 450ms; with 0.5 and 0.1 it is 500ms.
    // A header that is no number is ignored, so the body's 0.25 stands and the request does not
    // fail.
    const std::vector<Case> cases = {
        {"body only", R"({"retry_after": 0.3})", "", "300ms", 300ms},
        {"header only", R"({"message": "slow"})", "0.4", "400ms", 400ms},
        {"header longer", R"({"retry_after": 0.2})", "0.45", "450ms", 450ms},
        {"body longer", R"({"retry_after": 0.5})", "0.1", "500ms", 500ms},
        {"unreadable header", R"({"retry_after": 0.25})", "soon", "250ms", 250ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h([](SessionOptions& o) { o.diagnosticLevel = base::levelWarning; });
        std::vector<std::pair<std::string, std::string>> headers;
        if (!c.retryAfterHeader.empty()) headers.emplace_back("Retry-After", c.retryAfterHeader);
        h.server.script(messagePath, {answer(429, c.body, headers), answer(200, "{}")});
        ASSERT_TRUE(h.restClient().restRequest("POST", h.url(messagePath), pongBody, ""));
        auto requests = h.server.requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_GE(requests[1].arrival - requests[0].arrival, c.atLeast);
        auto lines = h.written->all();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_THAT(lines[0], HasSubstr("[PB1] rest.cpp:"));
        EXPECT_THAT(lines[0], HasSubstr("Rate Limiting " + h.url(messagePath) + ", retry in " +
                                        c.wait + "; 429 number 1 in the last 10 minutes\n"));
    }
}

// Zero, a negative number and null all count as no advice. The client then picks the wait itself,
// starting from restThrottledWait and doubling with each 429 in a row.
TEST(RestThrottling, UnadvisedWaitIsAtLeastTheMinimumAndGrowsWhile429sRepeat) {
    Harness h([](SessionOptions& o) {
        o.diagnosticLevel = base::levelWarning;
        o.timings.restThrottledWait = 150ms;
        o.timings.restThrottledMaxWait = 2s;
    });
    h.server.script(
        messagePath,
        {answer(429, R"({"retry_after": 0})"), answer(429, R"({"retry_after": -2})"),
         answer(429, R"({"retry_after": null, "message": "slow"})"), answer(200, "{}")});
    ASSERT_TRUE(h.restClient().restRequest("POST", h.url(messagePath), pongBody, ""));
    auto requests = h.server.requests();
    ASSERT_EQ(requests.size(), 4u);
    // From the configured 150ms the waits go 150, 300 and 600ms. The maximum of 2s is not reached;
    // a fifth 429 in a row would be the first to meet it, as 150ms doubled four times is 2400ms.
    EXPECT_GE(requests[1].arrival - requests[0].arrival, 150ms);
    EXPECT_GE(requests[2].arrival - requests[1].arrival, 300ms);
    EXPECT_GE(requests[3].arrival - requests[2].arrival, 600ms);
    // The filter keeps only lines with the note that no wait was given, so the count below also
    // proves that all three bodies were treated that way.
    auto lines = linesWith(h.written->all(), "(no wait given); 429 number ");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_THAT(lines[0],
                HasSubstr("retry in 150ms (no wait given); 429 number 1 in the last 10 minutes"));
    EXPECT_THAT(lines[2],
                HasSubstr("retry in 600ms (no wait given); 429 number 3 in the last 10 minutes"));

    // A 429 whose body does not read is not sent again, but its bucket still waits.
    h.server.script(messagePath, {answer(429, "<html>slow down</html>"), answer(200, "{}")});
    ASSERT_FALSE(h.restClient().restRequest("POST", h.url(messagePath), pongBody, ""));
    auto start = Clock::now();
    ASSERT_TRUE(h.restClient().restRequest("POST", h.url(messagePath), pongBody, ""));
    // The wait began when the unreadable 429 was handled, a little before the clock was started.
    // Hence 100ms is asked for and not the full 150ms.
    EXPECT_GE(Clock::now() - start, 100ms);
}

// Waits of thousands of years in a header or a body must neither overflow nor block the client;
// they are cut to restWaitLimit, here 200ms, and reported.
TEST(RestThrottling, BrokenWaitsAreCutToTheLimitWithAWarning) {
    struct Case {
        std::string name;
        support::Answer first;
        std::string what;
    };
    const std::vector<Case> cases = {
        {"Reset-After",
         answer(200, "{}", {{"X-RateLimit-Remaining", "0"}, {"X-RateLimit-Reset-After", "1e12"}}),
         "X-RateLimit-Reset-After is "},
        {"retry_after", answer(429, R"({"retry_after": 1e9})"), "the wait of a 429 is "},
        {"Retry-After", answer(429, "{}", {{"Retry-After", "999999999999"}}),
         "the wait of a 429 is "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h([](SessionOptions& o) {
            o.diagnosticLevel = base::levelWarning;
            o.timings.restWaitLimit = 200ms;
        });
        h.server.setDefault([](const support::RecordedRequest&) { return answer(200, "{}"); });
        h.server.script(messagePath, c.first);
        // In the first case this returns at once and the next call does the waiting. In the two
        // 429 cases the wait and the retry happen inside this call, so requests[1] is the retry
        // there.
        ASSERT_TRUE(h.restClient().restRequest("POST", h.url(messagePath), pongBody, ""));
        auto start = Clock::now();
        ASSERT_TRUE(h.restClient().restRequest("POST", h.url(messagePath), pongBody, ""));
        EXPECT_LT(Clock::now() - start, 5s);
        auto requests = h.server.requests();
        // Two requests in the header case, three in the 429 cases because of the retry.
        ASSERT_GE(requests.size(), 2u);
        EXPECT_GE(requests[1].arrival - requests[0].arrival, 200ms);
        auto cut = linesWith(h.written->all(), "longer than any the service sets; waiting 200ms\n");
        // One line for one cut wait; the request after it has nothing to report.
        ASSERT_EQ(cut.size(), 1u);
        EXPECT_THAT(cut[0], HasSubstr(h.url(messagePath) + ": " + c.what));
    }
}

// Single 429s are warnings, which the default level hides. The thousandth within the window is
// raised to an error, so a client that is constantly throttled shows up in an ordinary log.
TEST(RestThrottling, EveryThousandth429In10MinutesIsAnError) {
    Harness h;
    // A wait of 1ms each keeps a thousand rounds short. The final 200 lets the call end, as 429s
    // do not use up the retries.
    std::vector<support::Answer> answers(1000, answer(429, R"({"retry_after": 0.001})"));
    answers.push_back(answer(200, "{}"));
    h.server.script(messagePath, answers);
    ASSERT_TRUE(h.restClient().restRequest("POST", h.url(messagePath), pongBody, ""));
    auto lines = h.written->all();
    ASSERT_EQ(lines.size(), 1u);  // the warnings before it are below the session's level
    EXPECT_THAT(lines[0], HasSubstr("[PB0] rest.cpp:"));
    EXPECT_THAT(
        lines[0],
        HasSubstr("restRequest() 1000 answers of 429 in the last 10 minutes, the latest for " +
                  h.url(messagePath)));
}

// Queues 300 messages on each of two channels whose first answer takes 1.5s. It checks that
// queueing does not block, that the backlog does not cost a thread per message, and that each
// channel gets its messages once and in order.
TEST(ReplyQueue, StalledChannelCostsOneThreadAndEveryMessageGoesOnceInOrder) {
    Harness h;
    const std::string otherPath = "/api/v9/channels/456/messages";
    h.server.setDefault(
        [](const support::RecordedRequest&) { return answer(200, createdMessage); });
    h.server.script(messagePath, delayed(answer(200, createdMessage), 1500ms));
    h.server.script(otherPath, delayed(answer(200, createdMessage), 1500ms));
    // The first message of an idle channel goes out on its caller's thread (a handler's, in the
    // bot); every later one is only queued behind it.
    std::thread first([&] { EXPECT_TRUE(h.restClient().queueChannelMessage("123", "m0")); });
    std::thread other([&] { EXPECT_TRUE(h.restClient().queueChannelMessage("456", "m0")); });
    ASSERT_TRUE(h.server.waitForRequests(2, 5s));
    // Counted with both first messages in flight, so their threads and connections are already
    // included and the later bound measures the backlog alone.
    int before = liveThreads();
    constexpr int count = 300;
    for (int i = 1; i < count; ++i) {
        ASSERT_TRUE(h.restClient().queueChannelMessage("123", "m" + std::to_string(i)));
        ASSERT_TRUE(h.restClient().queueChannelMessage("456", "m" + std::to_string(i)));
    }
    // Handed over, not sent: both channels are still stalled on their first message.
    EXPECT_EQ(h.server.requests().size(), 2u);
    EXPECT_LE(liveThreads(), before + 2);
    // Messages being sent count as pending too: 300 for each channel, including the two that the
    // server is holding.
    EXPECT_EQ(h.restClient().pendingMessages(), 2u * count);

    ASSERT_TRUE(eventually([&] { return h.restClient().pendingMessages() == 0; }));
    auto requests = h.server.requests();
    ASSERT_EQ(requests.size(), 2u * count);
    // Grouped by path because the two channels run side by side and their requests mix in the
    // record. Order is promised within a channel, not between them.
    std::map<std::string, std::vector<std::string>> bodies;
    for (const auto& request : requests) bodies[request.path].push_back(request.body);
    for (const auto& path : {messagePath, otherPath}) {
        ASSERT_EQ(bodies[path].size(), size_t{count}) << path;
        for (int i = 0; i < count; ++i)
            EXPECT_EQ(bodies[path][i], chat::rest::channelMessageBody("m" + std::to_string(i)));
    }
    EXPECT_TRUE(h.written->all().empty());
    first.join();
    other.join();
}

// Holds every answer of the fake service until release(), as a service that has stalled does.
struct StalledService {
    std::mutex lock;
    std::condition_variable changed;
    bool stalled = true;
    // The flag changes under the lock, so a waiting thread cannot miss it between its test and its
    // sleep. All waiters are woken, since one release has to free the answer of every stalled
    // request.
    void release() {
        {
            std::lock_guard guard(lock);
            stalled = false;
        }
        changed.notify_all();
    }
    support::Answer answerAfterTheStall() {
        std::unique_lock guard(lock);
        // The predicate covers spurious wake-ups and requests that arrive after release(), which
        // then do not wait at all. The 20s limit lets a failing test finish instead of hanging.
        changed.wait_for(guard, 20s, [&] { return !stalled; });
        return answer(200, createdMessage);
    }
};

// Two hundred channels stall at the same time with a limit of four senders. The number of threads
// has to follow the limit and not the number of channels, and after the stall each channel must
// still get its three messages in order.
TEST(ReplyQueue, StallOfManyChannelsHoldsAtMostTheSenderLimitInThreads) {
    Harness h;
    constexpr size_t senderLimit = 4;
    auto client = h.client(chat::rest::RestSettings{.replySenderLimit = senderLimit});
    StalledService service;
    h.server.setDefault(
        [&](const support::RecordedRequest&) { return service.answerAfterTheStall(); });
    // Yields the ids 5000 to 5199, none of which is the channel 123 used for the warm-up.
    auto channelOf = [](int i) { return std::to_string(5000 + i); };
    // Once it has served a request, the service's threads are all there.
    h.server.script(messagePath, answer(200, createdMessage));
    ASSERT_TRUE(client->sendChannelMessage("123", "warm-up"));
    const int before = liveThreads();

    // Each channel's first message comes from a thread of its own, as from the bot's handlers;
    // the callers beyond the limit only queue and return.
    constexpr int channels = 200;
    std::vector<std::thread> callers;
    for (int i = 0; i < channels; ++i) {
        callers.emplace_back(
            [&, i] { EXPECT_TRUE(client->queueChannelMessage(channelOf(i), "m0")); });
    }
    // Reached when each caller has handed in its message. The messages being sent are included, so
    // the number is that of the channels.
    ASSERT_TRUE(eventually([&] { return client->pendingMessages() == size_t{channels}; }));
    for (int i = 0; i < channels; ++i) {
        ASSERT_TRUE(client->queueChannelMessage(channelOf(i), "m1"));
        ASSERT_TRUE(client->queueChannelMessage(channelOf(i), "m2"));
    }
    EXPECT_EQ(client->pendingMessages(), 3u * channels);
    // The limit of four plus three threads of slack, that is seven more than before. One thread
    // per channel would add about two hundred, so the bound has plenty of room to tell the two
    // apart.
    const int bound = before + static_cast<int>(senderLimit) + 3;
    // The callers that only queued need a moment to end, so the number is given 3s to come down
    // before it is held against the bound.
    EXPECT_TRUE(eventually([&] { return liveThreads() <= bound; }, 3s))
        << liveThreads() - before << " threads more than before the stall";
    // A single reading could fall into a quiet moment. Ten readings over about 200ms catch threads
    // that come and go.
    int most = 0;
    for (int sample = 0; sample < 10; ++sample) {
        most = std::max(most, liveThreads());
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_LE(most, bound);
    // The warm-up request and at most one request for each of the four senders.
    EXPECT_LE(h.server.requests().size(), 1 + senderLimit);

    service.release();
    ASSERT_TRUE(eventually([&] { return client->pendingMessages() == 0; }));
    for (std::thread& caller : callers) caller.join();
    std::map<std::string, std::vector<std::string>> bodies;
    for (const auto& request : h.server.requests()) bodies[request.path].push_back(request.body);
    // The 200 channels and the path of the warm-up message.
    ASSERT_EQ(bodies.size(), size_t{channels} + 1);
    for (int i = 0; i < channels; ++i) {
        EXPECT_EQ(bodies["/api/v9/channels/" + channelOf(i) + "/messages"],
                  (std::vector<std::string>{chat::rest::channelMessageBody("m0"),
                                            chat::rest::channelMessageBody("m1"),
                                            chat::rest::channelMessageBody("m2")}))
            << channelOf(i);
    }
    EXPECT_TRUE(h.written->all().empty());
}

// With one sender, a channel whose bucket is spent would block all others if the sender waited for
// it. The test puts such a channel ahead of a ready one and expects the ready one to be served
// first.
TEST(ReplyQueue, ChannelWaitingOutItsBucketLeavesTheSenderToTheNextChannel) {
    Harness h;
    auto client = h.client(chat::rest::RestSettings{.replySenderLimit = 1});
    const std::string spentPath = "/api/v9/channels/1/messages";
    const std::string slowPath = "/api/v9/channels/2/messages";
    const std::string nextPath = "/api/v9/channels/3/messages";
    h.server.setDefault(
        [](const support::RecordedRequest&) { return answer(200, createdMessage); });
    h.server.script(spentPath,
                    answer(200, createdMessage,
                           {{"X-RateLimit-Remaining", "0"}, {"X-RateLimit-Reset-After", "1.0"}}));
    // A blocking send, so its headers have been taken in when it returns and channel 1 is known to
    // be spent for the next second.
    ASSERT_TRUE(client->sendChannelMessage("1", "spent"));
    const auto spent = Clock::now();

    // The one sender is busy while the spent channel and then another get in line.
    h.server.script(slowPath, delayed(answer(200, createdMessage), 300ms));
    std::thread slow([&] { EXPECT_TRUE(client->queueChannelMessage("2", "slow")); });
    // The warm-up on channel 1 was the first request, so the second is the slow one, which now
    // occupies the only sender for 300ms. The two messages queued next both have to line up.
    ASSERT_TRUE(h.server.waitForRequests(2, 5s));
    ASSERT_TRUE(client->queueChannelMessage("1", "after the reset"));
    ASSERT_TRUE(client->queueChannelMessage("3", "next"));
    ASSERT_TRUE(eventually([&] { return client->pendingMessages() == 0; }));
    slow.join();

    auto requests = h.server.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[2].path, nextPath);  // not held up behind the spent bucket
    EXPECT_EQ(requests[3].path, spentPath);
    EXPECT_EQ(requests[3].body, chat::rest::channelMessageBody("after the reset"));
    // The clock was read after the answer had been handled, so the reset may come a little earlier
    // than one second after it; 50ms are allowed for that.
    EXPECT_GE(requests[3].arrival, spent + 1s - 50ms);
    EXPECT_TRUE(h.written->all().empty());
}

// Mixes blocking sends with a queued message on one channel. They share one queue, so the order of
// the calls is the order on the wire, and the blocking caller of "a" returns without having to
// send "b" and "c" itself.
TEST(ReplyQueue, BlockingSendOnAnIdleChannelGoesFirstAndHandsTheRestToAWorker) {
    Harness h;
    h.server.setDefault(
        [](const support::RecordedRequest&) { return answer(200, createdMessage); });
    h.server.script(messagePath, delayed(answer(200, createdMessage), 400ms));
    auto first =
        std::async(std::launch::async, [&] { return h.session->sendChannelMessage("123", "a"); });
    ASSERT_TRUE(h.server.waitForRequests(1, 5s));
    ASSERT_TRUE(h.restClient().queueChannelMessage("123", "b"));
    auto third =
        std::async(std::launch::async, [&] { return h.session->sendChannelMessage("123", "c"); });
    // The message in flight and the two behind it. The first answer takes 400ms, which leaves time
    // to see all three at once.
    ASSERT_TRUE(eventually([&] { return h.restClient().pendingMessages() == 3; }));
    ASSERT_TRUE(first.get());
    ASSERT_TRUE(third.get());
    // Polled, because a caller may get its result slightly before the count is brought down.
    EXPECT_TRUE(eventually([&] { return h.restClient().pendingMessages() == 0; }));
    auto requests = h.server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].body, chat::rest::channelMessageBody("a"));
    EXPECT_EQ(requests[1].body, chat::rest::channelMessageBody("b"));
    EXPECT_EQ(requests[2].body, chat::rest::channelMessageBody("c"));
}

// The limit covers the messages that wait, not the one being sent. What does not fit is refused at
// once, by a false return for queued messages and by an error for a blocking send.
TEST(ReplyQueue, FullQueueDropsWithALineNamingTheChannel) {
    Harness h;
    auto client = h.client(chat::rest::RestSettings{.replyQueueLimit = 3});
    h.server.setDefault(
        [](const support::RecordedRequest&) { return answer(200, createdMessage); });
    h.server.script(messagePath, delayed(answer(200, createdMessage), 500ms));
    std::thread first([&] { EXPECT_TRUE(client->queueChannelMessage("123", "m0")); });
    ASSERT_TRUE(h.server.waitForRequests(1, 5s));
    std::vector<bool> accepted;
    for (int i = 1; i <= 5; ++i)
        accepted.push_back(client->queueChannelMessage("123", "m" + std::to_string(i)));
    // m0 is in flight and takes no place, so m1, m2 and m3 fill the three and m4 and m5 are turned
    // away. The refused ones are gone; the last request below is m3.
    EXPECT_EQ(accepted, (std::vector<bool>{true, true, true, false, false}));
    auto blocking = client->sendChannelMessage("123", "m6");
    ASSERT_FALSE(blocking);
    EXPECT_EQ(blocking.error().text, "reply to channel 123 dropped: 3 replies already waiting");

    ASSERT_TRUE(eventually([&] { return client->pendingMessages() == 0; }));
    first.join();
    auto requests = h.server.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[3].body, chat::rest::channelMessageBody("m3"));
    auto lines = h.written->all();
    // One line each for m4, m5 and the blocking m6.
    ASSERT_EQ(lines.size(), 3u);
    for (const auto& line : lines) {
        EXPECT_THAT(line, HasSubstr("[PB0] rest.cpp:"));
        EXPECT_THAT(line, HasSubstr("reply to channel 123 dropped: 3 replies already waiting\n"));
    }
}

// Whatever ends a reply, it must leave one line with channel and reason, and the queue must go on
// to the next message. The same holds when the caller waits for the result and gets the error as
// well.
TEST(ReplyQueue, FailedReplyWritesOneErrorLineWithChannelAndReason) {
    // A refusal that does not say the channel is closed to the bot (those silence it, below).
    const std::string forbidden = R"({"message": "Bots cannot use this endpoint", "code": 20001})";
    struct Case {
        std::string name;
        std::vector<support::Answer> answers;
        std::string reason;  // the start of it
        bool blocking = false;
    };
    const std::vector<Case> cases = {
        {"401",
         {answer(401, R"({"message": "401: Unauthorized", "code": 0})")},
         "HTTP 401 Unauthorized, {"},
        {"403", {answer(403, forbidden)}, "HTTP 403 Forbidden, " + forbidden},
        {"403, waited for", {answer(403, forbidden)}, "HTTP 403 Forbidden, " + forbidden, true},
        {"500", {answer(500, "oops")}, "HTTP 500 Internal Server Error, oops"},
        {"502 past the retries", std::vector<support::Answer>(4, answer(502, "down")),
         "Exceeded Max retries HTTP 502 Bad Gateway, down"},
        {"time-out", {delayed(answer(200, createdMessage), 3s)}, "POST " + std::string("http")},
        {"long answer body", {answer(400, std::string(5000, 'x'))}, "HTTP 400 Bad Request, xxx"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Far below the 3s delay of the time-out case, yet ample for the answers that come without
        // a delay.
        Harness h([](SessionOptions& o) { o.timings.restTimeout = 300ms; });
        h.server.script(messagePath, c.answers);
        // Scripts for one path add up, so this answer follows those of the case and is left for
        // the "Ping!" sent afterwards. That also means a case with too few or too many answers
        // would disturb the second message.
        h.server.script(messagePath, answer(200, createdMessage));
        if (c.blocking) {
            ASSERT_FALSE(h.session->sendChannelMessage("123", "Pong!"));
        } else {
            // True means accepted into the queue. The failure of the send itself shows in the
            // diagnostic line, not in this result.
            ASSERT_TRUE(h.restClient().queueChannelMessage("123", "Pong!"));
        }
        ASSERT_TRUE(
            h.restClient().queueChannelMessage("123", "Ping!"));  // the next one goes as usual
        ASSERT_TRUE(eventually([&] { return h.restClient().pendingMessages() == 0; }));
        EXPECT_EQ(h.server.requests().back().body, chat::rest::channelMessageBody("Ping!"));
        auto lines = h.written->all();
        ASSERT_EQ(lines.size(), 1u);
        if (c.answers[0].status == 401) {
            // A 401 ends the bot: the session's one line says so, and the reply adds none.
            EXPECT_THAT(lines[0],
                        HasSubstr("was answered HTTP 401 Unauthorized, so the bot stops"));
            continue;
        }
        EXPECT_THAT(lines[0], HasSubstr("[PB0] rest.cpp:"));
        EXPECT_THAT(lines[0], HasSubstr(":sendReply() reply to channel 123 failed: " + c.reason));
        // The reason may quote much of what the service said, but the bot's token must not get
        // into the log with it.
        EXPECT_THAT(lines[0], ::testing::Not(HasSubstr("test-token")));
        // Matters for the 5000-byte body: the error text keeps up to 512 bytes of a body, so the
        // line has to cut the reason further to stay below this size.
        EXPECT_LT(lines[0].size(), 500u);
    }
}

// A channel that refuses the bot (no access, no permission, gone) gets nothing more for a while:
// sending on would only count towards the service's ban of the client's address.
TEST(ReplyQueue, AChannelThatRefusesTheBotIsSilencedAndOthersGoOn) {
    struct Case {
        std::string name;
        support::Answer refusal;
        bool silences;
    };
    // The code in the body decides, not the status: 50001 and 50013 under a 403 and 10003 under a
    // 404 silence the channel, while the same statuses with other codes count as the failure of
    // one message.
    const std::vector<Case> cases = {
        {"Missing Access", answer(403, R"({"message": "Missing Access", "code": 50001})"), true},
        {"Missing Permissions", answer(403, R"({"message": "Missing Permissions", "code": 50013})"),
         true},
        {"Unknown Channel", answer(404, R"({"message": "Unknown Channel", "code": 10003})"), true},
        {"another 403", answer(403, R"({"message": "Bots cannot", "code": 20001})"), false},
        {"a 404 of another kind", answer(404, R"({"message": "Unknown Message", "code": 10008})"),
         false},
    };
    const std::string otherPath = "/api/v9/channels/456/messages";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h([](SessionOptions& o) { o.timings.channelSilence = 400ms; });
        h.server.setDefault(
            [](const support::RecordedRequest&) { return answer(200, createdMessage); });
        // The delay keeps the refusal back long enough for a second message to be queued behind
        // it.
        h.server.script(messagePath, delayed(c.refusal, 200ms));
        ASSERT_TRUE(h.restClient().queueChannelMessage("456", "Pong!"));  // a place for the next
        std::thread first([&] { (void)h.restClient().queueChannelMessage("123", "Pong!"); });
        // Two, because the message to the other channel was the first request. From here on the
        // refused message is known to be at the server.
        ASSERT_TRUE(h.server.waitForRequests(2, 5s));
        // Queued behind the refused one: dropped with it when it silences the channel.
        ASSERT_TRUE(h.restClient().queueChannelMessage("123", "Ping!"));
        first.join();
        ASSERT_TRUE(eventually([&] { return h.restClient().pendingMessages() == 0; }));
        // Holds what the call returned, so it is false while the channel is silenced and true when
        // the message was accepted as usual.
        const bool refusedAgain = h.restClient().queueChannelMessage("123", "Pong!");
        ASSERT_TRUE(h.restClient().queueChannelMessage("456", "Ping!"));
        ASSERT_TRUE(eventually([&] { return h.restClient().pendingMessages() == 0; }));
        size_t toTheChannel = 0;
        // The comparison adds 1 for a request to channel 123 and 0 for any other.
        for (const auto& request : h.server.requests()) toTheChannel += request.path == messagePath;
        auto lines = h.written->all();
        if (c.silences) {
            EXPECT_FALSE(refusedAgain);
            EXPECT_EQ(toTheChannel, 1u);
            ASSERT_EQ(lines.size(), 1u);  // one line for the channel and its silence
            // "HTTP 40" fits the 403 and the 404 cases alike.
            EXPECT_THAT(lines[0], HasSubstr("reply to channel 123 failed: HTTP 40"));
            EXPECT_THAT(lines[0], HasSubstr("no reply goes to that channel for 400ms "
                                            "(1 waiting replies dropped): give the bot View "
                                            "Channel and Send Messages there"));
            // Once the silence is over, the channel is answered again.
            std::this_thread::sleep_for(500ms);
            // The 500ms slept exceed the silence of 400ms. The default answer is a success, so the
            // channel now works and the message must really arrive.
            ASSERT_TRUE(h.restClient().queueChannelMessage("123", "Ping!"));
            ASSERT_TRUE(eventually([&] { return h.restClient().pendingMessages() == 0; }));
            EXPECT_EQ(h.server.requests().back().path, messagePath);
        } else {
            EXPECT_TRUE(refusedAgain);
            // The refused message, the one queued behind it and the later one: without a silence
            // all three go out.
            EXPECT_EQ(toTheChannel, 3u);
            EXPECT_EQ(lines.size(), 1u);
        }
        size_t toTheOther = 0;
        for (const auto& request : h.server.requests()) toTheOther += request.path == otherPath;
        // One message before the refusal and one after it, so the other channel never noticed the
        // silence.
        EXPECT_EQ(toTheOther, 2u);
    }
}

// Counts answers that the service regards as invalid requests. Past the higher mark the client
// stops sending altogether, and a request held that way must still end when the throttle is
// closed.
TEST(RestExchange, InvalidAnswersPastTheMarksWarnThenHoldEveryRequest) {
    Harness h([](SessionOptions&) {});
    auto client = h.client([] {
        chat::rest::RestSettings settings;
        // With these marks the third refusal warns and the fifth starts the hold. Sending resumes
        // when fewer than three are left in the window, not already at four.
        settings.invalidRequests = {.warnAt = 3, .holdAt = 5};
        return settings;
    }());
    h.server.setDefault([](const support::RecordedRequest& request) {
        if (request.path == "/api/v9/shared") {
            support::Answer shared = answer(429, R"({"retry_after": 0.01, "global": false})");
            shared.headers = {{"X-RateLimit-Scope", "shared"}};
            return shared;
        }
        return answer(403, R"({"message": "Missing Access", "code": 50001})");
    });
    // A 429 of the shared scope does not count.
    h.server.script("/api/v9/shared", answer(200, "{}"));
    ASSERT_TRUE(client->restRequest("GET", h.url("/api/v9/shared"), std::nullopt, ""));
    // Five answers of 403 bring the count exactly to holdAt. All five are still sent; the hold
    // applies to the request after them.
    for (int i = 0; i < 5; ++i) {
        ASSERT_FALSE(client->restRequest("GET", h.url("/api/v9/refused"), std::nullopt, ""));
    }
    auto lines = h.written->all();
    ASSERT_EQ(lines.size(), 1u);  // the warning is below the default level; the hold is an error
    EXPECT_THAT(lines[0], HasSubstr("5 invalid requests (401, 403 and 429 answers) in the last 10 "
                                    "minutes: no REST request goes out until fewer than 3"));
    // The next request waits for the count to fall, which takes the window: it is still waiting
    // when the client goes.
    const size_t before = h.server.requests().size();
    auto held = std::async(std::launch::async, [&] {
        return client->restRequest("GET", h.url("/api/v9/refused"), std::nullopt, "");
    });
    // A time-out of this wait is the wanted result: the request is neither answered nor refused.
    // The unchanged number of requests below shows that it has not left the client.
    EXPECT_EQ(held.wait_for(300ms), std::future_status::timeout);
    EXPECT_EQ(h.server.requests().size(), before);
    // Closing the throttle ends the wait with an error. The client itself has to live on until
    // held.get() has returned, as the other thread is still inside one of its methods.
    client->throttle().close();
    auto outcome = held.get();
    ASSERT_FALSE(outcome);
    EXPECT_THAT(outcome.error().text, HasSubstr("the REST client is closing"));
}

// The callback is tested on a client of its own, so the session's reaction to a 401 does not come
// into it. The caller still gets the status error; the callback is an addition, not a replacement.
TEST(RestExchange, A401ToAnyRequestIsToldOnce) {
    std::vector<int> told;
    Harness h([](SessionOptions&) {});
    auto client = h.client([&] {
        chat::rest::RestSettings settings;
        settings.onUnauthorized = [&](const chat::rest::HttpStatusError& record) {
            told.push_back(record.status);
        };
        return settings;
    }());
    h.server.script(messagePath, answer(401, R"({"message": "401: Unauthorized", "code": 0})"));
    auto outcome = client->restRequest("POST", h.url(messagePath), pongBody, "");
    ASSERT_FALSE(outcome);
    EXPECT_THAT(outcome.error().text, HasSubstr("HTTP 401 Unauthorized"));
    // Comparing the whole list checks the status and the number of calls together: a second call
    // would make it {401, 401}.
    EXPECT_EQ(told, std::vector<int>{401});
}

// Destroys a client while one reply waits out a 429 of 60s and four more are queued. The wait has
// to be cut short, and each unsent message has to be accounted for in the lines.
TEST(ReplyQueue, DestroyingTheClientEndsWaitsAndCountsWhatWasNotSent) {
    Harness h;
    auto client = h.client(chat::rest::RestSettings{});
    h.server.script(messagePath, answer(429, R"({"retry_after": 60})"));
    std::thread first([&] { EXPECT_TRUE(client->queueChannelMessage("123", "m0")); });
    ASSERT_TRUE(h.server.waitForRequests(1, 5s));
    for (int i = 1; i < 5; ++i)
        ASSERT_TRUE(client->queueChannelMessage("123", "m" + std::to_string(i)));
    std::this_thread::sleep_for(200ms);  // the sender now waits out the 429, holding the bucket
    auto start = Clock::now();
    // Returning within 5s is possible only if the 60s wait is interrupted.
    client.reset();
    EXPECT_LT(Clock::now() - start, 5s);
    first.join();
    // Neither the retry of m0 nor any of the queued messages went out during the shutdown.
    EXPECT_EQ(h.server.requests().size(), 1u);
    auto lines = h.written->all();
    ASSERT_EQ(lines.size(), 2u);
    // The queued m1 to m4 are reported together as a number. m0 had already been sent once and was
    // waiting for its retry, so it fails on its own with the URL and the reason, in the second
    // line.
    EXPECT_THAT(lines[0], HasSubstr("4 replies to channel 123 not sent: the session is closing\n"));
    EXPECT_THAT(lines[1], HasSubstr("reply to channel 123 failed: POST " + h.url(messagePath) +
                                    ": the REST client is closing\n"));
}

}  // namespace
}  // namespace pingbot::chat
