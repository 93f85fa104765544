#pragma once
// One received gateway payload: "op", "s", "t" and the raw JSON text of "d".

#include <cstdint>
#include <string>

namespace pingbot::chat::model {

struct GatewayMessage {
    int64_t op = 0;
    int64_t s = 0;             // absent or null reads as 0
    bool hasSequence = false;  // "s" was a number, not absent or null
    std::string t;             // absent or null reads as empty
    std::string d;             // raw JSON of "d", decoded later by the event's kind
    std::string raw;           // the whole message as received (for diagnostic lines)
};

}  // namespace pingbot::chat::model
