// The rate limiter on its own: reading the headers, what each answer does to a bucket and to the
// global block, and the waits that follow. The throttle runs on a virtual clock, so every wait is
// checked to the nanosecond and none is waited for.

#include "chat/rest/throttle.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/diagnostics.hpp"
#include "chat/rest/throttle_clock.hpp"

namespace pingbot::chat {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

TEST(RateLimitHeaders, SecondsReadAsWholeSecondsPlusTruncatedMilliseconds) {
    struct Case {
        std::string text;
        std::optional<int64_t> millis;  // none: a parse error
    };
    const std::vector<Case> cases = {
        {"1.5", 1500},
        {"0.0015", 1},
        {"0.4567", 456},
        {"0.0009", 0},
        {"2.3", 2300},
        {"2", 2000},
        {"0", 0},
        {"-1.5", -1500},
        {"+0.25", 250},
        {".5", 500},
        {"1e3", 1000000},
        {"2.5E-1", 250},
        {"1784111778.5", 1784111778500},
        {"", {}},
        {"abc", {}},
        {"1.5s", {}},
        {" 1", {}},
        {"1 ", {}},
        {"0x10", {}},
        {"nan", {}},
        {"1..2", {}},
        {"+-1", {}},
        {"-", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("\"" + c.text + "\"");
        auto parsed = chat::rest::parseSecondsText(c.text, "X-RateLimit-Reset-After");
        if (c.millis) {
            ASSERT_TRUE(parsed) << parsed.error().text;
            EXPECT_EQ(parsed->count(), *c.millis);
        } else {
            ASSERT_FALSE(parsed);
            EXPECT_EQ(parsed.error().kind, ErrorKind::parse);
            EXPECT_EQ(parsed.error().text,
                      "X-RateLimit-Reset-After: invalid number \"" + c.text + "\"");
        }
    }
    // Absurd magnitudes are clamped rather than overflowing.
    ASSERT_TRUE(chat::rest::parseSecondsText("1e300", "X"));
    EXPECT_GT(chat::rest::parseSecondsText("1e300", "X")->count(), 0);
    EXPECT_EQ(chat::rest::secondsToMilliseconds(0.4567).count(), 456);
    EXPECT_EQ(chat::rest::secondsToMilliseconds(2.5).count(), 2500);
}

TEST(RateLimitHeaders, RemainingIsA32BitInteger) {
    struct Case {
        std::string text;
        std::optional<int32_t> value;
    };
    const std::vector<Case> cases = {
        {"0", 0},
        {"5", 5},
        {"-3", -3},
        {"+7", 7},
        {"2147483647", 2147483647},
        {"-2147483648", INT32_MIN},
        {"2147483648", {}},
        {"", {}},
        {"1.0", {}},
        {"abc", {}},
        {" 1", {}},
        {"+-1", {}},
        {"-", {}},
        {"1e2", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("\"" + c.text + "\"");
        auto parsed = chat::rest::parseInt32Text(c.text, "X-RateLimit-Remaining");
        if (c.value) {
            ASSERT_TRUE(parsed) << parsed.error().text;
            EXPECT_EQ(*parsed, *c.value);
        } else {
            ASSERT_FALSE(parsed);
            EXPECT_EQ(parsed.error().text,
                      "X-RateLimit-Remaining: invalid 32-bit integer \"" + c.text + "\"");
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
        {"Sun, 06 Nov 1994 08:49:37 GMT", true},   {"Sunday, 06-Nov-94 08:49:37 GMT", true},
        {"Sun Nov  6 08:49:37 1994", true},        {"", false},
        {"Sun, 06 Nov 1994 08:49:37 UTC", false},  {"Sun, 6 Nov 1994 08:49:37 GMT", false},
        {"Sun, 06 Nov 1994 08:49:37 GMT ", false}, {"sun, 06 nov 1994 08:49:37 GMT", false},
        {"Sun, 06 Nov 1994 24:00:00 GMT", false},  {"Sun, 31 Feb 1994 08:49:37 GMT", false},
        {"Sun, 06 Foo 1994 08:49:37 GMT", false},  {"Sun Nov 6 08:49:37 1994", false},
        {"Sun, 06-Nov-94 08:49:37 GMT", false},    {"1994-11-06T08:49:37Z", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("\"" + c.text + "\"");
        auto parsed = chat::rest::parseHttpDate(c.text);
        if (c.valid) {
            ASSERT_TRUE(parsed) << parsed.error().text;
            EXPECT_EQ(parsed->time_since_epoch().count(), expected);
        } else {
            ASSERT_FALSE(parsed);
            EXPECT_EQ(parsed.error().text, "Date: invalid HTTP date \"" + c.text + "\"");
        }
    }
}

// A clock that stands still until advanced. Each advance wakes its sleepers to look at the new
// time, and a test can wait until a given number of threads are asleep on the current time and
// read until when, so it knows that a thread waits and for how long without waiting itself.
class VirtualClock final : public chat::rest::ThrottleClock {
  public:
    static constexpr chat::rest::SteadyTime steadyStart =
        chat::rest::SteadyTime(std::chrono::hours(1000));

    chat::rest::SteadyTime steadyNow() override {
        std::lock_guard guard(lock_);
        return steady_;
    }

    bool waitUntil(std::condition_variable& wake, std::unique_lock<std::mutex>& held,
                   chat::rest::SteadyTime deadline, const std::function<bool()>& stop) override {
        Sleeper me{held.mutex(), &wake, deadline};
        {
            std::lock_guard guard(lock_);
            sleepers_.push_back(&me);
        }
        for (;;) {
            if (stop()) break;
            {
                std::lock_guard guard(lock_);
                if (steady_ >= deadline) break;
                me.seen = generation_;
            }
            changed_.notify_all();
            // `held` is kept from the look at the time until here, and advance() takes it before
            // notifying, so no advance falls between the two.
            wake.wait(held);
        }
        {
            std::lock_guard guard(lock_);
            std::erase(sleepers_, &me);
        }
        changed_.notify_all();
        return stop();
    }

    // Moves the clock on by `by` and wakes every sleeper.
    void advance(nanoseconds by) {
        std::vector<std::pair<std::mutex*, std::condition_variable*>> toWake;
        {
            std::lock_guard guard(lock_);
            steady_ += by;
            ++generation_;
            for (const Sleeper* sleeper : sleepers_)
                toWake.emplace_back(sleeper->mutex, sleeper->wake);
        }
        for (auto [mutex, wake] : toWake) {
            std::lock_guard guard(*mutex);
            wake->notify_all();
        }
    }
    void advanceTo(chat::rest::SteadyTime to) { advance(to - steadyNow()); }

    // Waits until exactly `count` threads are asleep having seen the current time, or `unless()`
    // holds; their deadlines, earliest first. The real-time limit only keeps a lost wakeup from
    // hanging the test.
    std::vector<chat::rest::SteadyTime> sleepers(size_t count,
                                                 const std::function<bool()>& unless = {}) {
        std::unique_lock guard(lock_);
        bool settled = changed_.wait_for(guard, std::chrono::seconds(30), [&] {
            if (unless && unless()) return true;
            return sleepers_.size() == count &&
                   std::ranges::all_of(sleepers_,
                                       [&](const Sleeper* s) { return s->seen == generation_; });
        });
        if (!settled)
            ADD_FAILURE() << "expected " << count << " sleepers, found " << sleepers_.size();
        std::vector<chat::rest::SteadyTime> deadlines;
        for (const Sleeper* sleeper : sleepers_) deadlines.push_back(sleeper->deadline);
        std::ranges::sort(deadlines);
        return deadlines;
    }

    // Makes sleepers() look at its `unless` again.
    void touch() {
        { std::lock_guard guard(lock_); }
        changed_.notify_all();
    }

  private:
    struct Sleeper {
        std::mutex* mutex;
        std::condition_variable* wake;
        chat::rest::SteadyTime deadline;
        uint64_t seen = 0;  // the generation it last looked at; 0: none yet
    };

    std::mutex lock_;
    std::condition_variable changed_;  // a sleeper came, settled or went
    chat::rest::SteadyTime steady_ = steadyStart;
    uint64_t generation_ = 1;  // counts advances
    std::vector<Sleeper*> sleepers_;
};

bool ready(const std::shared_future<chat::rest::SteadyTime>& at) {
    return at.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// A throttle on a virtual clock that keeps its lines at the warning level, with acquires on
// threads of their own. Closing it at the end lets any acquire still waiting through.
struct VirtualThrottle {
    explicit VirtualThrottle(chat::rest::ThrottleSettings settings = {})
        : clock(std::make_shared<VirtualClock>()),
          diagnostics(base::levelWarning,
                      [this](std::string_view line) {
                          std::lock_guard guard(lock);
                          lines.emplace_back(line);
                      }),
          throttle(onClock(std::move(settings), clock), &diagnostics) {}
    ~VirtualThrottle() {
        throttle.close();
        for (std::thread& thread : threads) thread.join();
    }

    static chat::rest::ThrottleSettings onClock(chat::rest::ThrottleSettings settings,
                                                std::shared_ptr<chat::rest::ThrottleClock> clock) {
        settings.clock = std::move(clock);
        return settings;
    }

    chat::rest::SteadyTime now() { return clock->steadyNow(); }

    // acquireBucket(key) on a thread of its own, released at once without headers; the time at
    // which it got through.
    std::shared_future<chat::rest::SteadyTime> acquireLater(std::string key) {
        auto passed = std::make_shared<std::promise<chat::rest::SteadyTime>>();
        std::shared_future<chat::rest::SteadyTime> at = passed->get_future().share();
        threads.emplace_back([this, key = std::move(key), passed] {
            chat::rest::SteadyTime now;
            {
                chat::rest::BucketHold hold = throttle.acquireBucket(key);
                now = clock->steadyNow();
                (void)throttle.releaseBucket(hold, nullptr);
            }  // the bucket is the table's alone again before anyone hears of it
            passed->set_value(now);
            clock->touch();
        });
        return at;
    }

    // Moves the clock to each wake-up of the one sleeping acquire in turn, until it gets through.
    chat::rest::SteadyTime drive(const std::shared_future<chat::rest::SteadyTime>& at) {
        while (!ready(at)) {
            std::vector<chat::rest::SteadyTime> asleep =
                clock->sleepers(1, [&] { return ready(at); });
            if (ready(at)) break;
            if (asleep.empty()) {
                throttle.close();  // already failed; lets the test end
                break;
            }
            clock->advanceTo(asleep.front());
        }
        return at.get();
    }

    // How long an acquire of `key` waits from now, in virtual time.
    nanoseconds acquireWaits(const std::string& key) {
        chat::rest::SteadyTime start = now();
        return drive(acquireLater(key)) - start;
    }

    std::vector<std::string> written() {
        std::lock_guard guard(lock);
        return lines;
    }

    std::shared_ptr<VirtualClock> clock;
    std::mutex lock;
    std::vector<std::string> lines;
    base::Diagnostics diagnostics;
    chat::rest::RequestThrottle throttle;
    std::vector<std::thread> threads;
};

// Acquires and releases `key` once with the given headers, on the test's thread (the bucket must
// not be waiting); the time of the release.
struct Released {
    Result<> outcome;
    chat::rest::SteadyTime at;
};
Released answer(VirtualThrottle& t, const std::string& key,
                const chat::rest::RateLimitHeaders& headers) {
    chat::rest::BucketHold hold = t.throttle.acquireBucket(key);
    Released r;
    r.at = t.now();
    r.outcome = t.throttle.releaseBucket(hold, &headers);
    EXPECT_FALSE(hold.held());
    return r;
}

// One 429 on `key`: its headers, then the wait decided from `advised`.
chat::rest::ThrottledWait throttled(VirtualThrottle& t, const std::string& key,
                                    const chat::rest::RateLimitHeaders& headers,
                                    std::optional<milliseconds> advised, bool global = false) {
    chat::rest::BucketHold hold = t.throttle.acquireBucket(key);
    EXPECT_TRUE(t.throttle.applyThrottledHeaders(hold, headers));
    EXPECT_TRUE(hold.held());  // nobody else may send before the wait is set
    chat::rest::ThrottledWait decided = t.throttle.releaseThrottled(hold, advised, global);
    EXPECT_FALSE(hold.held());
    return decided;
}

const std::string messages1 = "https://x/api/v9/channels/1/messages";
const std::string messages2 = "https://x/api/v9/channels/2/messages";
const std::string messages3 = "https://x/api/v9/channels/3/messages";
const std::string messages4 = "https://x/api/v9/channels/4/messages";

TEST(RequestThrottle, HeadersSetTheBucketAsTheyArrive) {
    struct Case {
        std::string name;
        chat::rest::RateLimitHeaders headers;
        std::optional<std::string> error;
        int64_t remaining;                     // after acquire's decrement and the headers
        std::optional<milliseconds> resetIn;   // resetAt - time of the release; none: no resetAt
        std::optional<milliseconds> globalIn;  // the global block - time of the release
    };
    const std::string date = "Sun, 06 Nov 1994 08:49:37 GMT";
    const std::vector<Case> cases = {
        {"no headers", {}, {}, 0, {}, {}},
        {"remaining only", {.remaining = "4"}, {}, 4, {}, {}},
        {"reset-after", {.remaining = "0", .resetAfter = "1.5"}, {}, 0, 1500ms, {}},
        {"reset-after millisecond", {.resetAfter = "0.0015"}, {}, 0, 1ms, {}},
        {"reset with date", {.reset = "784111778.5", .date = date}, {}, 0, 1750ms, {}},
        {"reset-after wins over reset",
         {.reset = "nonsense", .resetAfter = "2"},
         {},
         0,
         2000ms,
         {}},
        {"global with reset-after",
         {.remaining = "3", .global = "true", .resetAfter = "2"},
         {},
         3,
         {},
         2000ms},
        {"not global", {.global = "false", .resetAfter = "2"}, {}, 0, 2000ms, {}},
        {"global without reset-after",
         {.reset = "784111778", .global = "true", .date = date},
         {},
         0,
         1250ms,
         {}},
        {"reset without date",
         {.remaining = "5", .reset = "784111778"},
         "Date: invalid HTTP date \"\"",
         0,
         {},
         {}},
        {"unreadable reset",
         {.reset = "x", .date = date},
         "X-RateLimit-Reset: invalid number \"x\"",
         0,
         {},
         {}},
        {"unreadable reset-after",
         {.remaining = "5", .resetAfter = "soon"},
         "X-RateLimit-Reset-After: invalid number \"soon\"",
         0,
         {},
         {}},
        // A failing header keeps what was applied before it.
        {"unreadable remaining",
         {.remaining = "many", .resetAfter = "3"},
         "X-RateLimit-Remaining: invalid 32-bit integer \"many\"",
         0,
         3000ms,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VirtualThrottle t;
        const chat::rest::SteadyTime from = t.now();
        Released r = answer(t, messages1, c.headers);
        if (c.error) {
            ASSERT_FALSE(r.outcome);
            EXPECT_EQ(r.outcome.error().kind, ErrorKind::parse);
            EXPECT_EQ(r.outcome.error().text, *c.error);
        } else {
            EXPECT_TRUE(r.outcome) << r.outcome.error().text;
        }
        auto state = t.throttle.bucketState(messages1);
        ASSERT_TRUE(state);
        EXPECT_EQ(state->remaining, c.remaining);
        EXPECT_EQ(state->resetAt, c.resetIn ? std::optional(r.at + *c.resetIn) : std::nullopt);
        EXPECT_EQ(t.throttle.globalBlockUntil(),
                  c.globalIn ? from + *c.globalIn : chat::rest::SteadyTime{});
    }
}

TEST(RequestThrottle, NewBucketGoesAtOnceAndAFailedExchangeKeepsTheCount) {
    VirtualThrottle t;
    const std::string key = "https://x/api/v9/gateway";
    EXPECT_FALSE(t.throttle.bucketState(key));
    EXPECT_EQ(t.acquireWaits(key), 0ns);
    EXPECT_EQ(t.throttle.bucketState(key)->remaining, 0);
    // Below zero, but without a resetAt ahead nothing waits.
    EXPECT_EQ(t.acquireWaits(key), 0ns);
    EXPECT_EQ(t.throttle.bucketState(key)->remaining, -1);
}

TEST(RequestThrottle, ExhaustedBucketWaitsUntilExactlyItsResetAndNoOtherBucketDoes) {
    VirtualThrottle t;
    Released r = answer(t, messages1, {.remaining = "0", .resetAfter = "1.5"});
    ASSERT_TRUE(r.outcome);
    EXPECT_EQ(t.acquireWaits(messages2), 0ns);

    auto at = t.acquireLater(messages1);
    EXPECT_EQ(t.clock->sleepers(1), std::vector{r.at + 1500ms});
    t.clock->advanceTo(r.at + 1500ms - 1ns);
    EXPECT_EQ(t.clock->sleepers(1), std::vector{r.at + 1500ms});  // woke, looked, and sleeps on
    EXPECT_FALSE(ready(at));
    t.clock->advance(1ns);
    EXPECT_EQ(at.get(), r.at + 1500ms);
}

TEST(RequestThrottle, GlobalBlockHoldsEveryBucketEvenPastItsOwnReset) {
    VirtualThrottle t;
    const std::string& own = messages1;
    const std::string& other = messages2;
    const std::string& answering = messages3;
    Released ownReset = answer(t, own, {.remaining = "0", .resetAfter = "0.3"});
    const chat::rest::SteadyTime from = t.now();
    Released global = answer(t, answering, {.global = "true", .resetAfter = "0.8"});
    ASSERT_TRUE(ownReset.outcome && global.outcome);
    EXPECT_EQ(t.throttle.globalBlockUntil(), from + 800ms);
    EXPECT_FALSE(t.throttle.bucketState(answering)
                     ->resetAt);  // the answering bucket's own reset is untouched

    // The exhausted bucket's own reset comes first; it still waits for the global block.
    auto ownAt = t.acquireLater(own);
    auto otherAt = t.acquireLater(other);
    const chat::rest::SteadyTime until = global.at + 800ms;
    EXPECT_EQ(t.clock->sleepers(2), (std::vector{until, until}));
    t.clock->advanceTo(ownReset.at + 300ms);
    EXPECT_EQ(t.clock->sleepers(2), (std::vector{until, until}));
    t.clock->advanceTo(until - 1ns);
    EXPECT_EQ(t.clock->sleepers(2), (std::vector{until, until}));
    EXPECT_FALSE(ready(ownAt) || ready(otherAt));
    t.clock->advance(1ns);
    EXPECT_EQ(ownAt.get(), until);
    EXPECT_EQ(otherAt.get(), until);
}

TEST(RequestThrottle, GlobalBlockSetWhileABucketWaitsForItsResetHoldsItOnAfterTheReset) {
    VirtualThrottle t;
    Released r = answer(t, messages1, {.remaining = "0", .resetAfter = "0.3"});
    ASSERT_TRUE(r.outcome);
    auto at = t.acquireLater(messages1);
    EXPECT_EQ(t.clock->sleepers(1), std::vector{r.at + 300ms});
    t.clock->advance(100ms);
    Released global = answer(t, messages2, {.global = "true", .resetAfter = "0.8"});
    ASSERT_TRUE(global.outcome);
    EXPECT_EQ(t.clock->sleepers(1), std::vector{r.at + 300ms});  // not woken by the block itself
    t.clock->advanceTo(r.at + 300ms);
    EXPECT_EQ(t.clock->sleepers(1), std::vector{global.at + 800ms});
    t.clock->advanceTo(global.at + 800ms);
    EXPECT_EQ(at.get(), r.at + 900ms);
}

TEST(RequestThrottle, ReactionKeysFollowTheFixedWindowAndIgnoreHeaders) {
    VirtualThrottle t;
    const std::string key = "https://x/api/v9/channels/1/messages/2/reactions//reactions//";
    Released r = answer(t, key, {.remaining = "50", .resetAfter = "30"});
    ASSERT_TRUE(r.outcome);
    auto state = t.throttle.bucketState(key);
    EXPECT_EQ(state->remaining, 0);
    EXPECT_EQ(state->resetAt, r.at + 200ms);
    EXPECT_EQ(t.acquireWaits(key), 200ms);
    // That release began the next window: the request after it goes 200ms after it.
    t.clock->advance(50ms);
    EXPECT_EQ(t.acquireWaits(key), 150ms);
}

TEST(RequestThrottle, ThrottledBucketWaitsTheLongerOfTheAdvisedWaitAndItsReset) {
    struct Case {
        std::string name;
        chat::rest::RateLimitHeaders headers;
        std::optional<milliseconds> advised;
        milliseconds wait;  // from the release
        bool guessed = false;
        bool cut = false;
    };
    const std::vector<Case> cases = {
        {"advised past a shorter reset", {.remaining = "5", .resetAfter = "0.05"}, 400ms, 400ms},
        {"reset past a shorter advice", {.remaining = "5", .resetAfter = "0.6"}, 200ms, 600ms},
        {"no advice", {}, std::nullopt, 1000ms, true},
        {"zero", {}, 0ms, 1000ms, true},
        {"negative", {}, -5000ms, 1000ms, true},
        {"just the limit", {}, 600'000ms, 600'000ms},
        {"past the limit", {}, 600'001ms, 600'000ms, false, true},
        {"absurd advice", {}, milliseconds(int64_t{1} << 50), 600'000ms, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VirtualThrottle t;
        chat::rest::SteadyTime start = t.now();
        chat::rest::ThrottledWait decided = throttled(t, messages1, c.headers, c.advised);
        EXPECT_EQ(decided.wait, c.wait);
        EXPECT_EQ(decided.guessed, c.guessed);
        EXPECT_EQ(decided.cut, c.cut);
        EXPECT_EQ(decided.inARow, 1);
        auto state = t.throttle.bucketState(messages1);
        EXPECT_EQ(state->remaining, 0);  // whatever the answer's headers said
        EXPECT_EQ(state->resetAt, start + c.wait);
        EXPECT_EQ(t.throttle.globalBlockUntil(), chat::rest::SteadyTime{});
        EXPECT_EQ(t.acquireWaits(messages1), c.wait);
        auto lines = t.written();
        ASSERT_EQ(lines.size(), c.cut ? 1u : 0u);
        if (c.cut) {
            EXPECT_NE(lines[0].find("[PB1] throttle.cpp:"), std::string::npos) << lines[0];
            EXPECT_NE(lines[0].find(messages1 + ": the wait of a 429 is "), std::string::npos)
                << lines[0];
            EXPECT_NE(lines[0].find("; waiting 10m0s\n"), std::string::npos) << lines[0];
        }
    }
}

TEST(RequestThrottle, UnadvisedWaitsDoubleWhile429sRepeatAndStartOverAfterAnotherAnswer) {
    VirtualThrottle t;
    std::vector<milliseconds> waits;
    for (int i = 0; i < 8; ++i) {
        waits.push_back(throttled(t, messages1, {}, std::nullopt).wait);
        EXPECT_EQ(t.acquireWaits(messages1), waits.back())
            << i;  // a failed exchange: still in a row
    }
    EXPECT_EQ(t.throttle.bucketState(messages1)->throttledInARow, 8);
    chat::rest::BucketHold hold = t.throttle.acquireBucket(messages1);
    chat::rest::RateLimitHeaders fine{.remaining = "4"};
    ASSERT_TRUE(t.throttle.releaseBucket(hold, &fine));
    EXPECT_EQ(t.throttle.bucketState(messages1)->throttledInARow, 0);
    waits.push_back(throttled(t, messages1, {}, std::nullopt).wait);
    // From throttledWait (1s) doubling up to throttledMaxWait (1m).
    EXPECT_EQ(waits, (std::vector<milliseconds>{1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s, 1s}));
}

TEST(RequestThrottle, GlobalThrottleHoldsEveryBucketButSetsNoBucketsReset) {
    VirtualThrottle t;
    const std::string& answering = messages1;
    const std::string& other = messages2;
    const chat::rest::SteadyTime from = t.now();
    chat::rest::ThrottledWait decided = throttled(t, answering, {}, 400ms, true);
    EXPECT_EQ(decided.wait, 400ms);
    EXPECT_EQ(t.throttle.globalBlockUntil(), from + 400ms);
    EXPECT_FALSE(t.throttle.bucketState(answering)->resetAt);
    EXPECT_EQ(t.acquireWaits(other), 400ms);
    EXPECT_EQ(t.acquireWaits(answering), 0ns);

    // A later global block from the headers is kept over a shorter global 429.
    chat::rest::ThrottledWait longer =
        throttled(t, answering, {.global = "true", .resetAfter = "0.9"}, 100ms, true);
    EXPECT_EQ(longer.wait, 900ms);
    EXPECT_EQ(t.acquireWaits(other), 900ms);
}

TEST(RequestThrottle, WaitsFromBrokenHeadersAreCutToTheLimit) {
    struct Case {
        std::string name;
        chat::rest::RateLimitHeaders headers;
        milliseconds wait;  // from the release
        bool global = false;
    };
    const std::string date = "Sun, 06 Nov 1994 08:49:37 GMT";
    const std::vector<Case> cases = {
        {"reset-after", {.remaining = "0", .resetAfter = "1e12"}, 10min},
        {"reset-after past any number", {.remaining = "0", .resetAfter = "1e300"}, 10min},
        {"reset",
         {.remaining = "0", .reset = "1e15", .date = date},
         10min + 250ms},  // Reset's own margin
        {"global", {.global = "true", .resetAfter = "1e12"}, 10min, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VirtualThrottle t;
        const chat::rest::SteadyTime from = t.now();
        Released r = answer(t, messages1, c.headers);
        ASSERT_TRUE(r.outcome) << r.outcome.error().text;
        auto state = t.throttle.bucketState(messages1);
        if (c.global) {
            EXPECT_FALSE(state->resetAt);
            EXPECT_EQ(t.throttle.globalBlockUntil(), from + c.wait);
        } else {
            EXPECT_EQ(state->resetAt, r.at + c.wait);
        }
        EXPECT_EQ(t.acquireWaits(messages1), c.wait);
        auto lines = t.written();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("[PB1] throttle.cpp:"), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find(messages1 + ": X-RateLimit-Reset"), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("longer than any the service sets; waiting 10m0s\n"),
                  std::string::npos)
            << lines[0];
    }
}

TEST(RequestThrottle, QuietBucketsAreForgottenAndHeldOrWaitingOnesKept) {
    VirtualThrottle t;  // buckets are forgotten after a minute, swept at most once a minute
    const std::string& quiet = messages1;
    const std::string& held = messages2;
    const std::string& waiting = messages3;
    const std::string& reset = messages4;
    EXPECT_EQ(t.acquireWaits(quiet), 0ns);
    chat::rest::BucketHold hold = t.throttle.acquireBucket(held);
    Released r = answer(t, reset, {.remaining = "0", .resetAfter = "100"});
    ASSERT_TRUE(r.outcome);
    // A thread that has found its bucket and waits for its lock keeps it too.
    chat::rest::BucketHold blocker = t.throttle.acquireBucket(waiting);
    auto waiterAt = t.acquireLater(waiting);
    while (blocker.shared().use_count() < 3)
        std::this_thread::yield();  // the table, the blocker, the waiter

    // A minute less a nanosecond on, a creation does not sweep yet.
    t.clock->advance(1min - 1ns);
    EXPECT_EQ(t.acquireWaits("https://x/api/v9/channels/5/messages"), 0ns);
    EXPECT_EQ(t.throttle.bucketCount(), 5u);
    // A minute on, the next one does.
    t.clock->advance(1ns);
    EXPECT_EQ(t.acquireWaits("https://x/api/v9/channels/6/messages"), 0ns);
    EXPECT_FALSE(t.throttle.bucketState(quiet));
    EXPECT_TRUE(t.throttle.bucketState(reset));  // its reset lies ahead
    (void)t.throttle.releaseBucket(blocker, nullptr);
    EXPECT_EQ(waiterAt.get(), r.at + 1min);
    EXPECT_TRUE(t.throttle.bucketState(waiting));
    EXPECT_EQ(t.throttle.bucketCount(), 5u);
    // The held bucket stays usable through its hold, and in the table.
    EXPECT_EQ(hold.bucket().key(), held);
    (void)t.throttle.releaseBucket(hold, nullptr);
    EXPECT_TRUE(t.throttle.bucketState(held));
    hold = chat::rest::BucketHold();
    blocker = chat::rest::BucketHold();

    // Once quiet, every bucket without a reset ahead goes at the next sweep.
    t.clock->advance(1min);
    EXPECT_EQ(t.acquireWaits("https://x/api/v9/channels/7/messages"), 0ns);
    EXPECT_EQ(t.throttle.bucketCount(), 2u);  // the one with the long reset, and the new one
}

TEST(RequestThrottle, ABucketIsForgottenAfterExactlyBucketIdlePastItsLastUseAndReset) {
    struct Case {
        std::string name;
        chat::rest::RateLimitHeaders headers;
        milliseconds quietFrom;  // after the release
    };
    const std::vector<Case> cases = {
        {"last use", {.remaining = "3"}, 0ms},
        {"reset", {.remaining = "0", .resetAfter = "90"}, 90s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        chat::rest::ThrottleSettings settings;
        settings.sweepEvery = 1;  // every creation sweeps
        VirtualThrottle t(settings);
        Released r = answer(t, messages1, c.headers);
        ASSERT_TRUE(r.outcome);
        t.clock->advanceTo(r.at + c.quietFrom + settings.bucketIdle - 1ns);
        EXPECT_EQ(t.acquireWaits(messages2), 0ns);
        EXPECT_TRUE(t.throttle.bucketState(messages1));
        t.clock->advance(1ns);
        EXPECT_EQ(t.acquireWaits(messages3), 0ns);
        EXPECT_FALSE(t.throttle.bucketState(messages1));
        EXPECT_TRUE(t.throttle.bucketState(messages2));  // quiet for a nanosecond only
    }
}

TEST(RequestThrottle, CloseEndsEveryWait) {
    VirtualThrottle t;
    Released r = answer(t, messages1, {.remaining = "0", .resetAfter = "60"});
    ASSERT_TRUE(r.outcome);
    auto at = t.acquireLater(messages1);
    EXPECT_EQ(t.clock->sleepers(1), std::vector{r.at + 60s});
    t.throttle.close();
    EXPECT_EQ(at.get(), r.at);  // through without the clock moving
    EXPECT_EQ(t.acquireWaits(messages1), 0ns);
    EXPECT_TRUE(t.throttle.closed());
}

}  // namespace
}  // namespace pingbot::chat
