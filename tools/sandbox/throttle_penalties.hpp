#pragma once
// What a strict service remembers of the 429s it gave: until a 429's retry_after has passed,
// every further post to that channel (to any channel, after a global 429) is answered 429 again,
// for the wait that is left. A client that does wait never meets one of these.

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "time_texts.hpp"

namespace pingbot::sandbox {

struct ThrottleWait {
    std::chrono::milliseconds retryAfter{0};
    std::chrono::milliseconds resetAfter{0};  // X-RateLimit-Reset-After
    bool global = false;
};

class ThrottlePenalties {
  public:
    // Remembers a 429 given at `now` for a post to the channel.
    void impose(const std::string& channelId, const ThrottleWait& wait,
                SteadyClock::time_point now);

    // The wait left at `now` for a post to the channel, when a remembered 429 still holds it.
    [[nodiscard]] std::optional<ThrottleWait> pending(const std::string& channelId,
                                                      SteadyClock::time_point now);

  private:
    struct Penalty {
        SteadyClock::time_point retryAt;
        SteadyClock::time_point resetAt;
    };
    static ThrottleWait left(const Penalty& penalty, bool global, SteadyClock::time_point now);

    std::mutex lock_;
    std::map<std::string, Penalty> channels_;
    std::optional<Penalty> global_;
};

}  // namespace pingbot::sandbox
