#pragma once
// Records of Discord's objects that the client decodes. The bot itself reads only a message's
// author id, content and channel id, and its own user's id.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pingbot::chat {

// A Discord user object.
struct ChatUser {
    std::string id;
    std::string username;
    std::string discriminator;
    std::optional<std::string> globalName;
    std::optional<std::string> avatar;
    bool bot = false;
};

// The message object of a MESSAGE_CREATE dispatch (and of a created message).
struct IncomingMessage {
    std::string id;
    std::string channelId;
    std::optional<std::string> guildId;
    std::optional<ChatUser> author;  // absent after a failed decode
    std::string content;
};

}  // namespace pingbot::chat
