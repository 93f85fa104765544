#pragma once
// The waits of event delivery, fixed when a session is made; tests inject short ones.

#include <chrono>

namespace pingbot::chat::events {

struct EventTimings {
    // A handler thread that has waited this long for another call ends.
    std::chrono::milliseconds handlerIdleLimit{10'000};
};

}  // namespace pingbot::chat::events
