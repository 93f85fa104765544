#pragma once
// Per-channel message limits as the service applies them: a fixed number of messages per
// window; the first message after a window's end opens the next window.

#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "time_texts.hpp"

namespace pingbot::sandbox {

struct BucketVerdict {
    bool allowed = true;
    int limit = 0;
    int remaining = 0;
    std::chrono::milliseconds resetAfter{0};  // until the window ends
    WallClock::time_point resetAt;
};

class RateBuckets {
  public:
    RateBuckets(int limit, std::chrono::milliseconds window) : limit_(limit), window_(window) {}

    // Counts one message in the channel's window, unless the window is used up.
    BucketVerdict take(const std::string& channelId);

  private:
    struct Window {
        SteadyClock::time_point end;
        int used = 0;
    };
    int limit_;
    std::chrono::milliseconds window_;
    std::mutex lock_;
    std::map<std::string, Window> windows_;
};

}  // namespace pingbot::sandbox
