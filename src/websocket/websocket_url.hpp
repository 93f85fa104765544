#pragma once
// The parts of a ws:// or wss:// URL that the dial needs, and of the proxy URL that carries it.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace pingbot::websocket {

struct WebSocketUrl {
    bool secure = false;    // wss: TLS
    std::string host;       // without port; an IPv6 address keeps its brackets
    std::string authority;  // host, with ":port" when the URL names one (the Host header)
    int port = 0;           // the URL's port, or 443 / 80
    std::string target;     // path and query, at least "/"

    // The http:// or https:// form, which curl dials and the proxy choice looks at.
    [[nodiscard]] std::string httpForm() const;
};

// Errors: "malformed ws or wss URL" for another scheme, user information, a bad host or port,
// or a byte that cannot travel in a request line.
[[nodiscard]] Result<WebSocketUrl> parseWebSocketUrl(std::string_view url);

enum class ProxyKind { none, http, socks5, socks5Hostname };

struct ProxyRoute {
    ProxyKind kind = ProxyKind::none;
    std::string address;  // scheme://host:port for curl, credentials removed
    std::optional<std::string> user;
    std::optional<std::string> password;
};

// Reads a proxy URL as the proxy choice gives it ("" for none; no scheme means http). An http
// proxy gets credentials only when the URL carries a password; socks5 takes the user alone too.
// Errors: "proxy: unknown scheme: <scheme>".
[[nodiscard]] Result<ProxyRoute> parseProxyUrl(std::string_view proxyUrl);

}  // namespace pingbot::websocket
