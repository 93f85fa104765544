#pragma once
// The gateway side of a ChatSession: openGateway and closeGateway over the shards of this
// process, each a connection of its own with its reconnection loop (see Shard).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/diagnostics.hpp"
#include "base/result.hpp"
#include "chat/gateway/gateway_phase.hpp"
#include "chat/gateway/gateway_settings.hpp"
#include "chat/gateway/identify_settings.hpp"
#include "chat/gateway/local_identify_queue.hpp"
#include "chat/gateway/shard.hpp"
#include "websocket/websocket.hpp"

namespace pingbot::chat::gateway {

class Gateway {
  public:
    Gateway(GatewaySettings settings, const IdentifySettings& identify,
            const base::Diagnostics& diagnostics, GatewayHooks hooks);
    // Ends the connection and waits for the shard's thread (the bot itself never gets here: it
    // ends the process after closeGateway).
    ~Gateway();
    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;

    // Looks up the gateway URL when needed, dials, reads Hello, identifies or resumes and
    // handles the first event. A session resumes at the address its READY gave
    // ("resume_gateway_url"), a new one identifies at the looked-up address. Errors: "web socket
    // already opened" (ErrorKind::alreadyOpen: nothing to do), the lookup's REST error, the
    // dial's error, and the handshake's errors; ErrorKind::refused (with the same text) when the
    // service refused the token, intents or shards, after which every later open fails at once;
    // ErrorKind::cancelled when closeGateway ended the open. On every error there is no
    // connection afterwards.
    [[nodiscard]] Result<> openGateway();

    // Sends a close frame with `code`, pauses, closes the socket and delivers the disconnect
    // notification. A reconnection under way, or a wait for the next Identify, ends too, and no
    // open begins after it. Never fails.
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

  private:
    const GatewaySettings settings_;
    ShardHooks hooks_;
    LocalIdentifyQueue queue_;
    std::unique_ptr<Shard> shard_;
};

}  // namespace pingbot::chat::gateway
