#pragma once
// Settings fixed when a ChatSession is created. Every long wait of the connection comes from
// here, so tests can inject short ones; the defaults are the production values.

#include <functional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "chat/gateway/gateway_settings.hpp"
#include "chat/rest/rest_settings.hpp"
#include "websocket/websocket.hpp"

namespace pingbot::chat {

// Every long wait of the session: the REST client's and the gateway's.
struct Timings : rest::RestTimings, gateway::GatewayTimings {};

struct SessionOptions {
    std::string serviceOrigin = "https://discord.com/";  // always ends with "/"
    std::string caBundlePath;                            // SSL_CERT_FILE; empty: platform trust
    Timings timings;
    int diagnosticLevel = 0;  // 0: errors only; the bot takes it from PINGBOT_LOG_LEVEL
    std::function<void(std::string_view)> diagnosticSink;  // empty: standard error
    // Opens the gateway's WebSocket; empty: dialWebSocket. Tests put a scripted peer here.
    websocket::WebSocketDialer dialer;

    // Reads DISCORD_ORIGIN (a "/" is appended when missing) and SSL_CERT_FILE.
    [[nodiscard]] static SessionOptions fromEnvironment();
};

}  // namespace pingbot::chat
