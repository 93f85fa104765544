#include "chat_store.hpp"

#include <fmt/format.h>

#include "json_text.hpp"

namespace pingbot::sandbox {

namespace {

constexpr size_t messageLimit = 100'000;  // older messages are forgotten
constexpr uint64_t firstUserId = 1'000'000'000'000'100'000;

}  // namespace

ChatStore::ChatStore(GuildSetup setup, const SandboxClock& clock)
    : setup_(std::move(setup)), clock_(clock) {}

ChatUserRecord ChatStore::userNamed(std::string_view name) {
    std::lock_guard guard(lock_);
    if (auto found = users_.find(name); found != users_.end()) return found->second;
    ChatUserRecord user{std::to_string(firstUserId + users_.size()), std::string(name), false};
    users_.emplace(user.username, user);
    return user;
}

std::string ChatStore::channelName(std::string_view channelId) const {
    return channelId == setup_.defaultChannelId ? setup_.defaultChannelName
                                                : std::string(channelId);
}

ChatMessageRecord ChatStore::add(std::string channelId, ChatUserRecord author, std::string content,
                                 MessageExtras extras) {
    ChatMessageRecord message;
    message.id = ids_.next();
    message.channelId = std::move(channelId);
    message.guildId = setup_.guildId;
    message.author = std::move(author);
    message.content = std::move(content);
    message.extras = std::move(extras);
    message.created = WallClock::now();
    message.tMs = clock_.millisecondsNow();
    std::lock_guard guard(lock_);
    messages_.push_back(message);
    if (messages_.size() > messageLimit) messages_.pop_front();
    return message;
}

std::vector<ChatMessageRecord> ChatStore::messages(
    const std::optional<std::string>& channelId) const {
    std::lock_guard guard(lock_);
    std::vector<ChatMessageRecord> found;
    for (const auto& message : messages_) {
        if (!channelId || message.channelId == *channelId) found.push_back(message);
    }
    return found;
}

bool isChannelId(std::string_view text) {
    if (text.empty() || text.size() > 20) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

std::string userObjectJson(const ChatUserRecord& user) {
    return fmt::format(
        R"({{"id":{},"username":{},"global_name":{},"discriminator":"0","avatar":null,)"
        R"("public_flags":0{}}})",
        jsonString(user.id), jsonString(user.username),
        user.bot ? "null" : jsonString(user.username), user.bot ? R"(,"bot":true)" : "");
}

std::string messageObjectJson(const ChatMessageRecord& message, bool forDispatch,
                              bool withContent) {
    // The lists are always there (empty when stripped); the others only when the message has
    // them.
    auto list = [&](std::string_view name) -> std::string {
        auto found = message.extras.find(name);
        return withContent && found != message.extras.end() ? found->second : "[]";
    };
    std::string optionalParts;
    if (withContent) {
        for (std::string_view name : {"sticker_items", "poll", "message_snapshots"}) {
            if (auto found = message.extras.find(name); found != message.extras.end())
                optionalParts += fmt::format(R"(,"{}":{})", name, found->second);
        }
    }
    std::string timestamp = discordTimestamp(message.created);
    std::string guildPart;
    if (forDispatch) {
        guildPart = fmt::format(
            R"(,"guild_id":{},"member":{{"roles":[],"premium_since":null,"pending":false,)"
            R"("nick":null,"mute":false,"joined_at":"{}","flags":0,"deaf":false,)"
            R"("communication_disabled_until":null,"avatar":null}})",
            jsonString(message.guildId), timestamp);
    }
    return fmt::format(
        R"({{"type":0,"tts":false,"timestamp":"{}","pinned":false,"mentions":[],"mention_roles":[],)"
        R"("mention_everyone":false,"id":{},"flags":0,"embeds":{},"edited_timestamp":null,)"
        R"("content":{},"components":{},"channel_id":{},"author":{},"attachments":{}{}{}}})",
        timestamp, jsonString(message.id), list("embeds"),
        jsonString(withContent ? message.content : ""), list("components"),
        jsonString(message.channelId), userObjectJson(message.author), list("attachments"),
        optionalParts, guildPart);
}

}  // namespace pingbot::sandbox
