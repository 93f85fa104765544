#pragma once
// The address the metrics listener binds: PINGBOT_METRICS_ADDRESS's HOST:PORT.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace pingbot::monitor {

struct ListenAddress {
    std::string host;  // an IPv4 address, or an IPv6 one without its brackets
    bool ipv6 = false;
    uint16_t port = 0;

    // As the listener takes it: "127.0.0.1:9464", "[::1]:9464".
    [[nodiscard]] std::string text() const;
};

// "IPv4:PORT", "[IPv6]:PORT" or "localhost:PORT" (127.0.0.1), PORT from 1 to 65535. Errors
// (ErrorKind::parse) say what is wrong, without quoting the text.
[[nodiscard]] Result<ListenAddress> parseListenAddress(std::string_view text);

}  // namespace pingbot::monitor
