#pragma once
// Turning a received WebSocket message into a GatewayMessage: a binary message holds one whole
// zlib stream, inflated with a fresh decompressor; the JSON's first value is the payload.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "chat/model/event_kinds.hpp"
#include "chat/model/gateway_message.hpp"
#include "websocket/websocket.hpp"

namespace pingbot::chat::gateway {

enum class GatewayDecodeStage {
    header,   // the zlib header could not be read: "error uncompressing websocket message"
    payload,  // inflating or reading the JSON failed: "error decoding websocket message"
    tooBig,   // the message inflates to more than the bound: the connection closes with 1009
};

struct GatewayDecodeError {
    GatewayDecodeStage stage;
    Error error;
};

// Inflates one zlib stream whole, to at most `maxBytes`. Errors carry the stage at which they
// arose; past the bound the error is "zlib: message inflates to more than N bytes" (tooBig).
[[nodiscard]] std::expected<std::string, GatewayDecodeError> inflateZlibMessage(
    std::string_view bytes, size_t maxBytes);

// Reads "op", "s", "t" and the place of the raw "d" from the first JSON value of `json`; anything
// after that value is ignored. "s" and "t" that are absent or null read as 0 and "".
[[nodiscard]] Result<model::GatewayMessage> decodeGatewayJson(std::string json);
// The same; when `record` is given and "t" (a known dispatch kind) comes before "d", the record
// is decoded from "d" in the same pass and left in `*record` (untouched when it was not: the
// record is then decoded from d() later, as for any message).
[[nodiscard]] Result<model::GatewayMessage> decodeGatewayJson(
    std::string json, std::shared_ptr<model::EventRecord>* record);

// Both steps, for a message as it came off the connection; a text message's bytes become the
// message's "raw" without a copy. Binary messages inflate to at most `maxBytes`. `record` as for
// decodeGatewayJson.
[[nodiscard]] std::expected<model::GatewayMessage, GatewayDecodeError> decodeGatewayMessage(
    websocket::WebSocketMessage message, size_t maxBytes,
    std::shared_ptr<model::EventRecord>* record = nullptr);

// The longest heartbeat interval taken from a Hello (Discord's is about 41 s): anything longer
// is a broken Hello, and the bound keeps the missed-acknowledgement arithmetic far from overflow.
inline constexpr std::chrono::milliseconds maxHeartbeatInterval = std::chrono::hours(1);

// "heartbeat_interval" of a Hello's "d", in milliseconds; it must be a positive integer of at
// most maxHeartbeatInterval. Errors: parse "error unmarshalling helloOp, " + the reader's text;
// protocol "Hello carried no usable heartbeat_interval (Nms)".
[[nodiscard]] Result<std::chrono::milliseconds> decodeHelloInterval(std::string_view data);

// A one-line dump of a gateway message for the diagnostic lines.
[[nodiscard]] std::string describeGatewayMessage(const model::GatewayMessage& message);

}  // namespace pingbot::chat::gateway
