#pragma once
// A live WebSocket over a curl connection made with CURLOPT_CONNECT_ONLY, framed by wslay in
// client mode. The dial hands it the connection once the upgrade has been answered.

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "websocket/websocket.hpp"

namespace pingbot::websocket {

struct CurlHandleDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlHandleDeleter>;

// The largest incoming message, on the wire and once inflated: 16 MiB. Discord's largest real
// payloads (a READY or GUILD_CREATE of a big guild) stay within a few MiB, so this is far above
// them, and it keeps a hostile peer from making the bot hold gigabytes (the frame codec reserves
// a frame's declared length up front). A message over it is closed with 1009.
inline constexpr uint64_t maxIncomingMessageBytes = uint64_t{16} << 20;

// The payload size of the frames we send; longer messages go out in several frames.
inline constexpr size_t outgoingFramePayload = 4096;

struct EstablishedConnection {
    CurlHandle handle;
    int socket = -1;         // CURLINFO_ACTIVESOCKET, for waiting
    std::string firstBytes;  // what arrived behind the upgrade answer: the first frame bytes
    bool deflate = false;    // the server enabled permessage-deflate (no context takeover)
    std::chrono::milliseconds writeTimeout{5'000};  // see DialOptions::writeTimeout
};

// Errors: io when the wake-up descriptor or the codec cannot be made.
[[nodiscard]] Result<std::unique_ptr<WebSocketConnection>> startWebSocketConnection(
    EstablishedConnection established);

}  // namespace pingbot::websocket
