// Every dispatch decoder on arbitrary JSON: the first byte chooses the event kind (READY,
// RESUMED, MESSAGE_CREATE with its components, ...) or the whole-message decoder, and whether
// the text lies in a buffer with room for the reader's padding behind it (read in place) or
// without (copied first). Decoding the same text twice gives the same outcome.

#include <cstddef>
#include <cstdint>
#include <string>

#include "chat/model/event_decode.hpp"
#include "chat/model/event_kinds.hpp"
#include "fuzz/fuzz_input.hpp"

namespace {

using pingbot::fuzz::broken;
using namespace pingbot::chat::model;

// The JSON reader's padding, and then some.
constexpr size_t room = 128;

std::string jsonText(std::string_view bytes, bool padded) {
    std::string text;
    if (padded) text.reserve(bytes.size() + room);
    text.assign(bytes);
    if (!padded) text.shrink_to_fit();
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    pingbot::fuzz::FuzzInput input(data, size);
    const uint8_t choice = input.byte();
    const bool padded = (choice & 0x80) != 0;
    const size_t kind = (choice & 0x7f) % (knownEventKinds.size() + 1);
    const std::string text = jsonText(input.rest(), padded);
    if (kind == knownEventKinds.size()) {
        const auto first = decodeIncomingMessage(text);
        const auto second = decodeIncomingMessage(text);
        if (first.has_value() != second.has_value()) broken("two decodes disagree");
        if (first && (first->content != second->content || first->channelId != second->channelId))
            broken("two decodes give different messages");
        return 0;
    }
    EventRecord first;
    EventRecord second;
    const auto firstResult = knownEventKinds[kind].decode(text, first);
    const auto secondResult = knownEventKinds[kind].decode(text, second);
    if (firstResult.has_value() != secondResult.has_value()) broken("two decodes disagree");
    if (!firstResult && firstResult.error().text != secondResult.error().text)
        broken("two decodes fail differently");
    if (first.index() != second.index() || first.index() != kind)
        broken("a record of the wrong kind");
    return 0;
}
