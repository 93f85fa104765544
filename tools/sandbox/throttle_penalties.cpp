/*
 * Stores each 429 as two absolute end times and turns them back into remaining waits when asked.
 * impose() writes and pending() reads the same table and global slot under one lock. Both take
 * `now` from the caller, so no clock is read here.
 */
#include "throttle_penalties.hpp"

#include <algorithm>

namespace pingbot::sandbox {

void ThrottlePenalties::impose(const std::string& channelId, const ThrottleWait& wait,
                               SteadyClock::time_point now) {
    Penalty penalty{now + wait.retryAfter, now + wait.resetAfter};
    std::lock_guard guard(lock_);
    if (wait.global) {
        global_ = penalty;
    } else {
        // A newer 429 replaces the older one, even when its wait ends sooner.
        channels_[channelId] = penalty;
    }
}

std::optional<ThrottleWait> ThrottlePenalties::pending(const std::string& channelId,
                                                       SteadyClock::time_point now) {
    std::lock_guard guard(lock_);
    // Penalties that have passed carry nothing: drop them, so the table stays small.
    for (auto it = channels_.begin(); it != channels_.end();) {
        it = it->second.retryAt <= now ? channels_.erase(it) : std::next(it);
    }
    if (global_ && global_->retryAt <= now) global_.reset();
    // The global penalty is reported even when the channel's own wait ends later.
    if (global_) return left(*global_, true, now);
    if (auto found = channels_.find(channelId); found != channels_.end())
        return left(found->second, false, now);
    return std::nullopt;
}

ThrottleWait ThrottlePenalties::left(const Penalty& penalty, bool global,
                                     SteadyClock::time_point now) {
    // Rounded up, so a client that waits exactly this long is let through.
    auto until = [&](SteadyClock::time_point end) {
        // 250.2 ms left gives 251. The floor at zero is for resetAt, which may pass before
        // retryAt.
        return std::chrono::ceil<std::chrono::milliseconds>(
            std::max(end - now, SteadyClock::duration::zero()));
    };
    return ThrottleWait{until(penalty.retryAt), until(penalty.resetAt), global};
}

}  // namespace pingbot::sandbox
