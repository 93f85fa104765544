#include "chat/event_decode.hpp"

namespace pingbot::chat {

Result<IncomingMessage> decodeIncomingMessage(std::string_view) {
    return fail(ErrorKind::parse, "message decoding is not available yet");
}

}  // namespace pingbot::chat
