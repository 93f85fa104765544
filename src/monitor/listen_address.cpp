/*
 * Splits HOST:PORT text and checks both halves; text() joins them again, with the brackets that
 * parsing took off.
 */
#include "monitor/listen_address.hpp"

#include <arpa/inet.h>

#include <charconv>

namespace pingbot::monitor {

std::string ListenAddress::text() const {
    return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

Result<ListenAddress> parseListenAddress(std::string_view text) {
    // The last colon splits, as an IPv6 host has its own: "[::1]:9464" gives "[::1]" and "9464".
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos)
        return fail(ErrorKind::parse, "not HOST:PORT (for instance 127.0.0.1:9464)");
    std::string_view host = text.substr(0, colon);
    const std::string_view port = text.substr(colon + 1);

    ListenAddress address;
    unsigned value = 0;
    auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars stops at the first character that is no digit, so "94x" ends early and is
    // refused.
    if (port.empty() || error != std::errc() || end != port.data() + port.size() || value < 1 ||
        value > 65535)
        return fail(ErrorKind::parse, "the port is not a number from 1 to 65535");
    address.port = static_cast<uint16_t>(value);

    // Without brackets "::1" stays marked as IPv4 and fails the check below.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        address.ipv6 = true;
    }
    // inet_pton reads numeric addresses only, so this one name is replaced first.
    if (!address.ipv6 && host == "localhost") host = "127.0.0.1";
    address.host = std::string(host);
    unsigned char parsed[16];
    if (inet_pton(address.ipv6 ? AF_INET6 : AF_INET, address.host.c_str(), parsed) != 1) {
        return fail(ErrorKind::parse,
                    "the host is not an IPv4 address, an IPv6 address in brackets, or localhost");
    }
    return address;
}

}  // namespace pingbot::monitor
