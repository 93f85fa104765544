/*
 * Passes every call on to the one Shard it owns, which does the connection work.
 */
#include "chat/gateway/gateway.hpp"

namespace pingbot::chat::gateway {

// Members initialise in declaration order: queue_ reads settings_, and shard_ is given settings_,
// hooks_ and queue_, so shard_ must stay declared last.
Gateway::Gateway(GatewaySettings settings, const IdentifySettings& identify,
                 const base::Diagnostics& diagnostics, GatewayHooks hooks)
    : settings_(std::move(settings)),
      hooks_{std::move(hooks), {}, nullptr},
      queue_(settings_.timings.identifyInterval, diagnostics),
      shard_(std::make_unique<Shard>(ShardIdentity{}, settings_, identify, diagnostics, hooks_,
                                     queue_)) {}

Gateway::~Gateway() { shard_.reset(); }

Result<> Gateway::openGateway() { return shard_->open(); }

Result<> Gateway::closeGateway(int code) {
    shard_->close(code);
    return {};
}

// Assigned without a lock, so call it before openGateway, while no connection thread can be
// reading the handler.
void Gateway::setRefusedHandler(std::function<void(const Error&)> handler) {
    hooks_.refused = std::move(handler);
}

GatewayPhase Gateway::phase() const { return phaseOf(shard_->state()); }

int64_t Gateway::lastSequence() const { return shard_->lastSequence(); }

std::string Gateway::sessionId() const { return shard_->sessionId(); }

std::string Gateway::gatewayUrl() const { return shard_->gatewayUrl(); }

}  // namespace pingbot::chat::gateway
