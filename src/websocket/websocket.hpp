#pragma once
// A WebSocket client (RFC 6455): the transport under the gateway. The gateway's protocol code
// sees only this interface, never sockets.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace pingbot::websocket {

enum class MessageKind { text, binary };

struct WebSocketMessage {
    MessageKind kind = MessageKind::text;
    std::string bytes;
};

// The detail of a `closed` read error that the peer's close frame caused.
struct ReceivedClose {
    int code = 1005;  // 1005 when the frame had no payload
    std::string reason;
};

// The code of the peer's close frame behind a read error; none for any other error.
[[nodiscard]] inline std::optional<int> receivedCloseCode(const Error& error) {
    if (error.kind != ErrorKind::closed) return std::nullopt;
    if (const auto* close = std::any_cast<ReceivedClose>(&error.detail)) return close->code;
    return std::nullopt;
}

// One live connection. One thread may block in read() while others write; close() wakes it.
// Pings are answered inside (a pong with the same payload) and never returned.
// A peer cannot make it hold much: read() takes bytes off the socket only while no message
// waits for the caller, so a flood stays in the socket and TCP slows the peer down; it reads in
// small steps between which writers and close() get their turn; and pongs the peer leaves
// unread end the connection once over 1 MiB of them waits.
class WebSocketConnection {
  public:
    virtual ~WebSocketConnection() = default;

    // The next whole message, text or binary, of any size (up to 16 MiB), read as the caller
    // asks for it. Errors (all but a passed deadline end reading for good):
    // - transport: the deadline passed (the connection stays usable), or a socket error;
    // - closed: the peer's close frame ("websocket: close 4004: Authentication failed.",
    //   "websocket: close 1000 (normal)"; detail: ReceivedClose; it is answered only by a
    //   writeClose of the caller's), the end of the stream
    //   ("websocket: close 1006 (abnormal closure): unexpected EOF"), or close() was called;
    // - protocol: a framing violation ("websocket: " + what was wrong), after close 1002 (1007
    //   for bad UTF-8, 1009 for an oversized message) was queued with that text as the reason;
    //   or, after close 1008 likewise, "websocket: the peer leaves over 1 MiB of pongs unread".
    //   The close frame leaves as the socket takes it; reads after the end push it on.
    [[nodiscard]] virtual Result<WebSocketMessage> read(
        std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) = 0;

    // Sends one text message, in frames of at most 4096 payload bytes, each masked with a fresh
    // key; returns once its own frames have been handed to the socket. Safe from several threads.
    // Fails with "websocket: write timed out after ..." when the write cannot finish within the
    // write time-out, counted from the call: the socket takes nothing, or the connection is
    // busy that long. After that no write succeeds.
    [[nodiscard]] virtual Result<> writeText(std::string_view text) = 0;

    // Sends a close frame carrying the code as two bytes (1005: an empty payload). After the
    // peer's close frame this is the answer RFC 6455 asks for. Fails, sending nothing, once a
    // close frame was sent, or after any other end of reading. Bound by the write time-out as
    // writeText is.
    [[nodiscard]] virtual Result<> writeClose(int code) = 0;

    // Closes the socket without a close frame; blocked calls return with an error. Takes effect
    // at once, also while a read works through a flood. Idempotent.
    [[nodiscard]] virtual Result<> close() = 0;
};

struct DialOptions {
    std::vector<std::pair<std::string, std::string>> headers;  // extra request headers
    std::chrono::milliseconds handshakeTimeout{45'000};        // TCP + proxy + TLS + upgrade
    // How long one write (a message or a close frame) may wait for a peer that stops reading;
    // a write that misses it fails, and the connection takes no further writes.
    std::chrono::milliseconds writeTimeout{5'000};
    std::string caBundlePath;  // empty: platform trust
    // The proxy URL to use ("" for none) in place of proxyForUrl's choice from the environment,
    // which always reaches loopback addresses directly.
    std::optional<std::string> proxy;
};

// Opens a WebSocket connection: dialWebSocket, or a scripted peer in tests.
using WebSocketDialer = std::function<Result<std::unique_ptr<WebSocketConnection>>(
    std::string_view url, const DialOptions& options)>;

// Dials a ws:// or wss:// URL (ports 80 / 443 unless named), through the proxy that proxyForUrl
// chooses for its http(s) form. The upgrade request carries Host, User-Agent, Upgrade,
// Connection, Sec-WebSocket-Key, Sec-WebSocket-Version and `options.headers`. Errors:
// "malformed ws or wss URL"; "proxy: unknown scheme: <scheme>"; a refused CONNECT's reason
// phrase; "websocket: bad handshake"; "websocket: invalid compression negotiation"; curl's text
// for name resolution, TCP, TLS and certificate failures; a time-out when the whole handshake
// takes longer than options.handshakeTimeout.
[[nodiscard]] Result<std::unique_ptr<WebSocketConnection>> dialWebSocket(
    std::string_view url, const DialOptions& options);

}  // namespace pingbot::websocket
