#pragma once
// The payloads the gateway connection sends: Identify, Resume and Heartbeat. Each is one
// compact JSON object followed by a line feed, members in a fixed order.

#include <cstdint>
#include <string>
#include <string_view>

#include "chat/gateway/identify_settings.hpp"

namespace pingbot::chat::gateway {

// {"op":2,"d":{"token":...,"properties":{...},"compress":true,"large_threshold":250,
//  "presence":{...},"intents":N}}
[[nodiscard]] std::string identifyPayload(const IdentifySettings& settings);

// {"op":6,"d":{"token":...,"session_id":...,"seq":N}}
[[nodiscard]] std::string resumePayload(std::string_view token, std::string_view sessionId,
                                        int64_t sequence);

// {"op":1,"d":N}: 0 before the first dispatch; {"op":1,"d":null} for noSequence, once a session
// the service refused has been forgotten and no new one has begun.
[[nodiscard]] std::string heartbeatPayload(int64_t sequence);

// The sequence number of a forgotten session: heartbeats carry null until the next READY.
inline constexpr int64_t noSequence = INT64_MIN;

// A dump of the Identify settings for the debug line, without the token.
[[nodiscard]] std::string describeIdentify(const IdentifySettings& settings);

}  // namespace pingbot::chat::gateway
