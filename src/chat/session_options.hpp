#pragma once
// Settings fixed when a ChatSession is created. Every long wait of the connection comes from
// here, so tests can inject short ones; the defaults are the production values.

#include <chrono>
#include <memory>
#include <functional>
#include <string>
#include <string_view>

#include "websocket/websocket.hpp"
#include "base/result.hpp"

namespace pingbot::chat {

using std::chrono::milliseconds;

struct Timings {
    milliseconds restTimeout{20'000};         // one whole REST exchange, body included
    milliseconds restConnectTimeout{10'000};  // TCP connect plus TLS handshake of a REST request
    milliseconds restWaitLimit{600'000};      // a longer wait from a REST answer is broken: cut to this
    milliseconds restThrottledWait{1'000};    // after a 429 that names no wait; doubles while they repeat
    milliseconds restThrottledMaxWait{60'000};  // the cap of that doubling
    milliseconds restBucketIdle{60'000};      // a rate-limit bucket this quiet past its reset is dropped
    milliseconds handshakeTimeout{45'000};    // WebSocket dial: TCP, proxy, TLS and upgrade
    milliseconds firstMessageTimeout{45'000}; // each read of Hello and of the first event
    milliseconds closePause{1'000};           // pause after the close frame, lock held
    milliseconds reconnectFirstWait{1'000};   // first back-off wait between attempts
    milliseconds reconnectMaxWait{600'000};   // the back-off's cap
    milliseconds identifyInterval{5'000};     // Discord allows one Identify per 5 s
    milliseconds gatewayWriteTimeout{5'000};  // one gateway write, the close frame included
    milliseconds closeWaitForOpen{1'500};     // how long closeGateway waits for an open to give way
};

struct SessionOptions {
    std::string serviceOrigin = "https://discord.com/";  // always ends with "/"
    std::string caBundlePath;                            // SSL_CERT_FILE; empty: platform trust
    Timings timings;
    int diagnosticLevel = 0;                                   // the bot keeps 0
    std::function<void(std::string_view)> diagnosticSink;      // empty: standard error
    // Opens the gateway's WebSocket; empty: dialWebSocket. Tests put a scripted peer here.
    std::function<Result<std::unique_ptr<WebSocketConnection>>(std::string_view url, const DialOptions&)> dialer;

    // Reads DISCORD_ORIGIN (a "/" is appended when missing) and SSL_CERT_FILE.
    [[nodiscard]] static SessionOptions fromEnvironment();
};

}  // namespace pingbot::chat
