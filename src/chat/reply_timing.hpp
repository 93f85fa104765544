#pragma once
// The fate and latency of the replies handed to the channels' queues, for the metrics: sent,
// failed or dropped, and, for those sent, the time from the dispatch's read to the service's
// answer.
//
// A reply's answer names only its channel; a channel's replies are answered in the order they
// were queued, so the oldest time waiting for that channel is the answered one's. (Two handler
// calls that queue for one channel at the same instant may swap their times: the count and the
// sum stay exact.) The times are kept only once measure() has been called, so a bot without
// metrics keeps none.

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "health/process_health.hpp"

namespace pingbot::chat {

class ReplyTiming {
  public:
    explicit ReplyTiming(health::ReplyCounts& counts) : counts_(counts) {}

    // From now on, the latencies are measured.
    void measure() { measuring_.store(true); }
    [[nodiscard]] bool measuring() const { return measuring_.load(std::memory_order_relaxed); }

    // Before a reply to `channelId` is handed to its queue; `readAt` is its dispatch's time.
    // The ticket names it for dropped(); 0 while not measuring.
    uint64_t queued(std::string_view channelId, health::Time readAt);
    // The queue did not take it.
    void dropped(std::string_view channelId, uint64_t ticket);
    // The service answered the channel's oldest reply: taken, or not.
    void answered(std::string_view channelId, bool sent, health::Time now);

  private:
    struct Waiting {
        uint64_t ticket;
        health::Time readAt;
    };
    health::ReplyCounts& counts_;
    std::atomic<bool> measuring_{false};
    std::mutex lock_;
    uint64_t nextTicket_ = 1;                                        // guarded by lock_
    std::unordered_map<std::string, std::deque<Waiting>> channels_;  // guarded by lock_
};

}  // namespace pingbot::chat
