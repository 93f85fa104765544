#pragma once
// Messages compressed under permessage-deflate without context takeover (RFC 7692): each one is
// a raw DEFLATE stream of its own, sent without its closing empty block.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace pingbot::websocket {

// Errors: "invalid compressed message: " + zlib's reason, or "compressed message longer than N
// bytes" once the output passes `maxBytes`.
[[nodiscard]] Result<std::string> inflateMessage(std::string_view compressed, uint64_t maxBytes);

}  // namespace pingbot::websocket
