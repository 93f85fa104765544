#pragma once
// The HTTP/1.1 upgrade exchange that opens a WebSocket: our request, and the checks on the
// answer's header block.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/header_list.hpp"
#include "base/result.hpp"
#include "websocket/websocket_url.hpp"

namespace pingbot::websocket {

// Base64 of 16 fresh random bytes.
[[nodiscard]] std::string makeWebSocketKey();

// Base64 of the SHA-1 of the key and the fixed WebSocket GUID: what the server must answer.
[[nodiscard]] std::string webSocketAcceptKey(std::string_view key);

// The GET request: Host, User-Agent, Upgrade, Connection, Sec-WebSocket-Key,
// Sec-WebSocket-Version, then `extraHeaders` in order (one named User-Agent replaces ours; one
// holding a line break is dropped). No subprotocol, no extension, no cookie.
[[nodiscard]] std::string buildUpgradeRequest(const WebSocketUrl& url, std::string_view key,
                                              const base::HeaderList& extraHeaders,
                                              std::string_view userAgent);

// The length of the header block at the start of `bytes`, blank line included, or npos while
// it is incomplete. Bytes behind it are the first frame bytes.
[[nodiscard]] size_t upgradeAnswerLength(std::string_view bytes);

struct UpgradeOutcome {
    bool deflate = false;  // the server enabled permessage-deflate without context takeover
};

// Errors: "websocket: bad handshake" (status other than 101, Upgrade not "websocket",
// Connection not listing "upgrade", a wrong Sec-WebSocket-Accept); "websocket: invalid compression
// negotiation" (permessage-deflate without both no-context-takeover parameters).
[[nodiscard]] Result<UpgradeOutcome> checkUpgradeAnswer(std::string_view headerBlock,
                                                        std::string_view key);

}  // namespace pingbot::websocket
