#pragma once
// The identify queue of the shards of one process: a place per rate-limit key every `interval`,
// places served in the order asked, and the day's budget kept apart from a small reserve for
// reconnections. When the budget runs short one error line says so, and turns wait until the
// budget resets.

#include <chrono>
#include <map>
#include <mutex>
#include <optional>

#include "base/diagnostics.hpp"
#include "chat/gateway/identify_queue.hpp"

namespace pingbot::chat::gateway {

// Identifies kept back for shards that lose their session: a bot whose budget runs low still
// gets its connections back.
inline constexpr int identifyReserve = 5;

class LocalIdentifyQueue final : public IdentifyQueue {
  public:
    LocalIdentifyQueue(std::chrono::milliseconds interval, const base::Diagnostics& diagnostics);

    [[nodiscard]] IdentifyTurn request(int shardId, bool reconnection,
                                       QueueClock::time_point now) override;
    void giveBack(int shardId) override;
    void learn(const SessionStartLimit& limit, QueueClock::time_point now) override;

  private:
    [[nodiscard]] int keyOf(int shardId) const;
    void resetWhenDue(QueueClock::time_point now);

    const std::chrono::milliseconds interval_;
    const base::Diagnostics& diagnostics_;
    std::mutex lock_;
    // Guarded by lock_.
    int maxConcurrency_ = 1;
    std::optional<SessionStartLimit> limit_;  // none: the service has not told it
    QueueClock::time_point resetAt_{};
    bool shortWritten_ = false;  // the line about a short budget is out until the reset
    std::map<int, QueueClock::time_point> nextFree_;  // per key: the next place's time
    std::map<int, QueueClock::time_point> placed_;    // per shard: its reserved place
};

}  // namespace pingbot::chat::gateway
