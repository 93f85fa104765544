/*
 * Builds the text of the read errors that a close frame or an unexpected end of stream leaves
 * behind, from a fixed table of code names.
 */
#include "websocket/websocket_close.hpp"

#include <fmt/format.h>

namespace pingbot::websocket {

// The views point at string literals, so they stay valid after the call.
std::string_view closeCodeName(int code) {
    switch (code) {
        case 1000:
            return "normal";
        case 1001:
            return "going away";
        case 1002:
            return "protocol error";
        case 1003:
            return "unsupported data";
        case 1005:
            return "no status";
        case 1006:
            return "abnormal closure";
        case 1007:
            return "invalid payload data";
        case 1008:
            return "policy violation";
        case 1009:
            return "message too big";
        case 1010:
            return "mandatory extension missing";
        case 1011:
            return "internal server error";
        case 1015:
            return "TLS handshake error";
        // 4004 lands here, and the empty view makes closeErrorText leave out the parentheses.
        default:
            return {};
    }
}

std::string closeErrorText(int code, std::string_view reason) {
    std::string text = fmt::format("websocket: close {}", code);
    if (auto name = closeCodeName(code); !name.empty()) text += fmt::format(" ({})", name);
    // The reason is appended whole and unescaped; 1005 without one ends as "websocket: close 1005
    // (no status)".
    if (!reason.empty()) text += fmt::format(": {}", reason);
    return text;
}

}  // namespace pingbot::websocket
