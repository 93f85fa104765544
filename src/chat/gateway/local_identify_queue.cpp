/*
 * Grants identify turns under two limits: a time slot per key and a count of what the budget has
 * left. A shard's first request reserves a slot, later ones compare the time with it, and the
 * granting one removes it. Until learn is called no budget is checked and one key serves all
 * shards.
 */
#include "chat/gateway/local_identify_queue.hpp"

#include <algorithm>

#include "base/duration_text.hpp"

namespace pingbot::chat::gateway {

namespace {
// How long a budget stays spent when the service did not say when it resets: Discord's is a day.
constexpr auto dayLong = std::chrono::hours(24);
}  // namespace

LocalIdentifyQueue::LocalIdentifyQueue(std::chrono::milliseconds interval,
                                       const base::Diagnostics& diagnostics)
    : interval_(interval), diagnostics_(diagnostics) {}

int LocalIdentifyQueue::keyOf(int shardId) const { return shardId % maxConcurrency_; }

// Needs lock_ held. The next reset is set a day after `now`, the time of this call, not a day
// after the old reset.
void LocalIdentifyQueue::resetWhenDue(QueueClock::time_point now) {
    if (!limit_ || now < resetAt_) return;
    limit_->remaining = limit_->total;
    resetAt_ = now + dayLong;
    shortWritten_ = false;
}

IdentifyTurn LocalIdentifyQueue::request(int shardId, bool reconnection,
                                         QueueClock::time_point now) {
    std::lock_guard guard(lock_);
    resetWhenDue(now);
    auto placed = placed_.find(shardId);
    if (placed == placed_.end()) {
        if (limit_) {
            // Places reserved and not yet used count against the budget already.
            const int left = limit_->remaining - static_cast<int>(placed_.size());
            // With a total of 1000 the floor is 5: a new shard is refused at 5 left, a
            // reconnecting one at 0. With a total of 3 the floor is 2, so the first Identify still
            // passes.
            const int floor = reconnection ? 0 : std::min(identifyReserve, limit_->total - 1);
            if (left <= floor) {
                if (!shortWritten_) {
                    shortWritten_ = true;
                    diagnostics_.writeDiagnostic(
                        base::levelError,
                        "only {} of the {} Identify payloads Discord allows until its reset are "
                        "left (it resets the token of a bot that identifies too often), so "
                        "identifying waits {} for the reset",
                        limit_->remaining, limit_->total, base::formatDuration(resetAt_ - now));
                }
                return IdentifyTurn{false, resetAt_};
            }
        }
        QueueClock::time_point& next = nextFree_[keyOf(shardId)];
        // At a 5 s interval with one key, shards 0 and 1 asking at time 0 get places at 0 s and 5
        // s; with two keys both get 0 s.
        const QueueClock::time_point place = std::max(now, next);
        // A place that goes unused stays taken: the pace is the service's, not ours.
        next = place + interval_;
        placed = placed_.emplace(shardId, place).first;
    }
    if (now < placed->second) return IdentifyTurn{false, placed->second};
    placed_.erase(placed);
    if (limit_) --limit_->remaining;
    return IdentifyTurn{true, now};
}

void LocalIdentifyQueue::giveBack(int shardId) {
    std::lock_guard guard(lock_);
    placed_.erase(shardId);
}

void LocalIdentifyQueue::learn(const SessionStartLimit& limit, QueueClock::time_point now) {
    std::lock_guard guard(lock_);
    // At least 1, since keyOf divides by it.
    maxConcurrency_ = std::max(1, limit.maxConcurrency);
    limit_ = limit;
    resetAt_ = now + limit.resetAfter;
    shortWritten_ = false;
}

}  // namespace pingbot::chat::gateway
