#pragma once
// Close codes as they read in errors: "websocket: close 1000 (normal)",
// "websocket: close 4004: Authentication failed.".

#include <string>
#include <string_view>

namespace pingbot::websocket {

// The name of a close code that RFC 6455 names ("normal", "going away", ...), or "".
[[nodiscard]] std::string_view closeCodeName(int code);

// "websocket: close " + code + (" (" + name + ")" for a named code) + (": " + reason, if any).
[[nodiscard]] std::string closeErrorText(int code, std::string_view reason);

}  // namespace pingbot::websocket
