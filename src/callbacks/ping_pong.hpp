#pragma once
// The ping-pong responder: "ping" is answered with "Pong!", "pong" with "Ping!", in the channel
// the message came from; the bot's own messages are ignored.

#include <string_view>

#include "chat/records.hpp"
#include "chat/session.hpp"

namespace pingbot::callbacks {

// The responder's rule over any session that can tell its own user and send a message, so tests
// can record the sending side. The session's own results are discarded.
template <class Session>
void answerPingPong(Session& session, const chat::IncomingMessage& message) {
    // A message that failed to decode has no author: it is answered like any other author's,
    // since it cannot be told to be ours. Before the first READY there is no own user, and no
    // author can match it. Neither case reads a missing record.
    if (message.author.has_value()) {
        auto own = session.ownUser();
        if (own.has_value() && own->id == message.author->id) return;
    }
    if (message.content == std::string_view("ping")) {
        (void)session.sendChannelMessage(message.channelId, "Pong!");
    }
    if (message.content == std::string_view("pong")) {
        (void)session.sendChannelMessage(message.channelId, "Ping!");
    }
}

// The handler the bot registers for MESSAGE_CREATE.
void messageCreate(chat::ChatSession& session, const chat::IncomingMessage& message);

}  // namespace pingbot::callbacks
