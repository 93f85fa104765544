#pragma once
// A WebSocket client (RFC 6455): the transport under the gateway. The gateway's protocol code
// sees only this interface, never sockets.
//
// FIRST-CUT INTERFACE: the gateway-connection work fills this in (curl CONNECT_ONLY + wslay).

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/result.hpp"

namespace pingbot::chat {

enum class MessageKind { text, binary };

struct WebSocketMessage {
    MessageKind kind = MessageKind::text;
    std::string bytes;
};

// One live connection. One thread may block in read() while others write; close() wakes it.
class WebSocketConnection {
public:
    virtual ~WebSocketConnection() = default;

    // The next whole message. Errors: the peer's close ("websocket: close 4000: reason"), the end
    // of the stream ("websocket: close 1006 (abnormal closure): unexpected EOF"), a framing
    // violation ("websocket: ..."), or the deadline passing. The caller then reconnects.
    [[nodiscard]] virtual Result<WebSocketMessage> read(
        std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) = 0;

    // Sends one text message; returns once its frames have been handed to the socket.
    [[nodiscard]] virtual Result<> writeText(std::string_view text) = 0;

    // Sends a close frame carrying the code as two bytes (1005: an empty payload).
    [[nodiscard]] virtual Result<> writeClose(int code) = 0;

    // Closes the socket without a close frame; a blocked read() returns with an error.
    [[nodiscard]] virtual Result<> close() = 0;
};

struct DialOptions {
    std::vector<std::pair<std::string, std::string>> headers;  // extra request headers
    std::chrono::milliseconds handshakeTimeout{45'000};           // TCP + proxy + TLS + upgrade
    std::string caBundlePath;                                     // empty: platform trust
};

// Dials a ws:// or wss:// URL, through the proxy that proxyForUrl chooses.
[[nodiscard]] Result<std::unique_ptr<WebSocketConnection>> dialWebSocket(std::string_view url,
                                                                         const DialOptions& options);

}  // namespace pingbot::chat
