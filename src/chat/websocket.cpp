#include "chat/websocket.hpp"

// FIRST CUT: the client comes with the gateway connection.

namespace pingbot::chat {

Result<std::unique_ptr<WebSocketConnection>> dialWebSocket(std::string_view, const DialOptions&) {
    return fail(ErrorKind::plain, "the gateway connection is not available yet");
}

}  // namespace pingbot::chat
