// The rate limiter on its own: reading the headers, what each answer does to a bucket and to the
// global block, and the waits that follow. Waits are short and bounded loosely from above.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/diagnostics.hpp"
#include "chat/rest/throttle.hpp"

namespace pingbot::chat {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

TEST(RateLimitHeaders, SecondsReadAsWholeSecondsPlusTruncatedMilliseconds) {
    struct Case {
        std::string text;
        std::optional<int64_t> millis;  // none: a parse error
    };
    const std::vector<Case> cases = {
        {"1.5", 1500},   {"0.0015", 1},   {"0.4567", 456},  {"0.0009", 0},  {"2.3", 2300},
        {"2", 2000},     {"0", 0},        {"-1.5", -1500},  {"+0.25", 250}, {".5", 500},
        {"1e3", 1000000}, {"2.5E-1", 250}, {"1784111778.5", 1784111778500},
        {"", {}},        {"abc", {}},     {"1.5s", {}},     {" 1", {}},     {"1 ", {}},
        {"0x10", {}},    {"nan", {}},     {"1..2", {}},     {"+-1", {}},    {"-", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("\"" + c.text + "\"");
        auto parsed = parseSecondsText(c.text, "X-RateLimit-Reset-After");
        if (c.millis) {
            ASSERT_TRUE(parsed) << parsed.error().text;
            EXPECT_EQ(parsed->count(), *c.millis);
        } else {
            ASSERT_FALSE(parsed);
            EXPECT_EQ(parsed.error().kind, ErrorKind::parse);
            EXPECT_EQ(parsed.error().text, "X-RateLimit-Reset-After: invalid number \"" + c.text + "\"");
        }
    }
    // Absurd magnitudes are clamped rather than overflowing.
    ASSERT_TRUE(parseSecondsText("1e300", "X"));
    EXPECT_GT(parseSecondsText("1e300", "X")->count(), 0);
    EXPECT_EQ(secondsToMilliseconds(0.4567).count(), 456);
    EXPECT_EQ(secondsToMilliseconds(2.5).count(), 2500);
}

TEST(RateLimitHeaders, RemainingIsA32BitInteger) {
    struct Case {
        std::string text;
        std::optional<int32_t> value;
    };
    const std::vector<Case> cases = {
        {"0", 0}, {"5", 5}, {"-3", -3}, {"+7", 7}, {"2147483647", 2147483647}, {"-2147483648", INT32_MIN},
        {"2147483648", {}}, {"", {}}, {"1.0", {}}, {"abc", {}}, {" 1", {}}, {"+-1", {}}, {"-", {}}, {"1e2", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("\"" + c.text + "\"");
        auto parsed = parseInt32Text(c.text, "X-RateLimit-Remaining");
        if (c.value) {
            ASSERT_TRUE(parsed) << parsed.error().text;
            EXPECT_EQ(*parsed, *c.value);
        } else {
            ASSERT_FALSE(parsed);
            EXPECT_EQ(parsed.error().text, "X-RateLimit-Remaining: invalid 32-bit integer \"" + c.text + "\"");
        }
    }
}

TEST(RateLimitHeaders, HttpDatesInTheirThreeForms) {
    const int64_t expected = 784111777;  // 1994-11-06 08:49:37 UTC
    struct Case {
        std::string text;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", true},
        {"Sunday, 06-Nov-94 08:49:37 GMT", true},
        {"Sun Nov  6 08:49:37 1994", true},
        {"", false},
        {"Sun, 06 Nov 1994 08:49:37 UTC", false},
        {"Sun, 6 Nov 1994 08:49:37 GMT", false},
        {"Sun, 06 Nov 1994 08:49:37 GMT ", false},
        {"sun, 06 nov 1994 08:49:37 GMT", false},
        {"Sun, 06 Nov 1994 24:00:00 GMT", false},
        {"Sun, 31 Feb 1994 08:49:37 GMT", false},
        {"Sun, 06 Foo 1994 08:49:37 GMT", false},
        {"Sun Nov 6 08:49:37 1994", false},
        {"Sun, 06-Nov-94 08:49:37 GMT", false},
        {"1994-11-06T08:49:37Z", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("\"" + c.text + "\"");
        auto parsed = parseHttpDate(c.text);
        if (c.valid) {
            ASSERT_TRUE(parsed) << parsed.error().text;
            EXPECT_EQ(parsed->time_since_epoch().count(), expected);
        } else {
            ASSERT_FALSE(parsed);
            EXPECT_EQ(parsed.error().text, "Date: invalid HTTP date \"" + c.text + "\"");
        }
    }
}

// Acquires and releases `key` once with the given headers; the instants around the release.
struct Released {
    Result<> outcome;
    Clock::time_point before, after;
};
Released answer(RequestThrottle& throttle, const std::string& key, const RateLimitHeaders& headers) {
    BucketHold hold = throttle.acquireBucket(key);
    Released r;
    r.before = Clock::now();
    r.outcome = throttle.releaseBucket(hold, &headers);
    r.after = Clock::now();
    EXPECT_FALSE(hold.held());
    return r;
}

milliseconds timeToAcquire(RequestThrottle& throttle, const std::string& key) {
    auto start = Clock::now();
    BucketHold hold = throttle.acquireBucket(key);
    auto waited = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    (void)throttle.releaseBucket(hold, nullptr);
    return waited;
}

TEST(RequestThrottle, HeadersSetTheBucketAsTheyArrive) {
    struct Case {
        std::string name;
        RateLimitHeaders headers;
        std::optional<std::string> error;
        int64_t remaining;                   // after acquire's decrement and the headers
        std::optional<milliseconds> resetIn;  // resetAt - time of the release; none: no resetAt
        bool global = false;
    };
    const std::string date = "Sun, 06 Nov 1994 08:49:37 GMT";
    const std::vector<Case> cases = {
        {"no headers", {}, {}, 0, {}},
        {"remaining only", {.remaining = "4"}, {}, 4, {}},
        {"reset-after", {.remaining = "0", .resetAfter = "1.5"}, {}, 0, 1500ms},
        {"reset-after millisecond", {.resetAfter = "0.0015"}, {}, 0, 1ms},
        {"reset with date", {.reset = "784111778.5", .date = date}, {}, 0, 1750ms},
        {"reset-after wins over reset", {.reset = "nonsense", .resetAfter = "2"}, {}, 0, 2000ms},
        {"global with reset-after", {.remaining = "3", .global = "true", .resetAfter = "2"}, {}, 3, {}, true},
        {"global without reset-after", {.reset = "784111778", .global = "true", .date = date}, {}, 0, 1250ms},
        {"reset without date", {.remaining = "5", .reset = "784111778"}, "Date: invalid HTTP date \"\"", 0, {}},
        {"unreadable reset", {.reset = "x", .date = date}, "X-RateLimit-Reset: invalid number \"x\"", 0, {}},
        {"unreadable reset-after", {.remaining = "5", .resetAfter = "soon"},
         "X-RateLimit-Reset-After: invalid number \"soon\"", 0, {}},
        // A failing header keeps what was applied before it.
        {"unreadable remaining", {.remaining = "many", .resetAfter = "3"},
         "X-RateLimit-Remaining: invalid 32-bit integer \"many\"", 0, 3000ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RequestThrottle throttle;
        Released r = answer(throttle, "https://x/api/v9/channels/1/messages", c.headers);
        if (c.error) {
            ASSERT_FALSE(r.outcome);
            EXPECT_EQ(r.outcome.error().kind, ErrorKind::parse);
            EXPECT_EQ(r.outcome.error().text, *c.error);
        } else {
            EXPECT_TRUE(r.outcome) << r.outcome.error().text;
        }
        auto state = throttle.bucketState("https://x/api/v9/channels/1/messages");
        ASSERT_TRUE(state);
        EXPECT_EQ(state->remaining, c.remaining);
        ASSERT_EQ(state->resetAt.has_value(), c.resetIn.has_value());
        if (c.resetIn) {
            EXPECT_GE(*state->resetAt, r.before + *c.resetIn);
            EXPECT_LE(*state->resetAt, r.after + *c.resetIn);
        }
        EXPECT_EQ(throttle.globalBlockUntil() != 0, c.global);
    }
}

TEST(RequestThrottle, NewBucketGoesAtOnceAndAFailedExchangeKeepsTheCount) {
    RequestThrottle throttle;
    const std::string key = "https://x/api/v9/gateway";
    EXPECT_FALSE(throttle.bucketState(key));
    EXPECT_LT(timeToAcquire(throttle, key), 1000ms);
    EXPECT_EQ(throttle.bucketState(key)->remaining, 0);
    // Below zero, but without a resetAt ahead nothing waits.
    EXPECT_LT(timeToAcquire(throttle, key), 1000ms);
    EXPECT_EQ(throttle.bucketState(key)->remaining, -1);
}

TEST(RequestThrottle, ExhaustedBucketWaitsForItsResetAndNoOtherBucketDoes) {
    RequestThrottle throttle;
    const std::string first = "https://x/api/v9/channels/1/messages";
    const std::string second = "https://x/api/v9/channels/2/messages";
    Released r = answer(throttle, first, {.remaining = "0", .resetAfter = "0.2"});
    ASSERT_TRUE(r.outcome);
    EXPECT_LT(timeToAcquire(throttle, second), 150ms);
    auto start = Clock::now();
    BucketHold hold = throttle.acquireBucket(first);
    EXPECT_GE(Clock::now(), r.before + 200ms);
    EXPECT_LT(Clock::now() - start, 2000ms);
    (void)throttle.releaseBucket(hold, nullptr);
}

TEST(RequestThrottle, GlobalBlockHoldsEveryBucketEvenPastItsOwnReset) {
    RequestThrottle throttle;
    const std::string own = "https://x/api/v9/channels/1/messages";
    const std::string other = "https://x/api/v9/channels/2/messages";
    const std::string answering = "https://x/api/v9/channels/3/messages";
    Released ownReset = answer(throttle, own, {.remaining = "0", .resetAfter = "0.3"});
    Released global = answer(throttle, answering, {.global = "true", .resetAfter = "0.8"});
    ASSERT_TRUE(ownReset.outcome && global.outcome);
    EXPECT_FALSE(throttle.bucketState(answering)->resetAt);  // the answering bucket's own reset is untouched

    auto acquiredAt = [&](const std::string& key) {
        BucketHold hold = throttle.acquireBucket(key);
        auto at = Clock::now();
        (void)throttle.releaseBucket(hold, nullptr);
        return at;
    };
    auto ownAt = std::async(std::launch::async, acquiredAt, own);
    auto otherAt = std::async(std::launch::async, acquiredAt, other);
    // The exhausted bucket's own reset comes first; it still waits for the global block.
    EXPECT_GE(otherAt.get(), global.before + 800ms);
    EXPECT_GE(ownAt.get(), global.before + 800ms);
}

TEST(RequestThrottle, ReactionKeysFollowTheFixedWindowAndIgnoreHeaders) {
    RequestThrottle throttle;
    const std::string key = "https://x/api/v9/channels/1/messages/2/reactions//reactions//";
    Released r = answer(throttle, key, {.remaining = "50", .resetAfter = "30"});
    ASSERT_TRUE(r.outcome);
    auto state = throttle.bucketState(key);
    EXPECT_EQ(state->remaining, 0);
    ASSERT_TRUE(state->resetAt);
    EXPECT_LE(*state->resetAt, r.after + 200ms);
    BucketHold hold = throttle.acquireBucket(key);
    EXPECT_GE(Clock::now(), r.before + 200ms);
    (void)throttle.releaseBucket(hold, nullptr);
}

// Short waits for the 429 tests; lines at the warning level are kept.
struct ThrottleWithLines {
    explicit ThrottleWithLines(ThrottleSettings settings)
        : diagnostics(levelWarning,
                      [this](std::string_view line) {
                          std::lock_guard guard(lock);
                          lines.emplace_back(line);
                      }),
          throttle(std::move(settings), &diagnostics) {}

    std::vector<std::string> written() {
        std::lock_guard guard(lock);
        return lines;
    }

    std::mutex lock;
    std::vector<std::string> lines;
    Diagnostics diagnostics;
    RequestThrottle throttle;
};

ThrottleSettings shortWaits() {
    ThrottleSettings settings;
    settings.waitLimit = 2000ms;
    settings.throttledWait = 100ms;
    settings.throttledMaxWait = 400ms;
    return settings;
}

// One 429 on `key`: its headers, then the wait decided from `advised`.
ThrottledWait throttled(RequestThrottle& throttle, const std::string& key, const RateLimitHeaders& headers,
                        std::optional<milliseconds> advised, bool global = false) {
    BucketHold hold = throttle.acquireBucket(key);
    EXPECT_TRUE(throttle.applyThrottledHeaders(hold, headers));
    EXPECT_TRUE(hold.held());  // nobody else may send before the wait is set
    ThrottledWait decided = throttle.releaseThrottled(hold, advised, global);
    EXPECT_FALSE(hold.held());
    return decided;
}

TEST(RequestThrottle, ThrottledBucketWaitsTheLongerOfTheAdvisedWaitAndItsReset) {
    struct Case {
        std::string name;
        RateLimitHeaders headers;
        std::optional<milliseconds> advised;
        milliseconds wait;  // as decided, from the release
        bool guessed = false;
        bool cut = false;
    };
    const std::vector<Case> cases = {
        {"advised past a shorter reset", {.remaining = "5", .resetAfter = "0.05"}, 400ms, 400ms},
        {"reset past a shorter advice", {.remaining = "5", .resetAfter = "0.6"}, 200ms, 600ms},
        {"no advice", {}, std::nullopt, 100ms, true},
        {"zero", {}, 0ms, 100ms, true},
        {"negative", {}, -5000ms, 100ms, true},
        {"absurd advice", {}, milliseconds(int64_t{1} << 50), 2000ms, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ThrottleWithLines t(shortWaits());
        const std::string key = "https://x/api/v9/channels/1/messages";
        auto before = Clock::now();
        ThrottledWait decided = throttled(t.throttle, key, c.headers, c.advised);
        auto after = Clock::now();
        EXPECT_LE(decided.wait, c.wait);
        EXPECT_GE(decided.wait, c.wait - 200ms);  // the headers' reset was set a moment before
        EXPECT_EQ(decided.guessed, c.guessed);
        EXPECT_EQ(decided.cut, c.cut);
        EXPECT_EQ(decided.inARow, 1);
        auto state = t.throttle.bucketState(key);
        EXPECT_EQ(state->remaining, 0);  // whatever the answer's headers said
        ASSERT_TRUE(state->resetAt);
        EXPECT_GE(*state->resetAt, before + c.wait);
        EXPECT_LE(*state->resetAt, after + c.wait);
        EXPECT_EQ(t.throttle.globalBlockUntil(), 0);
        auto lines = t.written();
        EXPECT_EQ(lines.size(), c.cut ? 1u : 0u);
        if (c.cut) {
            EXPECT_NE(lines[0].find("[PB1] throttle.cpp:"), std::string::npos) << lines[0];
            EXPECT_NE(lines[0].find(key + ": the wait of a 429 is "), std::string::npos) << lines[0];
            EXPECT_NE(lines[0].find("; waiting 2s\n"), std::string::npos) << lines[0];
        }
    }
}

TEST(RequestThrottle, UnadvisedWaitsDoubleWhile429sRepeatAndStartOverAfterAnotherAnswer) {
    ThrottleSettings settings;
    settings.throttledWait = 10ms;
    settings.throttledMaxWait = 40ms;
    RequestThrottle throttle(settings);
    const std::string key = "https://x/api/v9/channels/1/messages";
    std::vector<milliseconds> waits;
    for (int i = 0; i < 4; ++i) waits.push_back(throttled(throttle, key, {}, std::nullopt).wait);
    EXPECT_EQ(throttle.bucketState(key)->throttledInARow, 4);
    BucketHold hold = throttle.acquireBucket(key);
    RateLimitHeaders fine{.remaining = "4"};
    ASSERT_TRUE(throttle.releaseBucket(hold, &fine));
    EXPECT_EQ(throttle.bucketState(key)->throttledInARow, 0);
    waits.push_back(throttled(throttle, key, {}, std::nullopt).wait);
    // Each wait is decided at its release: within a few milliseconds of the guess.
    const std::vector<milliseconds> guesses = {10ms, 20ms, 40ms, 40ms, 10ms};
    ASSERT_EQ(waits.size(), guesses.size());
    for (size_t i = 0; i < guesses.size(); ++i) {
        EXPECT_LE(waits[i], guesses[i]) << i;
        EXPECT_GE(waits[i], guesses[i] - 5ms) << i;
    }
}

TEST(RequestThrottle, GlobalThrottleHoldsEveryBucketButSetsNoBucketsReset) {
    RequestThrottle throttle(shortWaits());
    const std::string answering = "https://x/api/v9/channels/1/messages";
    const std::string other = "https://x/api/v9/channels/2/messages";
    auto before = Clock::now();
    ThrottledWait decided = throttled(throttle, answering, {}, 400ms, true);
    EXPECT_GE(decided.wait, 350ms);
    EXPECT_NE(throttle.globalBlockUntil(), 0);
    EXPECT_FALSE(throttle.bucketState(answering)->resetAt);
    BucketHold hold = throttle.acquireBucket(other);
    EXPECT_GE(Clock::now(), before + 400ms);
    EXPECT_LT(Clock::now(), before + 3000ms);
    (void)throttle.releaseBucket(hold, nullptr);

    // A later global block from the headers is kept over a shorter global 429.
    ThrottledWait longer = throttled(throttle, answering, {.global = "true", .resetAfter = "0.9"}, 100ms, true);
    EXPECT_GE(longer.wait, 850ms);
}

TEST(RequestThrottle, WaitsFromBrokenHeadersAreCutToTheLimit) {
    struct Case {
        std::string name;
        RateLimitHeaders headers;
        bool global = false;
    };
    const std::string date = "Sun, 06 Nov 1994 08:49:37 GMT";
    const std::vector<Case> cases = {
        {"reset-after", {.remaining = "0", .resetAfter = "1e12"}},
        {"reset-after past any number", {.remaining = "0", .resetAfter = "1e300"}},
        {"reset", {.remaining = "0", .reset = "1e15", .date = date}},
        {"global", {.global = "true", .resetAfter = "1e12"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ThrottleSettings settings;
        settings.waitLimit = 150ms;
        ThrottleWithLines t(settings);
        const std::string key = "https://x/api/v9/channels/1/messages";
        Released r = answer(t.throttle, key, c.headers);
        ASSERT_TRUE(r.outcome) << r.outcome.error().text;
        auto state = t.throttle.bucketState(key);
        if (c.global) {
            EXPECT_FALSE(state->resetAt);
            EXPECT_GT(t.throttle.globalBlockUntil(), 0);
        } else {
            ASSERT_TRUE(state->resetAt);
            EXPECT_LE(*state->resetAt, r.after + 150ms + 250ms);  // Reset adds its own 250ms margin
        }
        auto start = Clock::now();
        BucketHold hold = t.throttle.acquireBucket(key);
        EXPECT_GE(Clock::now(), r.before + 150ms);
        EXPECT_LT(Clock::now() - start, 3000ms);
        (void)t.throttle.releaseBucket(hold, nullptr);
        auto lines = t.written();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("[PB1] throttle.cpp:"), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find(key + ": X-RateLimit-Reset"), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("longer than any the service sets; waiting 150ms\n"), std::string::npos) << lines[0];
    }
}

TEST(RequestThrottle, QuietBucketsAreForgottenAndHeldOrWaitingOnesKept) {
    ThrottleSettings settings;
    settings.bucketIdle = 60ms;
    RequestThrottle throttle(settings);
    const std::string quiet = "https://x/api/v9/channels/1/messages";
    const std::string held = "https://x/api/v9/channels/2/messages";
    const std::string waiting = "https://x/api/v9/channels/3/messages";
    const std::string reset = "https://x/api/v9/channels/4/messages";
    (void)timeToAcquire(throttle, quiet);
    BucketHold hold = throttle.acquireBucket(held);
    Released r = answer(throttle, reset, {.remaining = "0", .resetAfter = "30"});
    ASSERT_TRUE(r.outcome);
    // A thread that has found its bucket and waits for it keeps it too.
    BucketHold blocker = throttle.acquireBucket(waiting);
    auto waiter = std::async(std::launch::async, [&] {
        BucketHold mine = throttle.acquireBucket(waiting);
        (void)throttle.releaseBucket(mine, nullptr);
    });
    std::this_thread::sleep_for(150ms);
    ASSERT_EQ(throttle.bucketCount(), 4u);

    (void)timeToAcquire(throttle, "https://x/api/v9/channels/5/messages");  // a creation sweeps
    EXPECT_FALSE(throttle.bucketState(quiet));
    EXPECT_TRUE(throttle.bucketState(reset));  // its reset lies ahead
    (void)throttle.releaseBucket(blocker, nullptr);
    waiter.get();
    EXPECT_TRUE(throttle.bucketState(waiting));
    EXPECT_EQ(throttle.bucketCount(), 4u);
    // The held bucket stays usable through its hold, and in the table.
    EXPECT_EQ(hold.bucket().key(), held);
    (void)throttle.releaseBucket(hold, nullptr);
    EXPECT_TRUE(throttle.bucketState(held));
    hold = BucketHold();
    blocker = BucketHold();

    // Once quiet, every bucket without a reset ahead goes at the next sweep.
    std::this_thread::sleep_for(150ms);
    (void)timeToAcquire(throttle, "https://x/api/v9/channels/6/messages");
    EXPECT_EQ(throttle.bucketCount(), 2u);  // the one with the long reset, and the new one
}

TEST(RequestThrottle, CloseEndsEveryWait) {
    RequestThrottle throttle;
    const std::string key = "https://x/api/v9/channels/1/messages";
    Released r = answer(throttle, key, {.remaining = "0", .resetAfter = "60"});
    ASSERT_TRUE(r.outcome);
    auto waited = std::async(std::launch::async, [&] { return timeToAcquire(throttle, key); });
    std::this_thread::sleep_for(50ms);
    throttle.close();
    EXPECT_LT(waited.get(), 5000ms);
    EXPECT_LT(timeToAcquire(throttle, key), 5000ms);
    EXPECT_TRUE(throttle.closed());
}

}  // namespace
}  // namespace pingbot::chat
