#pragma once
// What a 429 answer advises, and the record of the rate-limit notification.

#include <chrono>
#include <string>

namespace pingbot::chat::model {

struct ThrottleAdvice {
    std::string bucket;                      // "bucket"
    std::string message;                     // "message"
    std::chrono::milliseconds retryAfter{};  // "retry_after": whole seconds + truncated ms
    bool global = false;                     // "global": true
};

// Delivered after a 429 that is waited out; advice.retryAfter is the wait actually kept.
struct ThrottleNotice {
    ThrottleAdvice advice;
    std::string url;
};

}  // namespace pingbot::chat::model
