// The rate limiter on its own: reading the headers, what each answer does to a bucket and to the
// global block, and the waits that follow. Waits are short and bounded loosely from above.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "chat/throttle.hpp"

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
    // Digits past the millisecond are cut, not rounded: 0.4567 gives 456 and 0.0009 gives 0. The
    // row 2.3 must give 2300 although 2.3 - 2 is slightly under 0.3 in a double, so truncating
    // that difference times 1000 would lose a millisecond. Surrounding spaces, units, hex and nan
    // are refused.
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
    // Converting so large a value straight to an integer would be undefined; the clamped result
    // has to keep its sign.
    EXPECT_GT(parseSecondsText("1e300", "X")->count(), 0);
    EXPECT_EQ(secondsToMilliseconds(0.4567).count(), 456);
    EXPECT_EQ(secondsToMilliseconds(2.5).count(), 2500);
}

TEST(RateLimitHeaders, RemainingIsA32BitInteger) {
    struct Case {
        std::string text;
        std::optional<int32_t> value;
    };
    // Both limits of int32_t are read, while 2147483648 is an error instead of wrapping. Fractions
    // and exponents, which the seconds parser takes, are errors here.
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
    // Each form must match to the letter: a two-digit day in the first, a day padded with a space
    // in the third, exact case, GMT and nothing behind it. Values are checked too, so 31 Feb and
    // hour 24 fail. A short weekday with a dashed date mixes two forms and fails.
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
            // All three forms name the same instant, counted in whole seconds since 1970.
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
    // They bracket the moment at which the throttle reads the clock, so a reset set with a wait of
    // w lies between before + w and after + w.
    Clock::time_point before, after;
};
Released answer(RequestThrottle& throttle, const std::string& key, const RateLimitHeaders& headers) {
    BucketHold hold = throttle.acquireBucket(key);
    Released r;
    r.before = Clock::now();
    r.outcome = throttle.releaseBucket(hold, &headers);
    r.after = Clock::now();
    // The hold is given up even when a header could not be read; otherwise an error would leave
    // the bucket held.
    EXPECT_FALSE(hold.held());
    return r;
}

// Measures the acquire alone. The release passes no headers, so what stays behind is the acquire's
// decrement of the count.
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
    // A new bucket starts with one request, so the acquire alone leaves 0. Reset-after is taken as
    // it stands, but reset is measured from the date plus 250 ms: 784111778.5 - 784111777 is 1.5
    // s, giving 1750 ms. With the global flag the wait goes to the global block and the bucket
    // gets no resetAt. The reset headers are applied before remaining: an unreadable reset-after
    // leaves 0 in place of the sent 5, while an unreadable remaining keeps the 3000 ms.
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
        // A fresh throttle for each row, so neither a count nor a global block carries over.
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
        // Stops the test on a mismatch, so resetAt is read below only when it is set.
        ASSERT_EQ(state->resetAt.has_value(), c.resetIn.has_value());
        if (c.resetIn) {
            EXPECT_GE(*state->resetAt, r.before + *c.resetIn);
            EXPECT_LE(*state->resetAt, r.after + *c.resetIn);
        }
        // 0 stands for no global block.
        EXPECT_EQ(throttle.globalBlockUntil() != 0, c.global);
    }
}

TEST(RequestThrottle, NewBucketGoesAtOnceAndAFailedExchangeKeepsTheCount) {
    RequestThrottle throttle;
    const std::string key = "https://x/api/v9/gateway";
    // No state is known for a key before its first acquire.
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
    // The bound lies under the first bucket's 200 ms wait, so a second bucket held up by it would
    // show.
    EXPECT_LT(timeToAcquire(throttle, second), 150ms);
    auto start = Clock::now();
    BucketHold hold = throttle.acquireBucket(first);
    // Counted from before the release: the reset was set at or after that instant, so a correct
    // wait cannot end earlier.
    EXPECT_GE(Clock::now(), r.before + 200ms);
    EXPECT_LT(Clock::now() - start, 2000ms);
    (void)throttle.releaseBucket(hold, nullptr);
}

// Three buckets: `own` is exhausted for 300 ms, `answering` sets a global block of 1500 ms, and
// `other` has nothing of its own. `other` must sit out the block, `own` only its 300 ms.
TEST(RequestThrottle, GlobalBlockHoldsEveryBucketUnlessItsOwnWaitApplies) {
    RequestThrottle throttle;
    const std::string own = "https://x/api/v9/channels/1/messages";
    const std::string other = "https://x/api/v9/channels/2/messages";
    const std::string answering = "https://x/api/v9/channels/3/messages";
    Released ownReset = answer(throttle, own, {.remaining = "0", .resetAfter = "0.3"});
    Released global = answer(throttle, answering, {.global = "true", .resetAfter = "1.5"});
    ASSERT_TRUE(ownReset.outcome && global.outcome);
    EXPECT_FALSE(throttle.bucketState(answering)->resetAt);  // the answering bucket's own reset is untouched

    auto acquiredAt = [&](const std::string& key) {
        BucketHold hold = throttle.acquireBucket(key);
        auto at = Clock::now();
        (void)throttle.releaseBucket(hold, nullptr);
        return at;
    };
    // Both waits must run side by side: one after the other, the second acquire could start when
    // the block is already over and prove nothing.
    auto ownAt = std::async(std::launch::async, acquiredAt, own);
    auto otherAt = std::async(std::launch::async, acquiredAt, other);
    Clock::time_point ownTime = ownAt.get();
    Clock::time_point otherTime = otherAt.get();
    EXPECT_GE(otherTime, global.before + 1500ms);
    // The exhausted bucket waits for its own reset alone, never for the global block as well.
    EXPECT_GE(ownTime, ownReset.before + 300ms);
    // 1200 ms lies between the two waits, 300 ms and 1500 ms, so a later time would point to the
    // block; the gap leaves room for a slow machine.
    EXPECT_LT(ownTime, global.before + 1200ms);
}

TEST(RequestThrottle, ReactionKeysFollowTheFixedWindowAndIgnoreHeaders) {
    RequestThrottle throttle;
    const std::string key = "https://x/api/v9/channels/1/messages/2/reactions//reactions//";
    // Had these headers counted, the bucket would hold 50 requests and a reset 30 s ahead. Instead
    // the count is the 0 left by the acquire, and the reset lies at most 200 ms after the release.
    Released r = answer(throttle, key, {.remaining = "50", .resetAfter = "30"});
    ASSERT_TRUE(r.outcome);
    auto state = throttle.bucketState(key);
    EXPECT_EQ(state->remaining, 0);
    ASSERT_TRUE(state->resetAt);
    EXPECT_LE(*state->resetAt, r.after + 200ms);
    BucketHold hold = throttle.acquireBucket(key);
    // With the count at 0, the second acquire waits for the window to end.
    EXPECT_GE(Clock::now(), r.before + 200ms);
    (void)throttle.releaseBucket(hold, nullptr);
}

}  // namespace
}  // namespace pingbot::chat
