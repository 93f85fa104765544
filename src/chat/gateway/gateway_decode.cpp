#include "chat/gateway/gateway_decode.hpp"

#include <fmt/format.h>
#include <simdjson.h>
#include <zlib.h>

#include "base/text.hpp"
#include "chat/model/event_decode_value.hpp"
#include "websocket/websocket_inflate.hpp"

namespace pingbot::chat::gateway {

namespace {

std::unexpected<GatewayDecodeError> decodeFailure(GatewayDecodeStage stage, std::string text) {
    return std::unexpected(GatewayDecodeError{stage, Error{ErrorKind::parse, std::move(text)}});
}

// The checks a zlib reader makes on the two header bytes before inflating anything.
std::optional<std::string> zlibHeaderProblem(std::string_view bytes) {
    if (bytes.size() < 2) return "unexpected EOF";
    unsigned cmf = static_cast<unsigned char>(bytes[0]);
    unsigned flg = static_cast<unsigned char>(bytes[1]);
    if ((cmf & 0x0F) != 8 || (cmf >> 4) > 7 || ((cmf << 8) | flg) % 31 != 0)
        return "zlib: invalid header";
    if ((flg & 0x20) != 0) return "zlib: invalid dictionary";
    return std::nullopt;
}

// The raw text of any JSON value, consuming it. Objects and arrays give their whole text;
// scalars their token, without the white space that follows it.
std::expected<std::string_view, simdjson::error_code> rawValueText(
    simdjson::ondemand::value& value) {
    simdjson::ondemand::json_type type;
    if (auto code = value.type().get(type)) return std::unexpected(code);
    std::string_view raw;
    simdjson::error_code code = simdjson::SUCCESS;
    if (type == simdjson::ondemand::json_type::object) {
        simdjson::ondemand::object inner;
        code = value.get_object().get(inner);
        if (!code) code = inner.raw_json().get(raw);
    } else if (type == simdjson::ondemand::json_type::array) {
        simdjson::ondemand::array inner;
        code = value.get_array().get(inner);
        if (!code) code = inner.raw_json().get(raw);
    } else {
        raw = value.raw_json_token();
        // A string token must be closed and a literal well formed: read it to make sure.
        if (type == simdjson::ondemand::json_type::string) {
            std::string_view ignored;
            code = value.get_string().get(ignored);
        } else if (type == simdjson::ondemand::json_type::number) {
            double ignored = 0;
            code = value.get_double().get(ignored);
            if (code == simdjson::NUMBER_OUT_OF_RANGE || code == simdjson::INCORRECT_TYPE)
                code = simdjson::SUCCESS;
        } else if (type == simdjson::ondemand::json_type::boolean) {
            bool ignored = false;
            code = value.get_bool().get(ignored);
        } else {
            bool null = false;
            code = value.is_null().get(null);
            if (!code && !null) code = simdjson::N_ATOM_ERROR;
        }
    }
    if (code) return std::unexpected(code);
    return base::withoutTrailingJsonSpace(raw);
}

// The length of the first JSON value's text when it is an object or array: the reader would
// reject what follows it, and only the first value counts.
size_t firstCompositeValueEnd(std::string_view json) {
    size_t i = json.find_first_not_of(" \t\r\n");
    if (i == std::string_view::npos || (json[i] != '{' && json[i] != '[')) return json.size();
    int depth = 0;
    bool inString = false;
    for (; i < json.size(); ++i) {
        char c = json[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if ((c == '}' || c == ']') && --depth == 0) {
            return i + 1;
        }
    }
    return json.size();
}

}  // namespace

std::expected<std::string, GatewayDecodeError> inflateZlibMessage(std::string_view bytes,
                                                                  size_t maxBytes) {
    if (auto problem = zlibHeaderProblem(bytes))
        return decodeFailure(GatewayDecodeStage::header, *problem);

    z_stream stream{};
    if (inflateInit(&stream) != Z_OK)
        return decodeFailure(GatewayDecodeStage::header, "zlib: out of memory");
    websocket::Inflated inflated = websocket::inflateBounded(stream, bytes, {}, maxBytes);
    inflateEnd(&stream);
    switch (inflated.end) {
        case websocket::InflateEnd::streamEnd:
            return std::move(inflated.bytes);
        case websocket::InflateEnd::tooLong:
            return decodeFailure(
                GatewayDecodeStage::tooBig,
                fmt::format("zlib: message inflates to more than {} bytes", maxBytes));
        case websocket::InflateEnd::inputUsed:
            return decodeFailure(GatewayDecodeStage::payload, "unexpected EOF");
        case websocket::InflateEnd::corrupt:
            break;
    }
    return decodeFailure(GatewayDecodeStage::payload,
                         "zlib: " + (inflated.zlibMessage.empty() ? std::string("invalid stream")
                                                                  : inflated.zlibMessage));
}

namespace {

// The first JSON value of `json` as a gateway payload. With `predecoded`, a dispatch whose "t"
// names a known kind and comes before its "d" gets its record decoded from "d" in the same pass;
// that pass gives up (false) on any fault at all, and the caller reads the message again the
// ordinary way, which reports the fault as it always has. Without it, every fault is an error.
Result<bool> readPayload(std::string& json, size_t valueEnd, model::GatewayMessage& message,
                         model::EventRecord* predecoded) {
    thread_local simdjson::ondemand::parser parser;
    auto fail_with = [](simdjson::error_code code) {
        return fail(ErrorKind::parse, simdjson::error_message(code));
    };
    // In the one pass any fault only means "read it again".
    auto fault = [&](simdjson::error_code code) -> Result<bool> {
        if (predecoded != nullptr) return false;
        return fail_with(code);
    };
    const model::EventKind* decodedKind = nullptr;  // the kind "d" was decoded as
    bool sawData = false;

    simdjson::ondemand::document document;
    if (auto code = parser.iterate(json.data(), valueEnd, json.capacity()).get(document))
        return fault(code);
    simdjson::ondemand::object object;
    if (auto code = document.get_object().get(object)) return fault(code);
    for (auto field : object) {
        std::string_view key;
        if (auto code = field.unescaped_key().get(key)) return fault(code);
        simdjson::ondemand::value value;
        if (auto code = field.value().get(value)) return fault(code);
        if (key == "op") {
            if (auto code = value.get_int64().get(message.op)) return fault(code);
        } else if (key == "s") {
            bool null = false;
            if (auto code = value.is_null().get(null)) return fault(code);
            if (!null) {
                if (auto code = value.get_int64().get(message.s)) return fault(code);
                message.hasSequence = true;
            } else {
                message.s = 0;
                message.hasSequence = false;
            }
        } else if (key == "t") {
            bool null = false;
            if (auto code = value.is_null().get(null)) return fault(code);
            std::string_view name;
            if (!null) {
                if (auto code = value.get_string().get(name)) return fault(code);
            }
            message.t = std::string(name);
        } else if (key == "d") {
            if (sawData && predecoded != nullptr) return false;
            sawData = true;
            const model::EventKind* kind =
                predecoded != nullptr ? model::findEventKind(message.t) : nullptr;
            if (kind != nullptr) {
                const char* begin = value.raw_json_token().data();
                const size_t index = model::indexOfEventName(kind->name);
                if (!model::decodeRecordValue(index, value, *predecoded)) return false;
                // The reader now stands on what follows the value: "d" is the text up to there.
                // On malformed text a decoder may have read past the point where the ordinary
                // reading's skip of "d" ends (or the place may be anywhere at all), and the two
                // readings would then part ways: only a "d" that ends where the bracket count
                // ends it, inside the payload, is taken.
                const char* end = nullptr;
                if (document.current_location().get(end) != simdjson::SUCCESS) return false;
                const char* payloadEnd = json.data() + valueEnd;
                if (end < begin || end > payloadEnd) return false;
                auto text = base::withoutTrailingJsonSpace(
                    std::string_view(begin, static_cast<size_t>(end - begin)));
                const bool composite = *begin == '{' || *begin == '[';
                if (composite &&
                    firstCompositeValueEnd(std::string_view(
                        begin, static_cast<size_t>(payloadEnd - begin))) != text.size())
                    return false;
                message.dOffset = static_cast<size_t>(begin - json.data());
                message.dSize = text.size();
                decodedKind = kind;
            } else {
                auto raw = rawValueText(value);
                if (!raw) return fault(raw.error());
                message.dOffset = static_cast<size_t>(raw->data() - json.data());
                message.dSize = raw->size();
            }
        }
    }
    // A "t" that changed after "d" names another kind than the one decoded.
    if (decodedKind != nullptr && model::findEventKind(message.t) != decodedKind) return false;
    return decodedKind != nullptr;
}

}  // namespace

Result<model::GatewayMessage> decodeGatewayJson(std::string json) {
    return decodeGatewayJson(std::move(json), nullptr);
}

Result<model::GatewayMessage> decodeGatewayJson(std::string json,
                                                std::shared_ptr<model::EventRecord>* record) {
    // The text is read in place and kept whole as "raw" afterwards; "d" is a place in it.
    const size_t valueEnd = firstCompositeValueEnd(json);
    // simdjson reads up to SIMDJSON_PADDING bytes past the text; a received message has the room.
    if (json.capacity() < valueEnd + simdjson::SIMDJSON_PADDING)
        json.reserve(valueEnd + simdjson::SIMDJSON_PADDING);
    if (record != nullptr) {
        auto decoded = std::make_shared<model::EventRecord>();
        model::GatewayMessage message;
        auto onePass = readPayload(json, valueEnd, message, decoded.get());
        if (onePass && *onePass) {
            *record = std::move(decoded);
            message.raw = std::move(json);
            return message;
        }
    }
    model::GatewayMessage message;
    PINGBOT_TRY(readPayload(json, valueEnd, message, nullptr));
    message.raw = std::move(json);
    return message;
}

std::expected<model::GatewayMessage, GatewayDecodeError> decodeGatewayMessage(
    websocket::WebSocketMessage received, size_t maxBytes,
    std::shared_ptr<model::EventRecord>* record) {
    std::string json;
    if (received.kind == websocket::MessageKind::binary) {
        auto inflated = inflateZlibMessage(received.bytes, maxBytes);
        if (!inflated) return std::unexpected(std::move(inflated).error());
        json = std::move(*inflated);
    } else {
        json = std::move(received.bytes);
    }
    auto decoded = decodeGatewayJson(std::move(json), record);
    if (!decoded)
        return std::unexpected(
            GatewayDecodeError{GatewayDecodeStage::payload, std::move(decoded).error()});
    return std::move(*decoded);
}

Result<std::chrono::milliseconds> decodeHelloInterval(std::string_view data) {
    simdjson::padded_string padded(data);
    simdjson::ondemand::parser parser;
    simdjson::ondemand::document document;
    auto unmarshalError = [](simdjson::error_code code) {
        return fail(ErrorKind::parse,
                    std::string("error unmarshalling helloOp, ") + simdjson::error_message(code));
    };
    if (auto code = parser.iterate(padded).get(document)) return unmarshalError(code);
    simdjson::ondemand::object object;
    if (auto code = document.get_object().get(object)) return unmarshalError(code);
    int64_t interval = 0;
    bool found = false;
    for (auto field : object) {
        std::string_view key;
        if (auto code = field.unescaped_key().get(key)) return unmarshalError(code);
        if (key != "heartbeat_interval") continue;
        simdjson::ondemand::value value;
        if (auto code = field.value().get(value)) return unmarshalError(code);
        bool null = false;
        if (auto code = value.is_null().get(null)) return unmarshalError(code);
        if (null) continue;
        if (auto code = value.get_int64().get(interval)) return unmarshalError(code);
        found = true;
    }
    if (!found || interval <= 0 || interval > maxHeartbeatInterval.count()) {
        return fail(ErrorKind::protocol,
                    fmt::format("Hello carried no usable heartbeat_interval ({}ms)", interval));
    }
    return std::chrono::milliseconds(interval);
}

std::string describeGatewayMessage(const model::GatewayMessage& m) {
    return fmt::format("GatewayMessage{{Op:{}, Seq:{}, Type:\"{}\", Data:{}}}", m.op, m.s, m.t,
                       m.d());
}

}  // namespace pingbot::chat::gateway
