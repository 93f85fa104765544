#pragma once
// The ping-pong responder: "ping" is answered with "Pong!", "pong" with "Ping!", in the channel
// the message came from; the bot's own messages are ignored. A message that mentions the bot
// first ("<@ID> ping") is answered alike: Discord delivers the text of such a message even to an
// application without the privileged Message Content intent.

#include <optional>
#include <string_view>

#include "chat/model/records.hpp"
#include "chat/session.hpp"

namespace pingbot::callbacks {

// The reply a text calls for: "Pong!" for exactly "ping", "Ping!" for exactly "pong", and the same
// for one mention of the bot (`<@ID>` or `<@!ID>` with `ownUserId`), white space, then the word.
// None for any other text, and for a mention while the bot's id is not known yet.
[[nodiscard]] std::optional<std::string_view> pingPongReply(std::string_view content,
                                                            std::string_view ownUserId);

// The responder's rule over any session that can tell its own user and queue a message, so tests
// can record the sending side. Replies go through the channel's queue: however many channels
// stall, they hold a bounded number of sending threads, and the session writes a line for a
// reply that fails.
template <class Session>
void answerPingPong(Session& session, const chat::model::IncomingMessage& message) {
    // A message that failed to decode has no author: it is answered like any other author's,
    // since it cannot be told to be ours. Before the first READY there is no own user, and no
    // author can match it. Neither case reads a missing record.
    auto own = session.ownUser();
    if (message.author.has_value() && own.has_value() && own->id == message.author->id) return;
    if (auto reply = pingPongReply(message.content, own.has_value() ? own->id : "")) {
        (void)session.queueChannelMessage(message.channelId, *reply);
    }
}

// The cheap test in front of the responder, run on the gateway's reader thread: the content is a
// text the responder answers and the author is not the bot, so chatter never takes a thread (its
// first byte alone turns most of it away). The responder keeps its own checks as well.
template <class Session>
bool mayAnswerPingPong(Session& session, const chat::model::IncomingMessage& message) {
    if (message.content.empty() || (message.content[0] != 'p' && message.content[0] != '<'))
        return false;
    auto own = session.ownUser();
    if (!pingPongReply(message.content, own.has_value() ? own->id : "")) return false;
    if (!message.author.has_value()) return true;  // as the responder: cannot be told to be ours
    return !own.has_value() || own->id != message.author->id;
}

// The handler the bot registers for MESSAGE_CREATE, and its predicate.
void messageCreate(chat::ChatSession& session, const chat::model::IncomingMessage& message);
bool messageCreateWanted(chat::ChatSession& session, const chat::model::IncomingMessage& message);

}  // namespace pingbot::callbacks
