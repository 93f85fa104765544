// The HTTP client's connections against a bare server on 127.0.0.1: how many a burst of slow
// exchanges may open, what is left open after it, how long an idle one is kept, and which
// requests curl may send a second time when a kept-alive connection dies under them.

#include "net/http_client.hpp"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "testkit/raw_http_server.hpp"

namespace pingbot::net {
namespace {

namespace support = pingbot::testing;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The process's descriptors that are sockets: the client's and the in-process server's alike.
size_t openSockets() {
    size_t count = 0;
    DIR* directory = ::opendir("/proc/self/fd");
    if (directory == nullptr) return 0;
    while (dirent* entry = ::readdir(directory)) {
        char target[64] = {};
        std::string path = std::string("/proc/self/fd/") + entry->d_name;
        ssize_t length = ::readlink(path.c_str(), target, sizeof target - 1);
        if (length > 0 &&
            std::string_view(target, static_cast<size_t>(length)).starts_with("socket:")) {
            ++count;
        }
    }
    ::closedir(directory);
    return count;
}

HttpRequest request(std::string method, const std::string& url,
                    std::optional<std::string> body = std::nullopt) {
    HttpRequest r;
    r.method = std::move(method);
    r.url = url;
    if (body) r.headerLines.emplace_back("Content-Type: application/json");
    r.body = std::move(body);
    return r;
}

const HttpClient::HeadHook acceptHead = [](const HttpAnswerHead&) -> Result<> { return {}; };

// A burst far wider than the pool, with slow answers, as when a ping arrives in hundreds of
// channels at once. The client keeps its defaults: the bound tested is the one the bot runs with.
TEST(HttpClientPool, BurstOfSlowExchangesStaysWithinTheConnectionBound) {
    const HttpClientSettings defaults;
    ASSERT_EQ(defaults.connectionLimit, 32u);
    ASSERT_EQ(defaults.idleConnectionLimit, 4u);

    support::RawHttpServer server([](const support::RawRequest&) {
        return support::RawReply{.body = R"({"id":"1"})", .delay = 150ms};
    });
    const size_t socketsBefore = openSockets();
    const size_t callers = 128;
    {
        HttpClient client(defaults);
        std::atomic<size_t> succeeded{0};
        std::vector<std::thread> threads;
        for (size_t i = 0; i < callers; ++i) {
            threads.emplace_back([&, i] {
                auto answer = client.perform(
                    request("POST", server.origin() + "channels/" + std::to_string(i) + "/messages",
                            R"({"content":"Pong!"})"),
                    acceptHead);
                if (answer && answer->head.status == 200) ++succeeded;
            });
        }
        for (auto& thread : threads) thread.join();

        EXPECT_EQ(succeeded.load(), callers);  // the ones beyond the bound waited, none failed
        EXPECT_EQ(server.requests().size(), callers);
        EXPECT_LE(server.peakOpenConnections(), defaults.connectionLimit);
        EXPECT_GT(server.peakOpenConnections(), defaults.idleConnectionLimit);  // it was a burst

        // After the burst only the idle handles kept hold a connection.
        EXPECT_TRUE(server.waitForOpenConnectionsAtMost(defaults.idleConnectionLimit, 10s))
            << server.openConnections() << " connections still open";
        // Each kept connection costs a socket at each end, and curl a socket pair per handle.
        EXPECT_LE(openSockets(), socketsBefore + 4 * defaults.idleConnectionLimit);

        // The kept connections are used again.
        size_t accepted = server.connectionsAccepted();
        auto again = client.perform(request("GET", server.origin() + "gateway"), acceptHead);
        ASSERT_TRUE(again) << again.error().text;
        EXPECT_EQ(server.connectionsAccepted(), accepted);
    }
    EXPECT_TRUE(server.waitForOpenConnectionsAtMost(0, 10s));
    EXPECT_EQ(openSockets(), socketsBefore);
}

// A caller that finds every handle in use waits for one within its own exchange time-out, and
// fails without having sent anything when none comes back in time.
TEST(HttpClientPool, WaitForAFreeHandleEndsWithTheExchangeTimeout) {
    support::RawHttpServer server([](const support::RawRequest&) { return support::RawReply{}; });
    HttpClientSettings settings;
    settings.connectionLimit = 1;
    settings.exchangeTimeout = 300ms;
    HttpClient client(settings);

    // The first exchange keeps the only handle while its head hook waits.
    std::promise<void> holding, release;
    auto first = std::async(std::launch::async, [&] {
        return client.perform(request("GET", server.origin() + "first"),
                              [&](const HttpAnswerHead&) -> Result<> {
                                  holding.set_value();
                                  release.get_future().wait();
                                  return {};
                              });
    });
    holding.get_future().wait();

    auto second = client.perform(request("POST", server.origin() + "second", "{}"), acceptHead);
    const size_t seenWhileHeld = server.requests().size();
    release.set_value();
    (void)first.get();  // its outcome does not matter: the hook outlasted its time-out

    EXPECT_EQ(seenWhileHeld, 1u);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, ErrorKind::transport);
    EXPECT_EQ(second.error().text,
              "POST " + server.origin() + "second: no free connection within 300ms (1 in use)");
    auto third = client.perform(request("GET", server.origin() + "third"), acceptHead);
    ASSERT_TRUE(third) << third.error().text;
    EXPECT_EQ(server.requests().size(), 2u);
}

// A connection idle for longer than the keep-alive is closed, not used again; within it, it is.
TEST(HttpClientPool, IdleConnectionsAreUsedWithinTheKeepAliveAndClosedAfterIt) {
    struct Case {
        std::chrono::milliseconds keepAlive;
        std::chrono::milliseconds pause;
        bool reused;
    };
    for (const Case& c : {Case{90s, 0ms, true}, Case{100ms, 400ms, false}}) {
        SCOPED_TRACE(::testing::Message() << "keep-alive " << c.keepAlive.count() << " ms");
        support::RawHttpServer server(
            [](const support::RawRequest&) { return support::RawReply{}; });
        HttpClientSettings settings;
        settings.idleKeepAlive = c.keepAlive;
        HttpClient client(settings);

        ASSERT_TRUE(client.perform(request("GET", server.origin() + "a"), acceptHead));
        std::this_thread::sleep_for(c.pause);
        ASSERT_TRUE(client.perform(request("GET", server.origin() + "b"), acceptHead));

        auto requests = server.requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[1].connection, c.reused ? 0 : 1);
        // The stale connection was closed, not left behind beside the new one.
        EXPECT_TRUE(server.waitForOpenConnectionsAtMost(1, 10s));
    }
}

// The service takes a request on a kept-alive connection and drops the connection without an
// answer. curl would resend it on a new connection; for a request that is not idempotent the
// service might then act twice (two replies in the channel), so it must not.
TEST(HttpClientResend, OnlyIdempotentRequestsAreSentAgainAfterADroppedConnection) {
    struct Case {
        std::string method;
        std::optional<std::string> body;
        bool answered;         // the second exchange succeeds
        size_t copiesSeen;     // how often the server saw the second request
        bool freshConnection;  // it came on a connection of its own
    };
    const std::vector<Case> cases = {
        {"POST", R"({"content":"Pong!"})", false, 1, false},
        {"PATCH", R"({"content":"edited"})", false, 1, false},
        {"POST", std::nullopt, true, 1, true},  // nothing to rewind: sent on a new connection
        {"GET", std::nullopt, true, 2, false},
        {"PUT", R"({"x":1})", true, 2, false},
        {"DELETE", std::nullopt, true, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + (c.body ? " with a body" : " without a body"));
        // Each connection's first request is answered; its second is read, then dropped.
        support::RawHttpServer server([](const support::RawRequest& r) {
            return support::RawReply{.answer = r.onConnection == 0};
        });
        HttpClient client(HttpClientSettings{});
        auto first =
            client.perform(request(c.method, server.origin() + "first", c.body), acceptHead);
        ASSERT_TRUE(first) << first.error().text;

        const std::string url = server.origin() + "second";
        auto second = client.perform(request(c.method, url, c.body), acceptHead);
        if (c.answered) {
            EXPECT_TRUE(second) << second.error().text;
        } else {
            ASSERT_FALSE(second);
            EXPECT_EQ(second.error().kind, ErrorKind::transport);
            EXPECT_THAT(second.error().text, HasSubstr(c.method + " " + url + ": "));
            EXPECT_THAT(second.error().text, HasSubstr("not sent again"));
        }
        auto requests = server.requests();
        size_t copies = std::count_if(requests.begin(), requests.end(),
                                      [](const auto& r) { return r.target == "/second"; });
        EXPECT_EQ(copies, c.copiesSeen);
        auto firstCopy = std::find_if(requests.begin(), requests.end(),
                                      [](const auto& r) { return r.target == "/second"; });
        ASSERT_NE(firstCopy, requests.end());
        EXPECT_EQ(firstCopy->onConnection == 0, c.freshConnection);
        if (c.body) {
            EXPECT_EQ(firstCopy->body, *c.body);
        }
    }
}

// When the service closes an idle connection (as it does after its own keep-alive), curl sees the
// closed connection before using it, and a POST goes out on a new one as usual.
TEST(HttpClientResend, PostAfterTheServiceClosedTheIdleConnectionIsSentOnANewOne) {
    support::RawHttpServer server(
        [](const support::RawRequest&) { return support::RawReply{.keepOpen = false}; });
    HttpClient client(HttpClientSettings{});
    const std::string url = server.origin() + "channels/1/messages";
    ASSERT_TRUE(client.perform(request("POST", url, R"({"content":"one"})"), acceptHead));
    ASSERT_TRUE(server.waitForOpenConnectionsAtMost(0, 10s));
    std::this_thread::sleep_for(20ms);  // the FIN has reached the client's socket

    auto second = client.perform(request("POST", url, R"({"content":"two"})"), acceptHead);
    ASSERT_TRUE(second) << second.error().text;
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].connection, 1);
    EXPECT_EQ(requests[1].body, R"({"content":"two"})");
}

// A handle is set up once and keeps its settings between exchanges: each exchange still goes out
// with its own method and body, whatever the one before it on the same connection was.
TEST(HttpClientPool, ExchangesOnOneHandleCarryNothingOfTheLastOne) {
    support::RawHttpServer server([](const support::RawRequest&) { return support::RawReply{}; });
    HttpClient client(HttpClientSettings{});
    struct Step {
        std::string method;
        std::optional<std::string> body;
        int connection;  // a POST without a body may not go on a used connection
    };
    const std::vector<Step> steps = {
        {"POST", R"({"content":"one"})", 0},
        {"GET", std::nullopt, 0},
        {"PUT", R"({"x":1})", 0},
        {"DELETE", std::nullopt, 0},
        {"PATCH", R"({"y":2})", 0},
        {"POST", std::nullopt, 1},
        {"GET", std::nullopt, 1},
        {"POST", R"({"content":"two"})", 1},
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        auto answer = client.perform(
            request(steps[i].method, server.origin() + std::to_string(i), steps[i].body),
            acceptHead);
        ASSERT_TRUE(answer) << answer.error().text;
    }
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), steps.size());
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("exchange " + std::to_string(i) + ", " + steps[i].method);
        EXPECT_EQ(requests[i].method, steps[i].method);
        EXPECT_EQ(requests[i].target, "/" + std::to_string(i));
        EXPECT_EQ(requests[i].body, steps[i].body.value_or(""));
        EXPECT_EQ(requests[i].connection, steps[i].connection);
    }
}

}  // namespace
}  // namespace pingbot::net
