#pragma once
// Where the gateway side of a session stands, as its owner sees it.

#include <string_view>

namespace pingbot::chat::gateway {

enum class GatewayPhase {
    closed,         // no connection: at creation, and after a failed open
    connecting,     // looking up the gateway and dialling it
    identifying,    // Hello read, Identify sent (or waiting for its turn), waiting for the first
                    // event
    resuming,       // Hello read, Resume sent, waiting for the first event
    connected,      // the first event has come; heartbeats run
    closing,        // a close frame is out; the pause before the socket's close
    reconnecting,   // between attempts of the reconnection loop
    closedByUs,     // closeGateway ended the connection
    fatallyClosed,  // refused for good; nothing reconnects
};

[[nodiscard]] constexpr std::string_view phaseName(GatewayPhase phase) {
    switch (phase) {
        case GatewayPhase::closed:
            return "closed";
        case GatewayPhase::connecting:
            return "connecting";
        case GatewayPhase::identifying:
            return "identifying";
        case GatewayPhase::resuming:
            return "resuming";
        case GatewayPhase::connected:
            return "connected";
        case GatewayPhase::closing:
            return "closing";
        case GatewayPhase::reconnecting:
            return "reconnecting";
        case GatewayPhase::closedByUs:
            return "closed by us";
        case GatewayPhase::fatallyClosed:
            return "fatally closed";
    }
    return "unknown";
}

}  // namespace pingbot::chat::gateway
