#pragma once
// The gateway side of a ChatSession: openGateway, closeGateway, the reader and heartbeat threads
// of each connection, and the reconnection loop.
//
// Locks: the connection lock (reader-writer) is held exclusively by openGateway and closeGateway
// for their whole run; the write lock serialises every payload and close frame. The connection
// lock is always taken before the write lock.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/diagnostics.hpp"
#include "base/result.hpp"
#include "chat/gateway/gateway_settings.hpp"
#include "chat/gateway/identify_settings.hpp"
#include "websocket/websocket.hpp"

namespace pingbot::chat::gateway {

// Where the gateway side of a session stands. Every change goes through one place, and
// fatallyClosed is final: the service has refused the token, intents or shards.
enum class GatewayPhase {
    closed,         // no connection: at creation, and after a failed open
    connecting,     // looking up the gateway and dialling it
    identifying,    // Hello read, Identify sent, waiting for the first event
    resuming,       // Hello read, Resume sent, waiting for the first event
    connected,      // the connection's reader and heartbeat threads run
    closing,        // a close frame is out; the pause before the socket's close
    reconnecting,   // between attempts of the reconnection loop
    closedByUs,     // closeGateway ended the connection
    fatallyClosed,  // refused for good; nothing reconnects
};

[[nodiscard]] std::string_view phaseName(GatewayPhase phase);

class Gateway {
  public:
    Gateway(GatewaySettings settings, const IdentifySettings& identify,
            const base::Diagnostics& diagnostics, GatewayHooks hooks);
    // Ends the connection and waits for the connection's threads (the bot itself never gets
    // here: it ends the process after closeGateway).
    ~Gateway();
    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;

    // Looks up the gateway URL when needed, dials, reads Hello, identifies or resumes, handles
    // the first event and starts the connection's threads. A session resumes at the address its
    // READY gave ("resume_gateway_url"), a new one identifies at the looked-up address. Errors:
    // "web socket already opened" (ErrorKind::alreadyOpen: nothing to do), the lookup's REST
    // error, the dial's error, and the handshake's errors; ErrorKind::refused (with the same
    // text) when the service refused the token, intents or shards, after which every later open
    // fails at once. On every error there is no connection afterwards.
    [[nodiscard]] Result<> openGateway();

    // Stops the connection's threads, sends a close frame with `code`, pauses, closes the socket
    // and delivers the disconnect notification. A reconnection under way, or a wait for the next
    // Identify, ends too. Never fails.
    Result<> closeGateway(int code);

    // Called once, on a connection thread, when the service refuses the bot for good after the
    // first open (a close such as 4004 or 4014, or a lookup answered 401): the error line is
    // written and nothing reconnects. It must not block: the owner ends the process elsewhere.
    // A refusal met by the first openGateway is its error instead (ErrorKind::refused).
    void setRefusedHandler(std::function<void(const Error&)> handler);

    [[nodiscard]] GatewayPhase phase() const;
    [[nodiscard]] int64_t lastSequence() const;
    // "session_id" of the READY being resumed; empty before the first and after a refused session.
    [[nodiscard]] std::string sessionId() const;
    // The URL dialled ("" until looked up, and again after a failed dial).
    [[nodiscard]] std::string gatewayUrl() const;

    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace pingbot::chat::gateway
