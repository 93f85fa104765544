#pragma once
// Decoding of dispatch payloads ("d") and of REST answers into records, in one forward pass of
// simdjson On-Demand over the text: no document tree, no second parse.
//
// Rules shared by every record: unknown keys are ignored; JSON null reads as absent (the field
// keeps its default); a modelled key holding a value of another type fails the decode; a
// "components" entry whose "type" is not 1 to 8 fails with "unknown component type: N". The error
// text is otherwise the JSON reader's own. The top-level value must be an object (or null, which
// reads as an empty record).

#include <algorithm>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "chat/model/records.hpp"

namespace pingbot::chat::model {

// JSON text to decode in place. The reader looks a few bytes past the end of the text, so it
// reads the text where it lies only when that many bytes are allocated behind it (a std::string
// with spare capacity); otherwise the text is copied once into a padded per-thread buffer.
struct JsonText {
    std::string_view text;
    size_t capacity = 0;  // bytes allocated from text.data() on

    JsonText(std::string_view bytes) : text(bytes), capacity(bytes.size()) {}
    JsonText(std::string_view bytes, size_t allocated)
        : text(bytes), capacity(std::max(allocated, bytes.size())) {}
    JsonText(const std::string& bytes) : text(bytes), capacity(bytes.capacity()) {}
    JsonText(const char* bytes) : JsonText(std::string_view(bytes)) {}
};

// Discord's message object, whole or not at all.
[[nodiscard]] Result<IncomingMessage> decodeIncomingMessage(std::string_view json);

// Dispatch payloads decoded into a fresh record. On failure the record holds what was decoded
// before the fault (a message record is left empty: it decodes whole or not at all).
[[nodiscard]] Result<> decodeRecord(JsonText json, ReadyRecord& record);
[[nodiscard]] Result<> decodeRecord(JsonText json, ResumedRecord& record);
[[nodiscard]] Result<> decodeRecord(JsonText json, IncomingMessage& record);
[[nodiscard]] Result<> decodeRecord(JsonText json, MessageUpdate& record);
[[nodiscard]] Result<> decodeRecord(JsonText json, MessageDelete& record);
[[nodiscard]] Result<> decodeRecord(JsonText json, MessageDeleteBulk& record);
[[nodiscard]] Result<> decodeRecord(JsonText json, UserUpdate& record);
[[nodiscard]] Result<> decodeRecord(JsonText json, InteractionCreate& record);

}  // namespace pingbot::chat::model
