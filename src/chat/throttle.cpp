/*
 * Paces requests by having each caller hold its bucket's lock from acquireBucket to releaseBucket,
 * so requests with the same key go one at a time. Acquiring sleeps out the known wait and spends
 * one request; releasing records what the fixed window rule or the answer's headers allow next.
 * tableLock_ guards the table of buckets, each bucket's lock_ guards its counters, and the global
 * block is one atomic wall-clock time.
 */
#include "chat/throttle.hpp"

#include <algorithm>
#include <thread>

namespace pingbot::chat {

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

int64_t wallNanoseconds() {
    return std::chrono::duration_cast<nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Offsets from the headers are kept within about 68 years, so adding them to a clock never overflows.
milliseconds bounded(milliseconds offset) {
    constexpr milliseconds limit = std::chrono::seconds(int64_t{1} << 31);
    return std::clamp(offset, -limit, limit);
}

}  // namespace

RequestThrottle::RequestThrottle() : RequestThrottle({FixedWindowRule{"//reactions//", 1, milliseconds(200)}}) {}

RequestThrottle::RequestThrottle(std::vector<FixedWindowRule> rules) : rules_(std::move(rules)) {}

// Search and insertion share one lock, so two callers cannot create two buckets for one key. The
// buckets live on the heap, so the reference returned stays good when the table grows.
ThrottleBucket& RequestThrottle::findOrCreate(std::string_view key) {
    std::lock_guard table(tableLock_);
    auto found = table_.find(key);
    if (found != table_.end()) return *found->second;
    const FixedWindowRule* rule = nullptr;
    // The first matching suffix wins, so a longer suffix must stand before a shorter one that it
    // ends with.
    for (const FixedWindowRule& candidate : rules_) {
        if (key.ends_with(candidate.keySuffix)) {
            rule = &candidate;
            break;
        }
    }
    auto bucket = std::make_unique<ThrottleBucket>(std::string(key), rule);
    ThrottleBucket& stored = *bucket;
    table_.emplace(std::string(key), std::move(bucket));
    return stored;
}

// The table lock is already released when the wait begins, so a sleeping bucket does not hold up
// other keys.
BucketHold RequestThrottle::acquireBucket(std::string_view key) { return acquireBucket(findOrCreate(key)); }

BucketHold RequestThrottle::acquireBucket(ThrottleBucket& bucket) {
    std::unique_lock lock(bucket.lock_);
    // Worked out once: the bucket's own wait wins over the global block; nothing is re-read after.
    nanoseconds wait{0};
    SteadyTime now = std::chrono::steady_clock::now();
    // With remaining_ at 0 and resetAt_ 300 ms ahead, the caller sleeps 300 ms. Once resetAt_ has
    // passed, an exhausted count no longer holds anyone back.
    if (bucket.remaining_ < 1 && bucket.resetAt_ && *bucket.resetAt_ > now) {
        wait = *bucket.resetAt_ - now;
    } else if (int64_t until = globalBlockUntil_.load(), wall = wallNanoseconds(); wall < until) {
        wait = nanoseconds(until - wall);
    }
    if (wait > nanoseconds::zero()) std::this_thread::sleep_for(wait);
    // May go below zero after a reset has passed, until a release writes a new count; hence the
    // tests for < 1 instead of == 0.
    --bucket.remaining_;
    return BucketHold(bucket, std::move(lock));
}

Result<> RequestThrottle::releaseBucket(BucketHold& hold, const RateLimitHeaders* headers) {
    if (!hold.held()) return {};
    ThrottleBucket& bucket = *hold.bucket_;
    Result<> outcome;
    if (bucket.rule_ != nullptr) {
        SteadyTime now = std::chrono::steady_clock::now();
        const FixedWindowRule& rule = *bucket.rule_;
        // The request being released is the first of the new window, hence the - 1. With one
        // request per 200 ms, the count drops to 0 and the next caller waits until 200 ms after
        // this release.
        if (!bucket.windowStart_ || now - *bucket.windowStart_ >= rule.window) {
            bucket.remaining_ = rule.requestsPerWindow - 1;
            bucket.windowStart_ = now;
        }
        if (bucket.remaining_ < 1) bucket.resetAt_ = now + rule.window;
    } else if (headers != nullptr) {
        outcome = applyHeaders(bucket, *headers);
    }
    // Reached after a parse error too, so a bad header cannot leave the bucket locked.
    hold.lock_.unlock();
    return outcome;
}

// Called with the bucket's lock held. A header that fails to parse ends the update, and what was
// stored before it stays.
Result<> RequestThrottle::applyHeaders(ThrottleBucket& bucket, const RateLimitHeaders& headers) {
    SteadyTime now = std::chrono::steady_clock::now();
    if (!headers.resetAfter.empty()) {
        TRY_ASSIGN(after, parseSecondsText(headers.resetAfter, "X-RateLimit-Reset-After"));
        milliseconds offset = bounded(after);
        if (!headers.global.empty()) {
            globalBlockUntil_.store(wallNanoseconds() + std::chrono::duration_cast<nanoseconds>(offset).count());
        } else {
            bucket.resetAt_ = now + offset;
        }
    } else if (!headers.reset.empty()) {
        TRY_ASSIGN(date, parseHttpDate(headers.date));
        TRY_ASSIGN(reset, parseSecondsText(headers.reset, "X-RateLimit-Reset"));
        milliseconds dateMillis = std::chrono::duration_cast<milliseconds>(date.time_since_epoch());
        // Reset and Date both come from the service's clock, so their difference is free of any
        // error in the local one. Reset 1000.5 s with Date at 1000 s gives 500 + 250 = 750 ms from
        // now.
        bucket.resetAt_ = now + bounded(reset - dateMillis) + milliseconds(250);
    }
    if (!headers.remaining.empty()) {
        TRY_ASSIGN(remaining, parseInt32Text(headers.remaining, "X-RateLimit-Remaining"));
        bucket.remaining_ = remaining;
    }
    return {};
}

std::optional<RequestThrottle::BucketState> RequestThrottle::bucketState(std::string_view key) {
    ThrottleBucket* bucket = nullptr;
    {
        std::lock_guard table(tableLock_);
        auto found = table_.find(key);
        if (found == table_.end()) return std::nullopt;
        bucket = found->second.get();
    }
    // Waits while a request with this key is sleeping or under way; the table lock is dropped
    // first so that other keys can go on.
    std::lock_guard lock(bucket->lock_);
    return BucketState{bucket->remaining_, bucket->resetAt_};
}

}  // namespace pingbot::chat
