/*
 * Passes a message through the store, the transcript and the delivery, in that order. The later
 * steps read the record the store returned, because the arguments were moved into it.
 */
#include "chat_room.hpp"

namespace pingbot::sandbox {

ChatMessageRecord ChatRoom::post(std::string channelId, ChatUserRecord author, std::string content,
                                 MessageExtras extras, MessageKind kind) {
    ChatMessageRecord message = store_.add(std::move(channelId), std::move(author),
                                           std::move(content), std::move(extras), std::move(kind));
    transcript_.message(store_.channelName(message.channelId), message.author.username,
                        message.content);
    // Calling an empty std::function throws, so a room without a delivery skips this step.
    if (deliver_) deliver_(message);
    return message;
}

}  // namespace pingbot::sandbox
