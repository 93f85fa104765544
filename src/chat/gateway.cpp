#include "chat/gateway.hpp"

#include "chat/events.hpp"

// FIRST CUT: the WebSocket connection is not built yet, so opening fails with a clear error.

namespace pingbot::chat {

struct Gateway::State {
    State(const Diagnostics& d, EventHub& e) : diagnostics(d), events(e) {}
    const Diagnostics& diagnostics;
    EventHub& events;
    std::atomic<int64_t> lastSequence{0};
};

Gateway::Gateway(std::string, const IdentifySettings&, const SessionOptions&, const Diagnostics& diagnostics,
                 EventHub& events, RestClient&)
    : state_(std::make_shared<State>(diagnostics, events)) {}
Gateway::~Gateway() = default;

Result<> Gateway::openGateway() {
    return fail(ErrorKind::plain, "the gateway connection is not available yet");
}

Result<> Gateway::closeGateway(int) {
    state_->events.deliverDisconnect();
    return {};
}

int64_t Gateway::lastSequence() const { return state_->lastSequence.load(); }

}  // namespace pingbot::chat
