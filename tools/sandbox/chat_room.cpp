#include "chat_room.hpp"

namespace pingbot::sandbox {

ChatMessageRecord ChatRoom::post(std::string channelId, ChatUserRecord author, std::string content,
                                 MessageExtras extras) {
    ChatMessageRecord message =
        store_.add(std::move(channelId), std::move(author), std::move(content), std::move(extras));
    transcript_.message(store_.channelName(message.channelId), message.author.username,
                        message.content);
    if (deliver_) deliver_(message);
    return message;
}

}  // namespace pingbot::sandbox
