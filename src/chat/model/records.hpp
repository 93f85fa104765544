#pragma once
// Records of Discord's objects that the client decodes. The bot itself reads only a message's
// author id, content and channel id, and its own user's id; the rest is kept so that handlers of
// other kinds have the common fields at hand. Objects that nobody reads in depth (embeds,
// attachments, emoji, guilds) are kept as their raw JSON text, checked to be
// objects.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pingbot::chat::model {

// The raw JSON text of an object, exactly as received.
struct RawJsonObject {
    std::string json;
    friend bool operator==(const RawJsonObject&, const RawJsonObject&) = default;
};

// A Discord user object.
struct ChatUser {
    std::string id;
    std::string username;
    std::string discriminator;
    std::optional<std::string> globalName;  // "global_name"
    std::optional<std::string> avatar;
    bool bot = false;
    bool system = false;
    std::optional<std::string> banner;
    std::optional<int64_t> accentColor;  // "accent_color"
    std::optional<int64_t> publicFlags;  // "public_flags"
    std::optional<int64_t> flags;
    std::optional<bool> mfaEnabled;  // "mfa_enabled", the bot's own user only
    std::optional<bool> verified;
};

// A guild member object; inside a message it comes without "user".
struct GuildMember {
    std::optional<ChatUser> user;
    std::optional<std::string> nick;
    std::optional<std::string> avatar;
    std::vector<std::string> roles;
    std::string joinedAt;                     // "joined_at"
    std::optional<std::string> premiumSince;  // "premium_since"
    bool deaf = false;
    bool mute = false;
    bool pending = false;
    int64_t flags = 0;
    std::optional<std::string> communicationDisabledUntil;  // "communication_disabled_until"
};

// The kinds of message component Discord sends; any other "type" fails the decode.
enum class ComponentType : int {
    actionRow = 1,
    button = 2,
    stringSelect = 3,
    textInput = 4,
    userSelect = 5,
    roleSelect = 6,
    mentionableSelect = 7,
    channelSelect = 8,
};

// One entry of a message's "components": the union of the keys of every kind, each kind filling
// its own. Only an action row has children.
struct MessageComponent {
    ComponentType type = ComponentType::actionRow;
    std::vector<MessageComponent> components;  // action row
    std::optional<std::string> customId;       // "custom_id"
    std::optional<int64_t> style;              // button, text input
    std::optional<std::string> label;          // button, text input
    std::optional<RawJsonObject> emoji;        // button
    std::optional<std::string> url;            // link button
    bool disabled = false;                     // button, select menus
    std::vector<RawJsonObject> options;        // string select
    std::vector<int64_t> channelTypes;         // "channel_types", channel select
    std::optional<std::string> placeholder;    // select menus, text input
    std::optional<int64_t> minValues;          // "min_values"
    std::optional<int64_t> maxValues;          // "max_values"
    std::optional<int64_t> minLength;          // "min_length", text input
    std::optional<int64_t> maxLength;          // "max_length", text input
    std::optional<bool> required;              // text input
    std::optional<std::string> value;          // text input
};

// Discord's message object: the "d" of MESSAGE_CREATE, and the answer to a sent message.
struct IncomingMessage {
    std::string id;
    std::string channelId;               // "channel_id"
    std::optional<std::string> guildId;  // "guild_id"
    std::optional<ChatUser> author;      // absent after a failed decode
    std::optional<GuildMember> member;
    std::string content;
    std::string timestamp;
    std::optional<std::string> editedTimestamp;  // "edited_timestamp"
    bool tts = false;
    bool mentionEveryone = false;  // "mention_everyone"
    std::vector<ChatUser> mentions;
    std::vector<std::string> mentionRoles;  // "mention_roles"
    std::vector<RawJsonObject> attachments;
    std::vector<RawJsonObject> embeds;
    std::vector<RawJsonObject> reactions;
    bool pinned = false;
    std::optional<std::string> webhookId;  // "webhook_id"
    int64_t type = 0;
    std::optional<std::string> applicationId;       // "application_id"
    std::optional<RawJsonObject> messageReference;  // "message_reference"
    int64_t flags = 0;
    // The message this one replies to; shared, since records are only read once decoded.
    std::shared_ptr<const IncomingMessage> referencedMessage;  // "referenced_message"
    std::vector<MessageComponent> components;
    std::vector<RawJsonObject> stickerItems;  // "sticker_items"
    std::optional<RawJsonObject> poll;
    std::vector<RawJsonObject> messageSnapshots;  // "message_snapshots" of a forwarded message
};

// READY's partial application object.
struct PartialApplication {
    std::string id;
    int64_t flags = 0;
};

// The "d" of READY.
struct ReadyRecord {
    int64_t v = 0;
    std::string sessionId;                        // "session_id"
    std::optional<std::string> resumeGatewayUrl;  // "resume_gateway_url"
    std::optional<ChatUser> user;                 // the bot's own user
    std::optional<std::pair<int64_t, int64_t>> shard;
    std::optional<PartialApplication> application;
    std::vector<RawJsonObject> guilds;           // unavailable guild objects
    std::vector<RawJsonObject> privateChannels;  // "private_channels"
};

// RESUMED carries nothing the client keeps.
struct ResumedRecord {};

// The "d" of MESSAGE_UPDATE: a message object, possibly partial.
struct MessageUpdate {
    IncomingMessage message;
};

// The "d" of MESSAGE_DELETE.
struct MessageDelete {
    std::string id;
    std::string channelId;               // "channel_id"
    std::optional<std::string> guildId;  // "guild_id"
};

// The "d" of MESSAGE_DELETE_BULK.
struct MessageDeleteBulk {
    std::vector<std::string> ids;
    std::string channelId;               // "channel_id"
    std::optional<std::string> guildId;  // "guild_id"
};

// The "d" of USER_UPDATE: the bot's own user object after a change.
struct UserUpdate {
    ChatUser user;
};

// The kinds of interaction; a slash command is an application command.
enum class InteractionType : int64_t {
    ping = 1,
    applicationCommand = 2,
    messageComponent = 3,
    autocomplete = 4,
    modalSubmit = 5,
};

// The "data" of an application command's interaction: which command was invoked.
struct InteractionData {
    std::string id;
    std::string name;
    int64_t type = 0;  // 1: a slash command
};

// The "d" of INTERACTION_CREATE. Discord sends it whatever the intents. Its token answers the
// interaction (for 15 minutes) and must never reach a line.
struct InteractionCreate {
    std::string id;
    std::string applicationId;  // "application_id"
    int64_t type = 0;           // an InteractionType
    std::optional<InteractionData> data;
    std::optional<std::string> guildId;    // "guild_id"
    std::optional<std::string> channelId;  // "channel_id"
    std::optional<GuildMember> member;     // in a guild: who invoked it
    std::optional<ChatUser> user;          // in a direct message: who invoked it
    std::string token;
    int64_t version = 0;
};

}  // namespace pingbot::chat::model
