#pragma once
// The sandbox's one guild: its users (the bot and the people who type), its channels (any
// numeric id is a channel; one has a name), and the messages posted in them, in order.

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "snowflakes.hpp"
#include "time_texts.hpp"

namespace pingbot::sandbox {

struct ChatUserRecord {
    std::string id;
    std::string username;
    bool bot = false;
};

// Message parts other than the text, as raw JSON ("embeds", "attachments", "components",
// "sticker_items", "poll", "message_snapshots"): what a session without the Message Content
// intent does not get to see of other people's messages.
using MessageExtras = std::map<std::string, std::string, std::less<>>;

// What kind of message it is: 0 a plain one, 20 the answer to a slash command (which carries
// the interaction's metadata as raw JSON).
struct MessageKind {
    int64_t type = 0;
    std::string interactionMetadata;  // empty: none
};

struct ChatMessageRecord {
    std::string id;
    std::string channelId;
    std::string guildId;
    ChatUserRecord author;
    std::string content;
    MessageExtras extras;
    MessageKind kind;
    // The users its text mentions ("<@ID>" or "<@!ID>") that the guild knows, in order, once each.
    std::vector<ChatUserRecord> mentions;
    WallClock::time_point created;
    double tMs = 0;  // since the sandbox started
};

struct GuildSetup {
    std::string guildId = "1000000000000000001";
    std::string defaultChannelId = "1000000000000000002";
    std::string defaultChannelName = "general";
    ChatUserRecord bot{"1000000000000000010", "pingbot", true};
};

class ChatStore {
  public:
    ChatStore(GuildSetup setup, const SandboxClock& clock);

    [[nodiscard]] const ChatUserRecord& botUser() const { return setup_.bot; }
    [[nodiscard]] const std::string& guildId() const { return setup_.guildId; }
    [[nodiscard]] const std::string& defaultChannelId() const { return setup_.defaultChannelId; }
    // The same name always gives the same user.
    [[nodiscard]] ChatUserRecord userNamed(std::string_view name);
    // The default channel's name, or the id for any other channel.
    [[nodiscard]] std::string channelName(std::string_view channelId) const;

    ChatMessageRecord add(std::string channelId, ChatUserRecord author, std::string content,
                          MessageExtras extras = {}, MessageKind kind = {});
    // The messages of one channel, or of all, oldest first.
    [[nodiscard]] std::vector<ChatMessageRecord> messages(
        const std::optional<std::string>& channelId) const;

  private:
    GuildSetup setup_;
    const SandboxClock& clock_;
    SnowflakeMaker ids_;
    mutable std::mutex lock_;
    std::map<std::string, ChatUserRecord, std::less<>> users_;  // by name
    std::deque<ChatMessageRecord> messages_;
};

// Whether the message's text mentions the user.
[[nodiscard]] bool mentions(const ChatMessageRecord& message, std::string_view userId);

// A channel id as Discord gives them: decimal digits only.
[[nodiscard]] bool isChannelId(std::string_view text);

// The names MessageExtras may hold.
inline constexpr std::string_view messageExtraNames[] = {
    "embeds", "attachments", "components", "sticker_items", "poll", "message_snapshots"};

// Discord's message object. For a dispatch it also carries "guild_id" and the author's "member".
// Without `withContent` the text and the extras are left empty, as the service sends other
// people's messages to an application that lacks the Message Content intent.
[[nodiscard]] std::string messageObjectJson(const ChatMessageRecord& message, bool forDispatch,
                                            bool withContent = true);
// A user object.
[[nodiscard]] std::string userObjectJson(const ChatUserRecord& user);

}  // namespace pingbot::sandbox
