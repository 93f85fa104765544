/*
 * Keeps the hub's data in a State that only this file defines, behind the unique pointer of the
 * header. The cached user and session id are read under a shared lock and returned by value, so
 * readers do not block each other.
 */
#include "chat/events.hpp"

// FIRST CUT: holds handlers and the cache; decoding and threads come with event delivery.

#include <mutex>
#include <shared_mutex>

namespace pingbot::chat {

struct EventHub::State {
    State(ChatSession& s, const Diagnostics& d) : session(s), diagnostics(d) {}
    ChatSession& session;
    const Diagnostics& diagnostics;
    // Mutable so that the const getters can lock it; a write to the two fields below needs it
    // exclusively.
    mutable std::shared_mutex cacheLock;
    std::optional<ChatUser> ownUser;
    std::string sessionId;
};

EventHub::EventHub(ChatSession& session, const Diagnostics& diagnostics)
    : state_(std::make_unique<State>(session, diagnostics)) {}
// Defined here because deleting State through the unique pointer needs its full definition, which
// the header lacks.
EventHub::~EventHub() = default;

RemovalOperation EventHub::addMessageHandler(MessageHandler) { return [] {}; }
const GatewayMessage& EventHub::handleDispatch(const GatewayMessage& message) { return message; }
void EventHub::deliverConnect() {}
void EventHub::deliverDisconnect() {}
void EventHub::deliverRateLimit(const ThrottleNotice&) {}

std::optional<ChatUser> EventHub::ownUser() const {
    std::shared_lock lock(state_->cacheLock);
    return state_->ownUser;
}
std::string EventHub::sessionId() const {
    std::shared_lock lock(state_->cacheLock);
    return state_->sessionId;
}

}  // namespace pingbot::chat
