#pragma once
// The gateway side of a ChatSession: openGateway, closeGateway, the reader and heartbeat threads
// of each connection, and the reconnection loop.

#include <atomic>
#include <cstdint>
#include <memory>

#include "chat/diagnostics.hpp"
#include "chat/identify_settings.hpp"
#include "chat/session_options.hpp"
#include "support/result.hpp"

namespace pingbot::chat {

class EventHub;
class RestClient;

class Gateway {
public:
    Gateway(std::string authorization, const IdentifySettings& identify, const SessionOptions& options,
            const Diagnostics& diagnostics, EventHub& events, RestClient& rest);
    ~Gateway();
    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;

    [[nodiscard]] Result<> openGateway();
    Result<> closeGateway(int code);

    [[nodiscard]] int64_t lastSequence() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace pingbot::chat
