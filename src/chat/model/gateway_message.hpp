#pragma once
// One received gateway payload: "op", "s", "t" and, as a place in the message's own text, the raw
// JSON of "d" (so that "d" is never copied out of the message it came in).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace pingbot::chat::model {

struct GatewayMessage {
    int64_t op = 0;
    int64_t s = 0;             // absent or null reads as 0
    bool hasSequence = false;  // "s" was a number, not absent or null
    std::string t;             // absent or null reads as empty
    std::string raw;           // the whole message as received (for diagnostic lines)
    size_t dOffset = 0;        // where the raw JSON of "d" starts in raw
    size_t dSize = 0;          // its length; 0 when "d" is absent

    // The raw JSON of "d", decoded later by the event's kind; empty when absent.
    [[nodiscard]] std::string_view d() const {
        return std::string_view(raw).substr(std::min(dOffset, raw.size()), dSize);
    }
    // Bytes allocated behind d()'s start, which a JSON reader may look at (its padding).
    [[nodiscard]] size_t dCapacity() const {
        return raw.capacity() > dOffset ? raw.capacity() - dOffset : 0;
    }
    // Sets raw to `text` with "d" at `offset` for `size` bytes.
    void setRaw(std::string text, size_t offset, size_t size) {
        raw = std::move(text);
        dOffset = offset;
        dSize = size;
    }
};

}  // namespace pingbot::chat::model
