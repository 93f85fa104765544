#include "callbacks/ping_pong.hpp"

namespace pingbot::callbacks {

void messageCreate(chat::ChatSession& session, const chat::model::IncomingMessage& message) {
    answerPingPong(session, message);
}

}  // namespace pingbot::callbacks
