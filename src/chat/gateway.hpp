#pragma once
// The gateway side of a ChatSession: openGateway, closeGateway, the reader and heartbeat threads
// of each connection, and the reconnection loop.
//
// Locks: the connection lock (reader-writer) is held exclusively by openGateway and closeGateway
// for their whole run; the write lock serialises every payload and close frame. The connection
// lock is always taken before the write lock.

#include <cstdint>
#include <memory>
#include <string>

#include "chat/diagnostics.hpp"
#include "chat/identify_settings.hpp"
#include "chat/session_options.hpp"
#include "chat/websocket.hpp"
#include "support/result.hpp"

namespace pingbot::chat {

class EventHub;
class RestClient;

class Gateway {
public:
    Gateway(std::string authorization, const IdentifySettings& identify, const SessionOptions& options,
            const Diagnostics& diagnostics, EventHub& events, RestClient& rest);
    // Ends the connection and waits for the connection's threads (the bot itself never gets
    // here: it ends the process after closeGateway).
    ~Gateway();
    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;

    // Looks up the gateway URL when needed, dials, reads Hello, identifies or resumes, handles
    // the first event and starts the connection's threads. Errors: "web socket already opened"
    // (ErrorKind::alreadyOpen: nothing to do), the lookup's REST error, the dial's error, and the
    // handshake's errors; on every error there is no connection afterwards.
    [[nodiscard]] Result<> openGateway();

    // Stops the connection's threads, sends a close frame with `code`, pauses, closes the socket
    // and delivers the disconnect notification. Never fails.
    Result<> closeGateway(int code);

    [[nodiscard]] int64_t lastSequence() const;
    // The URL dialled ("" until looked up, and again after a failed dial).
    [[nodiscard]] std::string gatewayUrl() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace pingbot::chat
