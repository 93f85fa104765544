// The gateway's reading of one received message, text or binary (one zlib stream), on
// arbitrary bytes, in both its ways: with the dispatch's record decoded in the same pass as the
// envelope, and the envelope alone, which must read the same "op", "s", "t" and "d". Then what
// the connection does with "d": the Hello's heartbeat interval, and each dispatch decoded by its
// "t". The first byte chooses text, binary, or "d" alone.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "chat/gateway/gateway_decode.hpp"
#include "chat/model/event_kinds.hpp"
#include "fuzz/fuzz_input.hpp"
#include "websocket/websocket_connection.hpp"

namespace {

using pingbot::fuzz::broken;
using namespace pingbot::chat;

void helloInterval(std::string_view data) {
    const auto interval = gateway::decodeHelloInterval(data);
    if (interval && (interval->count() <= 0 || *interval > gateway::maxHeartbeatInterval))
        broken("a heartbeat interval out of range");
}

void received(pingbot::websocket::WebSocketMessage message) {
    const bool binary = message.kind == pingbot::websocket::MessageKind::binary;
    std::shared_ptr<model::EventRecord> onePass;
    const auto decoded = gateway::decodeGatewayMessage(
        message, pingbot::websocket::maxIncomingMessageBytes, &onePass);
    const auto envelope = gateway::decodeGatewayMessage(
        std::move(message), pingbot::websocket::maxIncomingMessageBytes);
    if (decoded.has_value() != envelope.has_value())
        broken("the one-pass reading and the envelope's disagree on success");
    if (!decoded) {
        if (!binary && decoded.error().stage != gateway::GatewayDecodeStage::payload)
            broken("a text message failed before its JSON");
        return;
    }
    if (decoded->op != envelope->op || decoded->s != envelope->s ||
        decoded->hasSequence != envelope->hasSequence || decoded->t != envelope->t ||
        decoded->d() != envelope->d())
        broken("the one-pass reading and the envelope's read different fields");
    (void)gateway::describeGatewayMessage(*decoded);
    if (decoded->op == 10) helloInterval(decoded->d());
    if (decoded->op == 0) {
        if (const model::EventKind* kind = model::findEventKind(decoded->t)) {
            model::EventRecord record;
            (void)kind->decode(decoded->d(), record);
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
