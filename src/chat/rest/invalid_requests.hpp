#pragma once
// The guard against Discord's ban of a client: the service bans the IP address that makes 10,000
// invalid requests (401, 403, and 429 but for those of the shared scope) in 10 minutes. The guard
// counts them over a sliding 10 minutes, warns at the first mark, and past the second one holds
// every REST request until the count has fallen under the first mark again.
//
// The count lives in one slot per second of the window, so its memory is fixed however many
// requests fail. Every call takes the time, so the rule is tested on virtual time. Not
// thread-safe: the REST client calls it under a lock of its own.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace pingbot::chat::rest {

struct InvalidRequestLimits {
    size_t warnAt = 2'500;  // a warning line; and the count under which a hold ends
    size_t holdAt = 5'000;  // no REST request until the count falls under warnAt
};

class InvalidRequestCount {
  public:
    using Time = std::chrono::steady_clock::time_point;
    static constexpr auto window = std::chrono::minutes(10);

    explicit InvalidRequestCount(InvalidRequestLimits limits = {}) : limits_(limits) {}

    // What one more invalid request changed.
    enum class Change { none, warned, held };
    // Counts an invalid request at `now`: `warned` when the count reaches warnAt (once, until it
    // has fallen under it again), `held` when it reaches holdAt while not held already.
    Change count(Time now);

    // The invalid requests of the 10 minutes up to `now`.
    [[nodiscard]] size_t total(Time now);

    // While held: the instant at which the count will have fallen under warnAt, if nothing more
    // is counted meanwhile. None when not held (a hold that has run out ends here).
    [[nodiscard]] std::optional<Time> heldUntil(Time now);

  private:
    static constexpr size_t slots = 600;  // one per second of the window
    // Empties the slots that have left the window by `now`.
    void advance(Time now);

    const InvalidRequestLimits limits_;
    std::array<uint32_t, slots> perSecond_{};
    int64_t newestSecond_ = -1;  // the second of the newest slot, since the clock's epoch
    size_t total_ = 0;
    bool warned_ = false;
    bool held_ = false;
};

}  // namespace pingbot::chat::rest
