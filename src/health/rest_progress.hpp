#pragma once
// What the REST path tells of itself: the answers' statuses, the 429s by scope, and whether its
// exchanges end. Written by the session's hooks around each exchange, read by the rule and the
// metrics; relaxed atomics throughout, like the shards' state.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "health/shard_state.hpp"

namespace pingbot::health {

// The scope of a 429 (X-RateLimit-Scope), as the service names it.
enum class ThrottleScope : uint8_t { user, global, shared, unknown };
[[nodiscard]] std::string_view scopeName(ThrottleScope scope);
inline constexpr std::array<ThrottleScope, 4> throttleScopes{
    ThrottleScope::user, ThrottleScope::global, ThrottleScope::shared, ThrottleScope::unknown};

class RestProgress {
  public:
    // An exchange with the service begins.
    void exchangeStarted(Time now);
    // It has ended: with the answer's status, or 0 when no answer came.
    void exchangeEnded(int status, Time now);
    void rateLimited(ThrottleScope scope);

    // Exchanges in flight, and since when none has begun or ended (none while none is in
    // flight).
    struct Snapshot {
        int64_t inFlight = 0;
        std::optional<Time> unchangedSince;
    };
    [[nodiscard]] Snapshot snapshot() const;

    // Answers by status; index 0 counts the exchanges that got none.
    static constexpr size_t statusSlots = 600;
    [[nodiscard]] uint64_t answers(size_t status) const {
        return statuses_[status].load(std::memory_order_relaxed);
    }
    [[nodiscard]] uint64_t rateLimits(ThrottleScope scope) const {
        return throttled_[static_cast<size_t>(scope)].load(std::memory_order_relaxed);
    }

  private:
    std::atomic<int64_t> inFlight_{0};
    std::atomic<int64_t> lastChange_{0};
    std::array<std::atomic<uint64_t>, statusSlots> statuses_{};
    std::array<std::atomic<uint64_t>, throttleScopes.size()> throttled_{};
};

}  // namespace pingbot::health
