#include "chat/rest/throttle.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/duration_text.hpp"

namespace pingbot::chat::rest {

namespace {

// Added to a reset worked out from Reset and Date: both are whole seconds or milliseconds of the
// service's clock, and the answer spent time on its way, so the bucket waits a little longer
// rather than send a request the service still counts in the old window.
constexpr std::chrono::milliseconds resetMargin{250};

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// A broken wait for a line: beyond a year in whole seconds, since nanoseconds could not hold it.
std::string waitText(milliseconds wait) {
    if (wait < std::chrono::hours(24 * 366)) return base::formatDuration(wait);
    return fmt::format("{}s", wait.count() / 1000);
}

// Settings whose clock was left empty run on the real clocks.
ThrottleSettings withClock(ThrottleSettings settings) {
    if (!settings.clock) settings.clock = realThrottleClock();
    return settings;
}

}  // namespace

RequestThrottle::RequestThrottle(ThrottleSettings settings, const base::Diagnostics* diagnostics)
    : settings_(withClock(std::move(settings))),
      diagnostics_(diagnostics),
      clock_(*settings_.clock),
      lastSweep_(clock_.steadyNow()) {}

std::shared_ptr<ThrottleBucket> RequestThrottle::findOrCreate(std::string_view key) {
    std::lock_guard table(tableLock_);
    auto found = table_.find(key);
    if (found != table_.end()) return found->second;
    SteadyTime now = clock_.steadyNow();
    if (++creationsSinceSweep_ >= settings_.sweepEvery ||
        now - lastSweep_ >= settings_.bucketIdle) {
        sweepLocked(now);
    }
    const FixedWindowRule* rule = nullptr;
    for (const FixedWindowRule& candidate : settings_.rules) {
        if (key.ends_with(candidate.keySuffix)) {
            rule = &candidate;
            break;
        }
    }
    auto bucket = std::make_shared<ThrottleBucket>(std::string(key), rule);
    bucket->lastUsed_ = now;
    table_.emplace(std::string(key), bucket);
    return bucket;
}

// Only buckets that the table alone refers to can go: anyone about to take a bucket got their
// reference from the table under this same lock, so a count of one cannot rise meanwhile. Such a
// bucket is dropped once it has been quiet for bucketIdle past both its last use and its reset;
// a new one for the same key starts afresh, which a reset that long past would have done anyway.
void RequestThrottle::sweepLocked(SteadyTime now) {
    creationsSinceSweep_ = 0;
    lastSweep_ = now;
    for (auto entry = table_.begin(); entry != table_.end();) {
        ThrottleBucket& bucket = *entry->second;
        bool idle = false;
        if (entry->second.use_count() == 1) {
            std::unique_lock lock(bucket.lock_, std::try_to_lock);
            if (lock.owns_lock()) {
                SteadyTime quiet =
                    std::max(bucket.lastUsed_, bucket.resetAt_.value_or(bucket.lastUsed_));
                quiet = std::max(quiet, bucket.windowStart_.value_or(quiet));
                idle = now - quiet >= settings_.bucketIdle;
            }
        }
        entry = idle ? table_.erase(entry) : std::next(entry);
    }
}

size_t RequestThrottle::bucketCount() {
    std::lock_guard table(tableLock_);
    return table_.size();
}

BucketHold RequestThrottle::acquireBucket(std::string_view key, bool underGlobalLimit) {
    return acquireBucket(findOrCreate(key), underGlobalLimit);
}

BucketHold RequestThrottle::acquireBucket(std::shared_ptr<ThrottleBucket> bucket,
                                          bool underGlobalLimit) {
    std::unique_lock lock(bucket->lock_);
    // The global block may be raised while this bucket waits for its own reset, so both are
    // looked at again after every sleep.
    while (!closed()) {
        SteadyTime now = clock_.steadyNow();
        nanoseconds wait{0};
        if (bucket->remaining_ < 1 && bucket->resetAt_ && *bucket->resetAt_ > now)
            wait = *bucket->resetAt_ - now;
        if (SteadyTime until = globalBlockUntil(); underGlobalLimit && now < until)
            wait = std::max(wait, until - now);
        if (wait <= nanoseconds::zero() || !sleepUntil(now + wait)) break;
    }
    --bucket->remaining_;
    return BucketHold(std::move(bucket), std::move(lock));
}

bool RequestThrottle::sleepUntil(SteadyTime deadline) {
    std::unique_lock lock(closeLock_);
    return !clock_.waitUntil(closing_, lock, deadline, [this] { return closed(); });
}

void RequestThrottle::close() {
    {
        std::lock_guard lock(closeLock_);
        closed_.store(true);
    }
    closing_.notify_all();
}

Result<> RequestThrottle::releaseBucket(BucketHold& hold, const RateLimitHeaders* headers) {
    if (!hold.held()) return {};
    ThrottleBucket& bucket = *hold.bucket_;
    SteadyTime now = clock_.steadyNow();
    Result<> outcome;
    if (bucket.rule_ != nullptr) {
        const FixedWindowRule& rule = *bucket.rule_;
        if (!bucket.windowStart_ || now - *bucket.windowStart_ >= rule.window) {
            bucket.remaining_ = rule.requestsPerWindow - 1;
            bucket.windowStart_ = now;
        }
        if (bucket.remaining_ < 1) bucket.resetAt_ = now + rule.window;
    } else if (headers != nullptr) {
        outcome = applyHeaders(bucket, *headers);
    }
    if (headers != nullptr) bucket.throttledInARow_ = 0;
    bucket.lastUsed_ = now;
    hold.lock_.unlock();
    return outcome;
}

Result<> RequestThrottle::applyThrottledHeaders(BucketHold& hold, const RateLimitHeaders& headers) {
    if (!hold.held() || hold.bucket_->rule_ != nullptr) return {};
    return applyHeaders(*hold.bucket_, headers);
}

ThrottledWait RequestThrottle::releaseThrottled(BucketHold& hold,
                                                std::optional<milliseconds> advised, bool global) {
    if (!hold.held()) return {};
    ThrottleBucket& bucket = *hold.bucket_;
    SteadyTime now = clock_.steadyNow();
    ThrottledWait decided;
    decided.inARow = ++bucket.throttledInARow_;
    if (advised && *advised > milliseconds::zero()) {
        decided.wait = limited(*advised, bucket, "the wait of a 429", &decided.cut);
    } else {
        // No wait to go by: a growing guess, so that a service that keeps refusing is not asked
        // again and again at once.
        decided.guessed = true;
        milliseconds wait = settings_.throttledWait;
        for (int i = 1; i < decided.inARow && wait < settings_.throttledMaxWait; ++i) wait *= 2;
        decided.wait = std::min(wait, settings_.throttledMaxWait);
    }
    if (global) {
        raiseGlobalBlock(now + decided.wait);
        decided.wait = std::max(decided.wait,
                                std::chrono::duration_cast<milliseconds>(globalBlockUntil() - now));
    } else {
        SteadyTime until = now + decided.wait;
        if (!bucket.resetAt_ || *bucket.resetAt_ < until) bucket.resetAt_ = until;
        bucket.remaining_ = 0;
        decided.wait = std::chrono::duration_cast<milliseconds>(*bucket.resetAt_ - now);
    }
    bucket.lastUsed_ = now;
    hold.lock_.unlock();
    return decided;
}

void RequestThrottle::raiseGlobalBlock(SteadyTime until) {
    // The waits that lead here are cut to waitLimit already; this keeps the block itself to it.
    until = std::min(until, clock_.steadyNow() + settings_.waitLimit);
    SteadyTime::rep wanted = until.time_since_epoch().count();
    SteadyTime::rep current = globalBlockUntil_.load();
    while (current < wanted && !globalBlockUntil_.compare_exchange_weak(current, wanted)) {
    }
}

// The parsers already keep magnitudes within 2^40 s, so the comparisons here cannot overflow; the
// result lies within ±waitLimit, so adding it to either clock cannot either.
milliseconds RequestThrottle::limited(milliseconds wait, const ThrottleBucket& bucket,
                                      std::string_view what, bool* cut) const {
    const milliseconds limit = settings_.waitLimit;
    if (wait < -limit) return -limit;
    if (wait <= limit) return wait;
    if (cut != nullptr) *cut = true;
    if (diagnostics_ != nullptr) {
        diagnostics_->writeDiagnostic(
            base::levelWarning, "{}: {} is {}, longer than any the service sets; waiting {}",
            bucket.key(), what, waitText(wait), base::formatDuration(limit));
    }
    return limit;
}

Result<> RequestThrottle::applyHeaders(ThrottleBucket& bucket, const RateLimitHeaders& headers) {
    SteadyTime now = clock_.steadyNow();
    if (!headers.resetAfter.empty()) {
        PINGBOT_TRY_ASSIGN(after, parseSecondsText(headers.resetAfter, "X-RateLimit-Reset-After"));
        milliseconds offset = limited(after, bucket, "X-RateLimit-Reset-After");
        if (saysGlobal(headers)) {
            // Only ever raised: answers on other buckets may come in any order.
            raiseGlobalBlock(now + offset);
        } else {
            bucket.resetAt_ = now + offset;
        }
    } else if (!headers.reset.empty()) {
        PINGBOT_TRY_ASSIGN(date, parseHttpDate(headers.date));
        PINGBOT_TRY_ASSIGN(reset, parseSecondsText(headers.reset, "X-RateLimit-Reset"));
        milliseconds dateMillis = std::chrono::duration_cast<milliseconds>(date.time_since_epoch());
        bucket.resetAt_ =
            now + limited(reset - dateMillis, bucket, "X-RateLimit-Reset less Date") + resetMargin;
    }
    if (!headers.remaining.empty()) {
        PINGBOT_TRY_ASSIGN(remaining, parseInt32Text(headers.remaining, "X-RateLimit-Remaining"));
        bucket.remaining_ = remaining;
    }
    return {};
}

std::optional<RequestThrottle::BucketState> RequestThrottle::bucketState(std::string_view key) {
    std::shared_ptr<ThrottleBucket> bucket;
    {
        std::lock_guard table(tableLock_);
        auto found = table_.find(key);
        if (found == table_.end()) return std::nullopt;
        bucket = found->second;
    }
    std::lock_guard lock(bucket->lock_);
    return BucketState{bucket->remaining_, bucket->resetAt_, bucket->throttledInARow_};
}

}  // namespace pingbot::chat::rest
