#include "callbacks/ping_pong.hpp"

namespace pingbot::callbacks {

void messageCreate(chat::ChatSession& session, const chat::model::IncomingMessage& message) {
    answerPingPong(session, message);
}

bool messageCreateWanted(chat::ChatSession& session, const chat::model::IncomingMessage& message) {
    return mayAnswerPingPong(session, message);
}

}  // namespace pingbot::callbacks
