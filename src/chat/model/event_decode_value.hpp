#pragma once
// Decoding a dispatch's record from the "d" value of a gateway payload while the payload itself is
// being read, so a message is read in one pass. For the gateway's decoder, which reads with the
// same JSON reader; everyone else decodes from text (event_decode.hpp).

#include <simdjson.h>

#include <cstddef>

#include "chat/model/event_kinds.hpp"

namespace pingbot::chat::model {

// Replaces `record` with the empty record at `index` (a dispatch kind's) and decodes the
// value into it, consuming the value whole. False on any fault, the value then being left partly
// read: the caller reads the message again the ordinary way, which reports the fault as usual.
[[nodiscard]] bool decodeRecordValue(size_t index, simdjson::ondemand::value& value,
                                     EventRecord& record);

}  // namespace pingbot::chat::model
