#pragma once
// The ping-pong responder: "ping" is answered with "Pong!", "pong" with "Ping!", in the channel
// the message came from; the bot's own messages are ignored.

#include <string_view>

#include "chat/model/records.hpp"
#include "chat/session.hpp"

namespace pingbot::callbacks {

// The responder's rule over any session that can tell its own user and queue a message, so tests
// can record the sending side. Replies go through the channel's queue: a stalled channel then
// holds no handler thread, and the session writes a line for a reply that fails.
template <class Session>
void answerPingPong(Session& session, const chat::model::IncomingMessage& message) {
    // A message that failed to decode has no author: it is answered like any other author's,
    // since it cannot be told to be ours. Before the first READY there is no own user, and no
    // author can match it. Neither case reads a missing record.
    if (message.author.has_value()) {
        auto own = session.ownUser();
        if (own.has_value() && own->id == message.author->id) return;
    }
    if (message.content == std::string_view("ping")) {
        (void)session.queueChannelMessage(message.channelId, "Pong!");
    }
    if (message.content == std::string_view("pong")) {
        (void)session.queueChannelMessage(message.channelId, "Ping!");
    }
}

// The cheap test in front of the responder, run on the gateway's reader thread: the content is
// exactly "ping" or "pong" and the author is not the bot, so chatter never takes a thread. The
// responder keeps its own checks as well.
template <class Session>
bool mayAnswerPingPong(Session& session, const chat::model::IncomingMessage& message) {
    if (message.content != std::string_view("ping") && message.content != std::string_view("pong"))
        return false;
    if (!message.author.has_value()) return true;  // as the responder: cannot be told to be ours
    auto own = session.ownUser();
    return !own.has_value() || own->id != message.author->id;
}

// The handler the bot registers for MESSAGE_CREATE, and its predicate.
void messageCreate(chat::ChatSession& session, const chat::model::IncomingMessage& message);
bool messageCreateWanted(chat::ChatSession& session, const chat::model::IncomingMessage& message);

}  // namespace pingbot::callbacks
