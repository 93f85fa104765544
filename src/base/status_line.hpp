#pragma once
// The one reading of an HTTP status line, for REST answers, the WebSocket upgrade answer and a
// proxy's answer to CONNECT alike.

#include <optional>
#include <string_view>

namespace pingbot::base {

struct StatusLine {
    int code = 0;
    std::string_view reason;  // may be empty (HTTP/2 sends none)
};

// "HTTP/<version> <three digits>[ <reason phrase>]", blanks and line ends behind ignored; none
// for anything else.
[[nodiscard]] std::optional<StatusLine> parseStatusLine(std::string_view line);

}  // namespace pingbot::base
