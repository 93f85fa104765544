#pragma once
// Event delivery: the handler registry, the event cache (ownUser, sessionId), and the dispatch
// and delivery steps that turn gateway dispatches into handler calls on threads of their own.
//
// FIRST-CUT INTERFACE: the event-delivery work fills this in (typed registry, decoding,
// knownEventKinds, cache); the names below are what the rest of the client calls.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "chat/diagnostics.hpp"
#include "chat/gateway_message.hpp"
#include "chat/records.hpp"
#include "chat/throttle_notice.hpp"

namespace pingbot::chat {

class ChatSession;

using MessageHandler = std::function<void(ChatSession&, const IncomingMessage&)>;
// Takes exactly the entry it was made for out of the registry; does nothing the second time.
using RemovalOperation = std::function<void()>;

class EventHub {
public:
    EventHub(ChatSession& session, const Diagnostics& diagnostics);
    ~EventHub();
    EventHub(const EventHub&) = delete;
    EventHub& operator=(const EventHub&) = delete;

    RemovalOperation addMessageHandler(MessageHandler handler);

    // The dispatch steps for one "op" 0 message; runs on the thread that read it.
    const GatewayMessage& handleDispatch(const GatewayMessage& message);

    // The notifications of the client itself.
    void deliverConnect();
    void deliverDisconnect();
    void deliverRateLimit(const ThrottleNotice& notice);

    // The bot's own user from the last READY; a consistent copy.
    [[nodiscard]] std::optional<ChatUser> ownUser() const;
    // "session_id" of the last READY; empty before the first.
    [[nodiscard]] std::string sessionId() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace pingbot::chat
