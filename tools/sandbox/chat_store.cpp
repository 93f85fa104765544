/*
 * Keeps the guild's users and messages in memory behind one mutex and renders them as Discord's
 * JSON. `add` gives a message its id, times and resolved mentions before storing it, and callers
 * get copies, so the JSON functions need no lock. Mentions resolve against the bot and the people
 * `userNamed` has already made; an id unknown at that moment is dropped and not looked up again
 * later.
 */
#include "chat_store.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "json_text.hpp"

namespace pingbot::sandbox {

namespace {

constexpr size_t messageLimit = 100'000;  // older messages are forgotten
constexpr uint64_t firstUserId = 1'000'000'000'000'100'000;

// The ids of "<@ID>" and "<@!ID>" in the text, in order.
std::vector<std::string_view> mentionedIds(std::string_view text) {
    // The views point into `text`, so they are valid only while it lives unchanged. From "<@!42>
    // <@x> <@7" the result is just 42: the second has no digits and the third no closing bracket.
    std::vector<std::string_view> ids;
    for (size_t at = text.find("<@"); at != std::string_view::npos; at = text.find("<@", at + 2)) {
        size_t start = at + 2;
        if (start < text.size() && text[start] == '!') ++start;
        size_t end = start;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
        if (end > start && end < text.size() && text[end] == '>')
            ids.push_back(text.substr(start, end - start));
    }
    return ids;
}

}  // namespace

ChatStore::ChatStore(GuildSetup setup, const SandboxClock& clock)
    : setup_(std::move(setup)), clock_(clock) {}

ChatUserRecord ChatStore::userNamed(std::string_view name) {
    std::lock_guard guard(lock_);
    if (auto found = users_.find(name); found != users_.end()) return found->second;
    // Users are never removed, so the map's size gives each new one a fresh id: the first gets
    // 1000000000000100000, the next 1000000000000100001. The lookup and the insert share the lock,
    // so two callers with one new name get the same user.
    ChatUserRecord user{std::to_string(firstUserId + users_.size()), std::string(name), false};
    users_.emplace(user.username, user);
    return user;
}

std::string ChatStore::channelName(std::string_view channelId) const {
    // No lock is needed, as the setup does not change after construction.
    return channelId == setup_.defaultChannelId ? setup_.defaultChannelName
                                                : std::string(channelId);
}

ChatMessageRecord ChatStore::add(std::string channelId, ChatUserRecord author, std::string content,
                                 MessageExtras extras, MessageKind kind) {
    ChatMessageRecord message;
    message.id = ids_.next();
    message.channelId = std::move(channelId);
    message.guildId = setup_.guildId;
    message.author = std::move(author);
    message.content = std::move(content);
    message.extras = std::move(extras);
    message.kind = std::move(kind);
    message.created = WallClock::now();
    message.tMs = clock_.millisecondsNow();
    // From here on the users are read and the message list is changed. userNamed takes the same
    // mutex, so it must not be called below this line.
    std::lock_guard guard(lock_);
    for (std::string_view id : mentionedIds(message.content)) {
        auto known = [&](const ChatUserRecord& user) { return user.id == id; };
        // A repeated mention is listed once: "<@5> <@5>" adds user 5 the first time and stops here
        // the second.
        if (std::ranges::any_of(message.mentions, known)) continue;
        // The bot lives in the setup and not in `users_`, so it has to be compared separately.
        if (known(setup_.bot)) {
            message.mentions.push_back(setup_.bot);
            continue;
        }
        // The map is keyed by name, so finding an id takes a walk through the users.
        for (const auto& [name, user] : users_) {
            if (known(user)) message.mentions.push_back(user);
        }
    }
    messages_.push_back(message);
    // Each call adds one message and drops at most one, which is enough to hold the list at the
    // limit.
    if (messages_.size() > messageLimit) messages_.pop_front();
    return message;
}

std::vector<ChatMessageRecord> ChatStore::messages(
    const std::optional<std::string>& channelId) const {
    std::lock_guard guard(lock_);
    std::vector<ChatMessageRecord> found;
    for (const auto& message : messages_) {
        // Without a channel each message matches; a channel nobody has posted in gives an empty
        // list.
        if (!channelId || message.channelId == *channelId) found.push_back(message);
    }
    return found;
}

bool mentions(const ChatMessageRecord& message, std::string_view userId) {
    return std::ranges::any_of(message.mentions,
                               [&](const ChatUserRecord& user) { return user.id == userId; });
}

bool isChannelId(std::string_view text) {
    // Twenty digits are as many as the largest unsigned 64-bit number has.
    if (text.empty() || text.size() > 20) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

std::string userObjectJson(const ChatUserRecord& user) {
    // The bot gets a null "global_name" and a "bot" key; for a person the username serves as the
    // global name and the key is left out.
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
        // The stored text goes into the object as it is, without escaping, so an extra has to be
        // valid JSON already.
        return withContent && found != message.extras.end() ? found->second : "[]";
    };
    // Each optional part starts with its own comma, so it can follow "attachments" directly, and
    // an empty one leaves no stray comma.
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
    std::string mentioned = "[";
    // Mentions are listed even when the content is withheld, as they do not depend on
    // `withContent`.
    for (const ChatUserRecord& user : message.mentions) {
        if (mentioned.size() > 1) mentioned += ',';
        mentioned += userObjectJson(user);
    }
    mentioned += ']';
    // The metadata is also added when the content is withheld; it is raw JSON and goes in
    // unquoted.
    if (!message.kind.interactionMetadata.empty())
        optionalParts += R"(,"interaction_metadata":)" + message.kind.interactionMetadata;
    return fmt::format(
        R"({{"type":{},"tts":false,"timestamp":"{}","pinned":false,"mentions":{},"mention_roles":[],)"
        R"("mention_everyone":false,"id":{},"flags":0,"embeds":{},"edited_timestamp":null,)"
        R"("content":{},"components":{},"channel_id":{},"author":{},"attachments":{}{}{}}})",
        message.kind.type, timestamp, mentioned, jsonString(message.id), list("embeds"),
        jsonString(withContent ? message.content : ""), list("components"),
        jsonString(message.channelId), userObjectJson(message.author), list("attachments"),
        optionalParts, guildPart);
}

}  // namespace pingbot::sandbox
