#include "chat/event_decode.hpp"

#include <utility>

#include <fmt/format.h>
#include <simdjson.h>

namespace pingbot::chat {

namespace {

namespace od = simdjson::ondemand;

// Components and replied-to messages nest; past this depth the input is not Discord's.
constexpr int maxNesting = 8;
// Texts longer than this are copied into a buffer of their own rather than the per-thread one,
// so that one huge payload does not keep its memory for the life of the thread.
constexpr size_t largestKeptBuffer = 256 * 1024;

[[nodiscard]] std::unexpected<Error> readerError(simdjson::error_code code) {
    return fail(ErrorKind::parse, simdjson::error_message(code));
}

[[nodiscard]] Result<> check(simdjson::error_code code) {
    if (code != simdjson::SUCCESS) return readerError(code);
    return {};
}

// True (and consumed) when the value is JSON null; a malformed atom is an error.
[[nodiscard]] Result<bool> isNull(od::value& value) {
    bool null = false;
    TRY(check(value.is_null().get(null)));
    return null;
}

// Calls onField(key, value) for each member of an object value.
template <class OnField>
[[nodiscard]] Result<> forEachField(od::value& value, OnField&& onField) {
    od::object object;
    TRY(check(value.get_object().get(object)));
    for (auto field : object) {
        std::string_view key;
        TRY(check(field.unescaped_key().get(key)));
        od::value member;
        TRY(check(field.value().get(member)));
        TRY(onField(key, member));
    }
    return {};
}

// Calls onElement(value) for each element of an array value that is not null.
template <class OnElement>
[[nodiscard]] Result<> forEachElement(od::value& value, OnElement&& onElement) {
    od::array array;
    TRY(check(value.get_array().get(array)));
    for (auto element : array) {
        od::value item;
        TRY(check(std::move(element).get(item)));
        TRY_ASSIGN(null, isNull(item));
        if (!null) TRY(onElement(item));
    }
    return {};
}

// Scalars. A null leaves the target as it was: absent, empty, false or zero.

[[nodiscard]] Result<> read(od::value& value, std::string& out) {
    TRY_ASSIGN(null, isNull(value));
    if (null) return {};
    std::string_view text;
    TRY(check(value.get_string().get(text)));
    out.assign(text);
    return {};
}

[[nodiscard]] Result<> read(od::value& value, bool& out) {
    TRY_ASSIGN(null, isNull(value));
    if (null) return {};
    TRY(check(value.get_bool().get(out)));
    return {};
}

[[nodiscard]] Result<> read(od::value& value, int64_t& out) {
    TRY_ASSIGN(null, isNull(value));
    if (null) return {};
    TRY(check(value.get_int64().get(out)));
    return {};
}

// An object kept as its raw text; the reader's view of it ends at its closing brace.
[[nodiscard]] Result<> read(od::value& value, RawJsonObject& out) {
    TRY_ASSIGN(null, isNull(value));
    if (null) return {};
    od::object object;
    TRY(check(value.get_object().get(object)));
    std::string_view text;
    TRY(check(object.raw_json().get(text)));
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\r' ||
                             text.back() == '\t')) {
        text.remove_suffix(1);
    }
    out.json.assign(text);
    return {};
}

[[nodiscard]] Result<> read(od::value& value, ChatUser& user);
[[nodiscard]] Result<> read(od::value& value, GuildMember& member);
[[nodiscard]] Result<> read(od::value& value, std::pair<int64_t, int64_t>& out);

template <class T>
[[nodiscard]] Result<> read(od::value& value, std::optional<T>& out) {
    TRY_ASSIGN(null, isNull(value));
    if (null) {
        out.reset();
        return {};
    }
    T decoded{};
    TRY(read(value, decoded));
    out = std::move(decoded);
    return {};
}

template <class T>
[[nodiscard]] Result<> read(od::value& value, std::vector<T>& out) {
    TRY_ASSIGN(null, isNull(value));
    out.clear();
    if (null) return {};
    return forEachElement(value, [&](od::value& item) { return read(item, out.emplace_back()); });
}

[[nodiscard]] Result<> read(od::value& value, std::pair<int64_t, int64_t>& out) {
    std::vector<int64_t> numbers;
    TRY(read(value, numbers));
    if (numbers.size() != 2) return fail(ErrorKind::parse, "shard is not a pair of integers");
    out = {numbers[0], numbers[1]};
    return {};
}

// Objects.

[[nodiscard]] Result<> read(od::value& value, ChatUser& user) {
    return forEachField(value, [&](std::string_view key, od::value& member) -> Result<> {
        if (key == "id") return read(member, user.id);
        if (key == "username") return read(member, user.username);
        if (key == "discriminator") return read(member, user.discriminator);
        if (key == "global_name") return read(member, user.globalName);
        if (key == "avatar") return read(member, user.avatar);
        if (key == "bot") return read(member, user.bot);
        if (key == "system") return read(member, user.system);
        if (key == "banner") return read(member, user.banner);
        if (key == "accent_color") return read(member, user.accentColor);
        if (key == "public_flags") return read(member, user.publicFlags);
        if (key == "flags") return read(member, user.flags);
        if (key == "mfa_enabled") return read(member, user.mfaEnabled);
        if (key == "verified") return read(member, user.verified);
        return {};
    });
}

[[nodiscard]] Result<> read(od::value& value, GuildMember& guildMember) {
    return forEachField(value, [&](std::string_view key, od::value& member) -> Result<> {
        if (key == "user") return read(member, guildMember.user);
        if (key == "nick") return read(member, guildMember.nick);
        if (key == "avatar") return read(member, guildMember.avatar);
        if (key == "roles") return read(member, guildMember.roles);
        if (key == "joined_at") return read(member, guildMember.joinedAt);
        if (key == "premium_since") return read(member, guildMember.premiumSince);
        if (key == "deaf") return read(member, guildMember.deaf);
        if (key == "mute") return read(member, guildMember.mute);
        if (key == "pending") return read(member, guildMember.pending);
        if (key == "flags") return read(member, guildMember.flags);
        if (key == "communication_disabled_until") return read(member, guildMember.communicationDisabledUntil);
        return {};
    });
}

[[nodiscard]] Result<> readComponents(od::value& value, std::vector<MessageComponent>& out, int depth);

// The keys of every kind are read as they come; "type" may follow them, so it is checked last.
[[nodiscard]] Result<> readComponent(od::value& value, MessageComponent& component, int depth) {
    int64_t type = 0;
    TRY(forEachField(value, [&](std::string_view key, od::value& member) -> Result<> {
        if (key == "type") return read(member, type);
        if (key == "components") return readComponents(member, component.components, depth + 1);
        if (key == "custom_id") return read(member, component.customId);
        if (key == "style") return read(member, component.style);
        if (key == "label") return read(member, component.label);
        if (key == "emoji") return read(member, component.emoji);
        if (key == "url") return read(member, component.url);
        if (key == "disabled") return read(member, component.disabled);
        if (key == "options") return read(member, component.options);
        if (key == "channel_types") return read(member, component.channelTypes);
        if (key == "placeholder") return read(member, component.placeholder);
        if (key == "min_values") return read(member, component.minValues);
        if (key == "max_values") return read(member, component.maxValues);
        if (key == "min_length") return read(member, component.minLength);
        if (key == "max_length") return read(member, component.maxLength);
        if (key == "required") return read(member, component.required);
        if (key == "value") return read(member, component.value);
        return {};
    }));
    if (type < static_cast<int64_t>(ComponentType::actionRow) ||
        type > static_cast<int64_t>(ComponentType::channelSelect)) {
        return fail(ErrorKind::parse, fmt::format("unknown component type: {}", type));
    }
    component.type = static_cast<ComponentType>(type);
    return {};
}

[[nodiscard]] Result<> readComponents(od::value& value, std::vector<MessageComponent>& out, int depth) {
    if (depth > maxNesting) return fail(ErrorKind::parse, "components nested too deeply");
    TRY_ASSIGN(null, isNull(value));
    out.clear();
    if (null) return {};
    return forEachElement(value, [&](od::value& item) { return readComponent(item, out.emplace_back(), depth); });
}

[[nodiscard]] Result<> readMessage(od::value& value, IncomingMessage& message, int depth);

[[nodiscard]] Result<> readReferencedMessage(od::value& value, std::shared_ptr<const IncomingMessage>& out,
                                             int depth) {
    TRY_ASSIGN(null, isNull(value));
    if (null) {
        out.reset();
        return {};
    }
    if (depth >= maxNesting) return fail(ErrorKind::parse, "referenced_message nested too deeply");
    auto referenced = std::make_shared<IncomingMessage>();
    TRY(readMessage(value, *referenced, depth + 1));
    out = std::move(referenced);
    return {};
}

[[nodiscard]] Result<> readMessage(od::value& value, IncomingMessage& message, int depth) {
    return forEachField(value, [&](std::string_view key, od::value& member) -> Result<> {
        if (key == "id") return read(member, message.id);
        if (key == "channel_id") return read(member, message.channelId);
        if (key == "guild_id") return read(member, message.guildId);
        if (key == "author") return read(member, message.author);
        if (key == "member") return read(member, message.member);
        if (key == "content") return read(member, message.content);
        if (key == "timestamp") return read(member, message.timestamp);
        if (key == "edited_timestamp") return read(member, message.editedTimestamp);
        if (key == "tts") return read(member, message.tts);
        if (key == "mention_everyone") return read(member, message.mentionEveryone);
        if (key == "mentions") return read(member, message.mentions);
        if (key == "mention_roles") return read(member, message.mentionRoles);
        if (key == "attachments") return read(member, message.attachments);
        if (key == "embeds") return read(member, message.embeds);
        if (key == "reactions") return read(member, message.reactions);
        if (key == "pinned") return read(member, message.pinned);
        if (key == "webhook_id") return read(member, message.webhookId);
        if (key == "type") return read(member, message.type);
        if (key == "application_id") return read(member, message.applicationId);
        if (key == "message_reference") return read(member, message.messageReference);
        if (key == "flags") return read(member, message.flags);
        if (key == "referenced_message") return readReferencedMessage(member, message.referencedMessage, depth);
        if (key == "components") return readComponents(member, message.components, 0);
        return {};
    });
}

[[nodiscard]] Result<> readReady(od::value& value, ReadyRecord& ready) {
    return forEachField(value, [&](std::string_view key, od::value& member) -> Result<> {
        if (key == "v") return read(member, ready.v);
        if (key == "session_id") return read(member, ready.sessionId);
        if (key == "resume_gateway_url") return read(member, ready.resumeGatewayUrl);
        if (key == "user") return read(member, ready.user);
        if (key == "shard") return read(member, ready.shard);
        if (key == "application") return read(member, ready.application);
        if (key == "guilds") return read(member, ready.guilds);
        if (key == "private_channels") return read(member, ready.privateChannels);
        return {};
    });
}

[[nodiscard]] Result<> readMessageDelete(od::value& value, MessageDelete& deleted) {
    return forEachField(value, [&](std::string_view key, od::value& member) -> Result<> {
        if (key == "id") return read(member, deleted.id);
        if (key == "channel_id") return read(member, deleted.channelId);
        if (key == "guild_id") return read(member, deleted.guildId);
        return {};
    });
}

[[nodiscard]] Result<> readMessageDeleteBulk(od::value& value, MessageDeleteBulk& deleted) {
    return forEachField(value, [&](std::string_view key, od::value& member) -> Result<> {
        if (key == "ids") return read(member, deleted.ids);
        if (key == "channel_id") return read(member, deleted.channelId);
        if (key == "guild_id") return read(member, deleted.guildId);
        return {};
    });
}

// Each thread keeps its reader (and the buffers it has grown) for the next payload.
struct ThreadReader {
    od::parser parser;
    std::string padded;
};

ThreadReader& threadReader() {
    thread_local ThreadReader reader;
    return reader;
}

// Iterates `json` in place when it has the padding the reader needs, otherwise from a padded
// copy, and calls decodeRoot with the top-level object. A top-level null decodes nothing; any
// other value, or anything after the object, is an error.
template <class DecodeRoot>
[[nodiscard]] Result<> decodeDocument(JsonText json, DecodeRoot&& decodeRoot) {
    ThreadReader& reader = threadReader();
    std::string_view text = json.text;
    size_t capacity = json.capacity;
    simdjson::padded_string ownCopy;
    if (capacity < text.size() + simdjson::SIMDJSON_PADDING) {
        if (text.size() > largestKeptBuffer) {
            ownCopy = simdjson::padded_string(text);
            text = std::string_view(ownCopy.data(), ownCopy.size());
            capacity = text.size() + simdjson::SIMDJSON_PADDING;
        } else {
            reader.padded.reserve(text.size() + simdjson::SIMDJSON_PADDING);
            reader.padded.assign(text);
            text = reader.padded;
            capacity = reader.padded.capacity();
        }
    }

    od::document document;
    TRY(check(reader.parser.iterate(text.data(), text.size(), capacity).get(document)));
    od::json_type type{};
    TRY(check(document.type().get(type)));
    if (type == od::json_type::null) {
        bool null = false;
        TRY(check(document.is_null().get(null)));
        if (!null) return readerError(simdjson::N_ATOM_ERROR);
    } else {
        if (type != od::json_type::object) return readerError(simdjson::INCORRECT_TYPE);
        od::value root;
        TRY(check(document.get_value().get(root)));
        TRY(decodeRoot(root));
    }
    // The reader stops at the end of the value; whatever follows it is not one JSON document.
    if (!document.current_location().error()) return readerError(simdjson::TRAILING_CONTENT);
    return {};
}

}  // namespace

Result<IncomingMessage> decodeIncomingMessage(std::string_view json) {
    IncomingMessage message;
    TRY(decodeRecord(JsonText(json), message));
    return message;
}

Result<> decodeRecord(JsonText json, IncomingMessage& record) {
    auto decoded = decodeDocument(json, [&](od::value& root) { return readMessage(root, record, 0); });
    if (!decoded) record = IncomingMessage{};  // whole or not at all
    return decoded;
}

Result<> decodeRecord(JsonText json, MessageUpdate& record) { return decodeRecord(json, record.message); }

Result<> decodeRecord(JsonText json, ReadyRecord& record) {
    return decodeDocument(json, [&](od::value& root) { return readReady(root, record); });
}

Result<> decodeRecord(JsonText json, ResumedRecord&) {
    return decodeDocument(json, [](od::value& root) {
        return forEachField(root, [](std::string_view, od::value&) -> Result<> { return {}; });
    });
}

Result<> decodeRecord(JsonText json, MessageDelete& record) {
    return decodeDocument(json, [&](od::value& root) { return readMessageDelete(root, record); });
}

Result<> decodeRecord(JsonText json, MessageDeleteBulk& record) {
    return decodeDocument(json, [&](od::value& root) { return readMessageDeleteBulk(root, record); });
}

Result<> decodeRecord(JsonText json, UserUpdate& record) {
    return decodeDocument(json, [&](od::value& root) { return read(root, record.user); });
}

}  // namespace pingbot::chat
