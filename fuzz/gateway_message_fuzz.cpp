// The gateway's reading of one received message, text or binary (one zlib stream), on
// arbitrary bytes, then what the connection does with its "d": the Hello's heartbeat interval,
// and each dispatch decoded by its "t". The first byte chooses text, binary, or "d" alone.

#include <cstddef>
#include <cstdint>
#include <string>

#include "chat/gateway/gateway_decode.hpp"
#include "chat/model/event_kinds.hpp"
#include "fuzz/fuzz_input.hpp"
#include "websocket/websocket_connection.hpp"

namespace {

using pingbot::fuzz::broken;
using namespace pingbot::chat;

void helloInterval(const std::string& data) {
    const auto interval = gateway::decodeHelloInterval(data);
    if (interval && (interval->count() <= 0 || *interval > gateway::maxHeartbeatInterval))
        broken("a heartbeat interval out of range");
}

void received(pingbot::websocket::WebSocketMessage message) {
    const bool binary = message.kind == pingbot::websocket::MessageKind::binary;
    const auto decoded = gateway::decodeGatewayMessage(std::move(message),
                                                       pingbot::websocket::maxIncomingMessageBytes);
    if (!decoded) {
        if (!binary && decoded.error().stage != gateway::GatewayDecodeStage::payload)
            broken("a text message failed before its JSON");
        return;
    }
    (void)gateway::describeGatewayMessage(*decoded);
    if (decoded->op == 10) helloInterval(decoded->d);
    if (decoded->op == 0) {
        if (const model::EventKind* kind = model::findEventKind(decoded->t)) {
            model::EventRecord record;
            (void)kind->decode(decoded->d, record);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    pingbot::fuzz::FuzzInput input(data, size);
    const uint8_t choice = input.byte() % 3;
    if (choice == 2) {
        helloInterval(std::string(input.rest()));
        return 0;
    }
    pingbot::websocket::WebSocketMessage message;
    message.kind = choice == 0 ? pingbot::websocket::MessageKind::text
                               : pingbot::websocket::MessageKind::binary;
    message.bytes.assign(input.rest());
    received(std::move(message));
    return 0;
}
