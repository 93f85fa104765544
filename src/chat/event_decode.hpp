#pragma once
// Decoding of dispatch payloads ("d") into records, with simdjson On-Demand.
//
// FIRST-CUT INTERFACE: the event-delivery work fills this in.

#include <string_view>

#include "chat/records.hpp"
#include "support/result.hpp"

namespace pingbot::chat {

// Discord's message object, whole or not at all. The error text is the JSON reader's own
// (or "unknown component type: N").
[[nodiscard]] Result<IncomingMessage> decodeIncomingMessage(std::string_view json);

}  // namespace pingbot::chat
