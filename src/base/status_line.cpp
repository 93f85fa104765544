#include "base/status_line.hpp"

#include "base/text.hpp"

namespace pingbot::base {

std::optional<StatusLine> parseStatusLine(std::string_view line) {
    line = trimmed(line);
    if (!line.starts_with("HTTP/")) return std::nullopt;
    const size_t blank = line.find(' ');
    if (blank == std::string_view::npos || blank == 5) return std::nullopt;  // no version
    std::string_view rest = line.substr(blank + 1);
    if (rest.size() < 3) return std::nullopt;
    StatusLine status;
    for (size_t i = 0; i < 3; ++i) {
        if (rest[i] < '0' || rest[i] > '9') return std::nullopt;
        status.code = status.code * 10 + (rest[i] - '0');
    }
    if (rest.size() > 3) {
        if (rest[3] != ' ') return std::nullopt;  // more than three digits
        status.reason = trimmed(rest.substr(4));
    }
    return status;
}

}  // namespace pingbot::base
