#pragma once
// The one check of UTF-8 text: text messages and close reasons of a WebSocket must be valid.

#include <string_view>

namespace pingbot::base {

// Shortest forms only; no surrogates, nothing beyond U+10FFFF.
[[nodiscard]] bool isValidUtf8(std::string_view text);

}  // namespace pingbot::base
