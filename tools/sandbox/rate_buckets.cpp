#include "rate_buckets.hpp"

namespace pingbot::sandbox {

BucketVerdict RateBuckets::take(const std::string& channelId) {
    auto now = SteadyClock::now();
    std::lock_guard guard(lock_);
    // Windows that have ended carry nothing: drop them, so the table stays small.
    for (auto it = windows_.begin(); it != windows_.end();) {
        it = it->second.end <= now ? windows_.erase(it) : std::next(it);
    }
    Window& window = windows_[channelId];
    if (window.used == 0) window.end = now + window_;
    BucketVerdict verdict;
    verdict.limit = limit_;
    verdict.allowed = window.used < limit_;
    if (verdict.allowed) ++window.used;
    verdict.remaining = limit_ - window.used;
    // Rounded up, so a client that waits exactly this long finds the window over.
    verdict.resetAfter = std::chrono::ceil<std::chrono::milliseconds>(window.end - now);
    verdict.resetAt = WallClock::now() + verdict.resetAfter;
    return verdict;
}

}  // namespace pingbot::sandbox
