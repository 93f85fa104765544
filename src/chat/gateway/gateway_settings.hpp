#pragma once
// What the gateway is given when it is made: its own settings, and the small set of callbacks
// through which it reaches the rest of the session (the gateway URL lookup, event delivery and
// the connect and disconnect notifications). It knows neither the REST client nor the events.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "chat/model/event_kinds.hpp"
#include "chat/model/gateway_message.hpp"
#include "health/shard_state.hpp"
#include "websocket/websocket.hpp"

namespace pingbot::chat::gateway {

// Every long wait of the gateway, so tests inject short ones; the defaults are the production
// values.
struct GatewayTimings {
    std::chrono::milliseconds handshakeTimeout{
        45'000};  // WebSocket dial: TCP, proxy, TLS and upgrade
    std::chrono::milliseconds firstMessageTimeout{
        45'000};                                  // each read of Hello and of the first event
    std::chrono::milliseconds closePause{1'000};  // pause after the close frame, lock held
    std::chrono::milliseconds reconnectFirstWait{1'000};  // first back-off wait between attempts
    std::chrono::milliseconds reconnectMaxWait{600'000};  // the back-off's cap
    std::chrono::milliseconds identifyInterval{5'000};    // Discord allows one Identify per 5 s
    std::chrono::milliseconds gatewayWriteTimeout{
        5'000};  // one gateway write, the close frame included
    std::chrono::milliseconds closeWaitForOpen{
        1'500};  // how long closeGateway waits for an open to give way
    // The shortest heartbeat interval a Hello may ask for: Discord allows 120 sends a minute,
    // and its own interval is about 41 s; a Hello below this is refused like one without an
    // interval.
    std::chrono::milliseconds minHeartbeatInterval{500};
};

struct GatewaySettings {
    std::string authorization;  // "Bot " + token: the token of Identify and Resume
    std::string caBundlePath;   // empty: the platform's trust
    GatewayTimings timings;
    websocket::WebSocketDialer dialer;  // empty: dialWebSocket
    // Where the gateway tells what happens to its connection (the health rule, the notifier and
    // the metrics read it); null: a state of its own, shard 0 of 1, that nobody reads.
    std::shared_ptr<health::ShardState> shard;
};

// The detail of a lookup error of ErrorKind::refused: the answer's status, "401 Unauthorized".
struct RejectedLookup {
    std::string status;
};

// What a READY starts: the session the gateway resumes, and where.
struct SessionStart {
    std::string sessionId;         // "session_id"
    std::string resumeGatewayUrl;  // "resume_gateway_url"; empty when READY had none
};

struct GatewayHooks {
    // The "url" of the gateway lookup. Errors reach openGateway's caller as they are;
    // ErrorKind::refused stands for a rejected token (the remedy of close 4004), with a
    // RejectedLookup as its detail.
    std::function<Result<std::string>()> lookupGatewayUrl;
    // Hands a dispatch to event delivery, on the thread that read it, with its record when that
    // was decoded while the message was read (null: not decoded yet); a READY's session comes
    // back.
    std::function<std::optional<SessionStart>(const model::GatewayMessage&,
                                              std::shared_ptr<model::EventRecord>)>
        dispatch;
    std::function<void()> connected;     // the connect notification
    std::function<void()> disconnected;  // the disconnect notification
};

}  // namespace pingbot::chat::gateway
