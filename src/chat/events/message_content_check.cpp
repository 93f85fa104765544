/*
 * Judges one message by its fields alone, with early returns for the cases where emptiness proves
 * nothing, then a test of the content fields.
 */
#include "chat/events/message_content_check.hpp"

namespace pingbot::chat::events {

namespace {
constexpr int64_t defaultMessageType = 0;
constexpr int64_t replyMessageType = 19;
}  // namespace

bool looksStrippedOfContent(const model::IncomingMessage& message, std::string_view ownUserId) {
    // An empty own id gives false, since our own message could not be told apart.
    if (!message.guildId || !message.author || ownUserId.empty()) return false;
    if (message.author->id == ownUserId) return false;  // our own messages keep their text
    if (message.type != defaultMessageType && message.type != replyMessageType) return false;
    return message.content.empty() && message.embeds.empty() && message.attachments.empty() &&
           message.components.empty() && message.stickerItems.empty() && !message.poll &&
           message.messageSnapshots.empty();
}

}  // namespace pingbot::chat::events
