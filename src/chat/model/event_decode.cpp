/*
 * Turns the JSON of Discord gateway dispatches into typed records with simdjson's on-demand
 * reader, which walks the text once, forwards. The decodeRecord overloads go through decode() and
 * decodeDocument(), which pads the text if needed and opens it; readRoot() then picks the record's
 * reader, and the `read` overloads fill the fields by their C++ type. Each step returns a small
 * Status that the try macro passes up, and decode() makes it an Error at the end.
 * decodeRecordValue() enters at readRoot() instead, with a value from a document the caller has
 * already opened. The parser and the padding buffer belong to the thread and are reused from one
 * payload to the next.
 */
#include "chat/model/event_decode.hpp"

#include <fmt/format.h>
#include <simdjson.h>

#include <utility>

#include "base/text.hpp"
#include "chat/model/event_decode_value.hpp"
#include "chat/model/event_kinds.hpp"

namespace pingbot::chat::model {

namespace {

namespace od = simdjson::ondemand;

// Components and replied-to messages nest; past this depth the input is not Discord's.
constexpr int maxNesting = 8;
// Texts longer than this are copied into a buffer of their own rather than the per-thread one,
// so that one huge payload does not keep its memory for the life of the thread.
constexpr size_t largestKeptBuffer = 256 * 1024;

// The outcome of one step of a decode: the JSON reader's own error code, or a fault of the
// record's rules. Small and trivially copied, since every value read passes one back; it becomes
// an Error (with its text) only once, at the top.
struct Status {
    // `reader` means that `code` holds simdjson's error; the faults after it are broken rules of
    // the records and leave `code` at SUCCESS.
    enum class Fault : uint8_t {
        none,
        reader,
        unknownComponentType,
        shardNotPair,
        componentsTooDeep,
        repliesTooDeep
    };
    Fault fault = Fault::none;
    simdjson::error_code code = simdjson::SUCCESS;
    // Set for unknownComponentType, so that the message can name the number.
    int64_t componentType = 0;

    [[nodiscard]] bool failed() const { return fault != Fault::none; }
};

constexpr Status ok{};

// Wraps simdjson's code so that the try macro can test it; SUCCESS becomes ok.
[[nodiscard]] Status reader(simdjson::error_code code) {
    return code == simdjson::SUCCESS ? ok : Status{Status::Fault::reader, code, 0};
}

[[nodiscard]] Status fault(Status::Fault kind, int64_t componentType = 0) {
    return Status{kind, simdjson::SUCCESS, componentType};
}

// Meant for a failed status. The rule faults have texts of their own, and a reader fault takes
// simdjson's message for its code.
[[nodiscard]] Error errorOf(const Status& status) {
    switch (status.fault) {
        case Status::Fault::unknownComponentType:
            return Error(ErrorKind::parse,
                         fmt::format("unknown component type: {}", status.componentType));
        case Status::Fault::shardNotPair:
            return Error(ErrorKind::parse, "shard is not a pair of integers");
        case Status::Fault::componentsTooDeep:
            return Error(ErrorKind::parse, "components nested too deeply");
        case Status::Fault::repliesTooDeep:
            return Error(ErrorKind::parse, "referenced_message nested too deeply");
        case Status::Fault::reader:
        case Status::Fault::none:
            break;
    }
    return Error(ErrorKind::parse, simdjson::error_message(status.code));
}

// Carries a failed step up to the caller.
#define PINGBOT_DECODE_TRY(expr)                     \
    do {                                             \
        if (Status step_ = (expr); step_.failed()) { \
            return step_;                            \
        }                                            \
    } while (false)

// True (and consumed) when the value is JSON null; a malformed atom is an error.
[[nodiscard]] Status isNull(od::value& value, bool& null) {
    // A value that is not null stays unread, so the caller can still read it as something else.
    return reader(value.is_null().get(null));
}

// Calls onField(key, value) for each member of an object value.
template <class OnField>
[[nodiscard]] Status forEachField(od::value& value, OnField&& onField) {
    od::object object;
    PINGBOT_DECODE_TRY(reader(value.get_object().get(object)));
    for (auto field : object) {
        std::string_view key;
        PINGBOT_DECODE_TRY(reader(field.unescaped_key().get(key)));
        od::value member;
        PINGBOT_DECODE_TRY(reader(field.value().get(member)));
        // The callback may return ok without touching `member`; the reader then steps over the
        // whole value, nested or not. This is how unknown keys are skipped. A key that appears
        // twice reaches the callback twice, in text order.
        PINGBOT_DECODE_TRY(onField(key, member));
    }
    return ok;
}

// Calls onElement(value) for each element of an array value that is not null.
template <class OnElement>
[[nodiscard]] Status forEachElement(od::value& value, OnElement&& onElement) {
    od::array array;
    PINGBOT_DECODE_TRY(reader(value.get_array().get(array)));
    for (auto element : array) {
        od::value item;
        PINGBOT_DECODE_TRY(reader(std::move(element).get(item)));
        bool null = false;
        PINGBOT_DECODE_TRY(isNull(item, null));
        // Nulls vanish from the result instead of leaving a gap: [1,null,3] gives the two elements
        // 1 and 3.
        if (!null) PINGBOT_DECODE_TRY(onElement(item));
    }
    return ok;
}

// Scalars. A null leaves the target as it was: absent, empty, false or zero. The expected type
// is tried first (a mismatch leaves the value unread), and only a mismatch is checked for null.

[[nodiscard]] Status nullOrMismatch(od::value& value, simdjson::error_code code, bool& null) {
    // Only a wrong type can turn out to be a null; other errors, such as a malformed string, go
    // straight up. For a string field, null first gives INCORRECT_TYPE, then isNull finds it and
    // the step succeeds. The number 5 gives the same code, is not null, and fails with
    // INCORRECT_TYPE.
    if (code != simdjson::INCORRECT_TYPE) return reader(code);
    PINGBOT_DECODE_TRY(isNull(value, null));
    return null ? ok : reader(code);
}

// `get` picks simdjson's typed getter. The value goes through a local, so `out` changes only on
// success.
template <class Scalar, class Get>
[[nodiscard]] Status readScalar(od::value& value, Scalar& out, Get get) {
    Scalar scalar{};
    simdjson::error_code code = get(value).get(scalar);
    if (code == simdjson::SUCCESS) {
        out = scalar;
        return ok;
    }
    bool null = false;
    return nullOrMismatch(value, code, null);
}

[[nodiscard]] Status read(od::value& value, std::string& out) {
    std::string_view text;
    simdjson::error_code code = value.get_string().get(text);
    if (code == simdjson::SUCCESS) {
        // Must be a copy: the view points into the parser's string buffer, which the next document
        // overwrites. assign() also reuses the memory that `out` already has.
        out.assign(text);
        return ok;
    }
    bool null = false;
    return nullOrMismatch(value, code, null);
}

[[nodiscard]] Status read(od::value& value, bool& out) {
    return readScalar(value, out, [](od::value& v) { return v.get_bool(); });
}

[[nodiscard]] Status read(od::value& value, int64_t& out) {
    return readScalar(value, out, [](od::value& v) { return v.get_int64(); });
}

[[nodiscard]] Status read(od::value& value, std::optional<std::string>& out) {
    std::string_view text;
    simdjson::error_code code = value.get_string().get(text);
    if (code == simdjson::SUCCESS) {
        out.emplace(text);
        return ok;
    }
    bool null = false;
    PINGBOT_DECODE_TRY(nullOrMismatch(value, code, null));
    // Reached only for a null. Unlike the plain string overload, this one clears an earlier value,
    // so null and absent both end as nullopt.
    out.reset();
    return ok;
}

// The optional counterpart of readScalar: a null resets `out`, while an error leaves it as it was.
template <class Scalar, class Get>
[[nodiscard]] Status readOptionalScalar(od::value& value, std::optional<Scalar>& out, Get get) {
    Scalar scalar{};
    simdjson::error_code code = get(value).get(scalar);
    if (code == simdjson::SUCCESS) {
        out = scalar;
        return ok;
    }
    bool null = false;
    PINGBOT_DECODE_TRY(nullOrMismatch(value, code, null));
    out.reset();
    return ok;
}

[[nodiscard]] Status read(od::value& value, std::optional<bool>& out) {
    return readOptionalScalar(value, out, [](od::value& v) { return v.get_bool(); });
}

[[nodiscard]] Status read(od::value& value, std::optional<int64_t>& out) {
    return readOptionalScalar(value, out, [](od::value& v) { return v.get_int64(); });
}

// An object kept as its raw text; the reader's view of it ends at its closing brace.
[[nodiscard]] Status read(od::value& value, RawJsonObject& out) {
    bool null = false;
    PINGBOT_DECODE_TRY(isNull(value, null));
    // A null leaves `out` untouched here, as with the plain scalars.
    if (null) return ok;
    od::object object;
    PINGBOT_DECODE_TRY(reader(value.get_object().get(object)));
    std::string_view text;
    PINGBOT_DECODE_TRY(reader(object.raw_json().get(text)));
    // `text` is a view into the payload being parsed, so the record keeps its own copy.
    out.json.assign(base::withoutTrailingJsonSpace(text));
    return ok;
}

// Declared before the optional and vector templates because those call read() on their element
// type. The overloads sit in an unnamed namespace, which argument-dependent lookup does not
// search, so the templates find only what is declared above them.
[[nodiscard]] Status read(od::value& value, ChatUser& user);
[[nodiscard]] Status read(od::value& value, GuildMember& member);
[[nodiscard]] Status read(od::value& value, PartialApplication& application);
[[nodiscard]] Status read(od::value& value, InteractionData& data);
[[nodiscard]] Status read(od::value& value, std::pair<int64_t, int64_t>& out);

// Optional objects: null is checked first, since a mismatch inside an object cannot be told
// from one of the object itself.
template <class T>
[[nodiscard]] Status read(od::value& value, std::optional<T>& out) {
    bool null = false;
    PINGBOT_DECODE_TRY(isNull(value, null));
    if (null) {
        out.reset();
        return ok;
    }
    // The object is created first and filled in place. If a field inside it fails, `out` holds a
    // partly filled object, and the error goes up to fail the whole decode.
    return read(value, out.emplace());
}

template <class T>
[[nodiscard]] Status read(od::value& value, std::vector<T>& out) {
    bool null = false;
    PINGBOT_DECODE_TRY(isNull(value, null));
    // Cleared before reading, so a repeated key replaces the list instead of adding to it. A null
    // gives an empty list.
    out.clear();
    if (null) return ok;
    // Each element is built at the back of the vector and filled there, with no temporary to move.
    return forEachElement(value, [&](od::value& item) { return read(item, out.emplace_back()); });
}

[[nodiscard]] Status read(od::value& value, std::pair<int64_t, int64_t>& out) {
    std::vector<int64_t> numbers;
    PINGBOT_DECODE_TRY(read(value, numbers));
    // [0,1] becomes {0, 1}, while [0] and [0,1,2] are faults. Nulls have already been dropped by
    // then, so [0,null,1] also counts as a pair. A null in place of the array reads as an empty
    // list and fails here, unless the optional overload has caught it first.
    if (numbers.size() != 2) return fault(Status::Fault::shardNotPair);
    out = {numbers[0], numbers[1]};
    return ok;
}

// Objects.

[[nodiscard]] Status read(od::value& value, ChatUser& user) {
    // Keys not listed fall through to ok and are skipped, so fields added to the service's objects
    // do not break decoding. A listed key with the wrong type fails the whole record: an "id" that
    // is a number is an error, as the string reader does not convert.
    return forEachField(value, [&](std::string_view key, od::value& member) -> Status {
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
        return ok;
    });
}

// The record is called guildMember because the callback's `member` is the JSON value of the
// current key.
[[nodiscard]] Status read(od::value& value, GuildMember& guildMember) {
    return forEachField(value, [&](std::string_view key, od::value& member) -> Status {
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
        if (key == "communication_disabled_until")
            return read(member, guildMember.communicationDisabledUntil);
        return ok;
    });
}

// Declared ahead because readComponent and readComponents call each other for nested lists.
[[nodiscard]] Status readComponents(od::value& value, std::vector<MessageComponent>& out,
                                    int depth);

// The keys of every kind are read as they come; "type" may follow them, so it is checked last.
[[nodiscard]] Status readComponent(od::value& value, MessageComponent& component, int depth) {
    // A missing or null "type" leaves this at 0, which then goes through the same range check as a
    // number that was sent.
    int64_t type = 0;
    PINGBOT_DECODE_TRY(forEachField(value, [&](std::string_view key, od::value& member) -> Status {
        if (key == "type") return read(member, type);
        // Only a nested list goes one level deeper; components side by side in a list share its
        // depth.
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
        return ok;
    }));
    // Checked before the cast, so `component.type` receives only numbers from actionRow to
    // channelSelect. A new enumerator outside that range needs a new bound here, or its components
    // fail the whole message.
    if (type < static_cast<int64_t>(ComponentType::actionRow) ||
        type > static_cast<int64_t>(ComponentType::channelSelect)) {
        return fault(Status::Fault::unknownComponentType, type);
    }
    component.type = static_cast<ComponentType>(type);
    return ok;
}

[[nodiscard]] Status readComponents(od::value& value, std::vector<MessageComponent>& out,
                                    int depth) {
    // Bounds the recursion, and with it the stack. A message's own list is depth 0, so lists at
    // depths 0 to 8 are read and one at depth 9 is a fault. The check precedes the null test, so
    // even a null list at depth 9 fails.
    if (depth > maxNesting) return fault(Status::Fault::componentsTooDeep);
    bool null = false;
    PINGBOT_DECODE_TRY(isNull(value, null));
    out.clear();
    if (null) return ok;
    return forEachElement(
        value, [&](od::value& item) { return readComponent(item, out.emplace_back(), depth); });
}

// Declared ahead because a message can hold a replied-to message, which readReferencedMessage
// reads through this function again.
[[nodiscard]] Status readMessage(od::value& value, IncomingMessage& message, int depth);

[[nodiscard]] Status readReferencedMessage(od::value& value,
                                           std::shared_ptr<const IncomingMessage>& out, int depth) {
    bool null = false;
    PINGBOT_DECODE_TRY(isNull(value, null));
    if (null) {
        out.reset();
        return ok;
    }
    // The top message has depth 0 and its reply is read at depth 1, so eight replies inside one
    // another fit. A message at depth 8 with a further one fails. Null was handled above, so
    // "referenced_message": null is accepted at depth 8.
    if (depth >= maxNesting) return fault(Status::Fault::repliesTooDeep);
    // Filled while still mutable and handed over as pointer to const only once it is whole; a
    // failed read leaves `out` as it was.
    auto referenced = std::make_shared<IncomingMessage>();
    PINGBOT_DECODE_TRY(readMessage(value, *referenced, depth + 1));
    out = std::move(referenced);
    return ok;
}

// `depth` counts only how far this message sits inside replies; readReferencedMessage is the one
// field reader that needs it.
[[nodiscard]] Status readMessage(od::value& value, IncomingMessage& message, int depth) {
    return forEachField(value, [&](std::string_view key, od::value& member) -> Status {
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
        if (key == "referenced_message")
            return readReferencedMessage(member, message.referencedMessage, depth);
        // Each message starts its components at depth 0 again, whatever its own reply depth, so
        // the two limits count separately.
        if (key == "components") return readComponents(member, message.components, 0);
        if (key == "sticker_items") return read(member, message.stickerItems);
        if (key == "poll") return read(member, message.poll);
        if (key == "message_snapshots") return read(member, message.messageSnapshots);
        return ok;
    });
}

// Only the id and flags are kept; the rest of the application object is skipped.
[[nodiscard]] Status read(od::value& value, PartialApplication& application) {
    return forEachField(value, [&](std::string_view key, od::value& member) -> Status {
        if (key == "id") return read(member, application.id);
        if (key == "flags") return read(member, application.flags);
        return ok;
    });
}

// Keeps the id, name and type; other members of the data, such as a command's options, are passed
// over unread.
[[nodiscard]] Status read(od::value& value, InteractionData& data) {
    return forEachField(value, [&](std::string_view key, od::value& member) -> Status {
        if (key == "id") return read(member, data.id);
        if (key == "name") return read(member, data.name);
        if (key == "type") return read(member, data.type);
        return ok;
    });
}

// The result is a plain copy of the fields sent. Nothing here requires a key to be present, so a
// missing one leaves its field at the value the record came in with.
[[nodiscard]] Status readInteraction(od::value& value, InteractionCreate& interaction) {
    return forEachField(value, [&](std::string_view key, od::value& member) -> Status {
        if (key == "id") return read(member, interaction.id);
        if (key == "application_id") return read(member, interaction.applicationId);
        if (key == "type") return read(member, interaction.type);
        if (key == "data") return read(member, interaction.data);
        if (key == "guild_id") return read(member, interaction.guildId);
        if (key == "channel_id") return read(member, interaction.channelId);
        if (key == "member") return read(member, interaction.member);
        if (key == "user") return read(member, interaction.user);
        if (key == "token") return read(member, interaction.token);
        if (key == "version") return read(member, interaction.version);
        return ok;
    });
}

// "shard" has to be exactly two integers, and a wrong count there fails the whole READY. Missing
// keys are not an error, so callers that depend on the session id or resume URL must check them.
[[nodiscard]] Status readReady(od::value& value, ReadyRecord& ready) {
    return forEachField(value, [&](std::string_view key, od::value& member) -> Status {
        if (key == "v") return read(member, ready.v);
        if (key == "session_id") return read(member, ready.sessionId);
        if (key == "resume_gateway_url") return read(member, ready.resumeGatewayUrl);
        if (key == "user") return read(member, ready.user);
        if (key == "shard") return read(member, ready.shard);
        if (key == "application") return read(member, ready.application);
        if (key == "guilds") return read(member, ready.guilds);
        if (key == "private_channels") return read(member, ready.privateChannels);
        return ok;
    });
}

[[nodiscard]] Status readMessageDelete(od::value& value, MessageDelete& deleted) {
    return forEachField(value, [&](std::string_view key, od::value& member) -> Status {
        if (key == "id") return read(member, deleted.id);
        if (key == "channel_id") return read(member, deleted.channelId);
        if (key == "guild_id") return read(member, deleted.guildId);
        return ok;
    });
}

// The bulk form carries a list in "ids" where the single delete has one "id"; a null inside that
// list is dropped.
[[nodiscard]] Status readMessageDeleteBulk(od::value& value, MessageDeleteBulk& deleted) {
    return forEachField(value, [&](std::string_view key, od::value& member) -> Status {
        if (key == "ids") return read(member, deleted.ids);
        if (key == "channel_id") return read(member, deleted.channelId);
        if (key == "guild_id") return read(member, deleted.guildId);
        return ok;
    });
}

// The top-level object of each dispatch's record.
[[nodiscard]] Status readRoot(od::value& root, ReadyRecord& record) {
    return readReady(root, record);
}
[[nodiscard]] Status readRoot(od::value& root, ResumedRecord&) {
    // No field is kept, but the object must still be walked to its end: decodeDocument takes a
    // reader that has not reached the end of the text as trailing content.
    return forEachField(root, [](std::string_view, od::value&) -> Status { return ok; });
}
[[nodiscard]] Status readRoot(od::value& root, IncomingMessage& record) {
    return readMessage(root, record, 0);
}
// An update has the shape of a message, so it goes through the same reader into the wrapped
// message.
[[nodiscard]] Status readRoot(od::value& root, MessageUpdate& record) {
    return readMessage(root, record.message, 0);
}
[[nodiscard]] Status readRoot(od::value& root, MessageDelete& record) {
    return readMessageDelete(root, record);
}
[[nodiscard]] Status readRoot(od::value& root, MessageDeleteBulk& record) {
    return readMessageDeleteBulk(root, record);
}
// The dispatch's object is the user itself, with no key around it.
[[nodiscard]] Status readRoot(od::value& root, UserUpdate& record) {
    return read(root, record.user);
}
[[nodiscard]] Status readRoot(od::value& root, InteractionCreate& record) {
    return readInteraction(root, record);
}

// Each thread keeps its reader (and the buffers it has grown) for the next payload.
struct ThreadReader {
    // Serves one document at a time: opening the next one invalidates the last document and the
    // strings read from it. A decodeRoot callback must therefore not start another decode on the
    // same thread.
    od::parser parser;
    // Holds the padded copy of a text that came without room after it; it keeps its capacity
    // between payloads.
    std::string padded;
};

// thread_local, so threads decode side by side without a lock.
ThreadReader& threadReader() {
    thread_local ThreadReader reader;
    return reader;
}

// Iterates `json` in place when it has the padding the reader needs, otherwise from a padded
// copy, and calls decodeRoot with the top-level object. A top-level null decodes nothing; any
// other value, or anything after the object, is an error.
template <class DecodeRoot>
[[nodiscard]] Status decodeDocument(JsonText json, DecodeRoot&& decodeRoot) {
    ThreadReader& threadState = threadReader();
    std::string_view text = json.text;
    size_t capacity = json.capacity;
    // Declared out here so that the copy outlives the branch that fills it; `text` and the
    // document point into it until the function returns.
    simdjson::padded_string ownCopy;
    // The reader loads whole blocks and may read past the last character, so that memory must
    // exist. A text of 100 bytes is used in place only when its capacity is at least 100 +
    // SIMDJSON_PADDING.
    if (capacity < text.size() + simdjson::SIMDJSON_PADDING) {
        // The limit is 256 * 1024 = 262144 bytes: a text of exactly that size still uses the
        // thread's buffer, and one byte more gets a copy that is freed on return.
        if (text.size() > largestKeptBuffer) {
            ownCopy = simdjson::padded_string(text);
            text = std::string_view(ownCopy.data(), ownCopy.size());
            capacity = text.size() + simdjson::SIMDJSON_PADDING;
        } else {
            // Reserved before the assign, so that the copy lands in memory that already includes
            // the padding and capacity() reports it.
            threadState.padded.reserve(text.size() + simdjson::SIMDJSON_PADDING);
            threadState.padded.assign(text);
            text = threadState.padded;
            capacity = threadState.padded.capacity();
        }
    }

    od::document document;
    PINGBOT_DECODE_TRY(
        reader(threadState.parser.iterate(text.data(), text.size(), capacity).get(document)));
    // Looks at the first character without consuming the value, so each branch below can still
    // read it.
    od::json_type type{};
    PINGBOT_DECODE_TRY(reader(document.type().get(type)));
    // Null is read from the document itself, because simdjson does not give out a scalar document
    // as a value. The record is left as the caller passed it, and the decode succeeds.
    if (type == od::json_type::null) {
        bool null = false;
        PINGBOT_DECODE_TRY(reader(document.is_null().get(null)));
        // Covers text that begins like null but is not the atom.
        if (!null) return reader(simdjson::N_ATOM_ERROR);
    } else {
        // An array, string, number or boolean at the top is refused before decodeRoot runs.
        if (type != od::json_type::object) return reader(simdjson::INCORRECT_TYPE);
        od::value root;
        PINGBOT_DECODE_TRY(reader(document.get_value().get(root)));
        PINGBOT_DECODE_TRY(decodeRoot(root));
    }
    // The reader stops at the end of the value; whatever follows it is not one JSON document.
    if (!document.current_location().error()) return reader(simdjson::TRAILING_CONTENT);
    return ok;
}

// The one place where a Status becomes an Error, so the message text is built only for a decode
// that failed.
template <class DecodeRoot>
[[nodiscard]] Result<> decode(JsonText json, DecodeRoot&& decodeRoot) {
    Status status = decodeDocument(json, std::forward<DecodeRoot>(decodeRoot));
    if (status.failed()) return std::unexpected(errorOf(status));
    return {};
}

}  // namespace

// Convenience form that starts from an empty message, so no field can come from an earlier decode.
Result<IncomingMessage> decodeIncomingMessage(std::string_view json) {
    IncomingMessage message;
    PINGBOT_TRY(decodeRecord(JsonText(json), message));
    return message;
}

Result<> decodeRecord(JsonText json, IncomingMessage& record) {
    auto decoded = decode(json, [&](od::value& root) { return readRoot(root, record); });
    // On failure the record is emptied rather than left with the fields read before the fault. On
    // success, keys missing from the JSON keep what the record held before, so pass a fresh one if
    // that matters.
    if (!decoded) record = IncomingMessage{};  // whole or not at all
    return decoded;
}

// Uses the message overload, so a failed update empties its message in the same way.
Result<> decodeRecord(JsonText json, MessageUpdate& record) {
    return decodeRecord(json, record.message);
}

// This overload, like the ones below it, does not reset the record on failure: fields read before
// the fault stay set. Look at the result before using them.
Result<> decodeRecord(JsonText json, ReadyRecord& record) {
    return decode(json, [&](od::value& root) { return readRoot(root, record); });
}

// Checks that the payload is an object or null, without storing anything from it.
Result<> decodeRecord(JsonText json, ResumedRecord& record) {
    return decode(json, [&](od::value& root) { return readRoot(root, record); });
}

// As no key is required, success does not mean that the ids were present.
Result<> decodeRecord(JsonText json, MessageDelete& record) {
    return decode(json, [&](od::value& root) { return readRoot(root, record); });
}

// A list of ids read before a later fault stays in the record.
Result<> decodeRecord(JsonText json, MessageDeleteBulk& record) {
    return decode(json, [&](od::value& root) { return readRoot(root, record); });
}

// The user's fields are filled directly from the top-level object.
Result<> decodeRecord(JsonText json, UserUpdate& record) {
    return decode(json, [&](od::value& root) { return readRoot(root, record); });
}

// The reader's views do not outlive the call; the strings in the record are its own copies.
Result<> decodeRecord(JsonText json, InteractionCreate& record) {
    return decode(json, [&](od::value& root) { return readRoot(root, record); });
}

// Decodes a value inside a document the caller is already reading, so it uses neither the thread's
// parser nor a padded copy, and what follows the value is the caller's to check. It reports only
// success or failure, without a cause.
bool decodeRecordValue(size_t index, simdjson::ondemand::value& value, EventRecord& record) {
    od::json_type type{};
    if (value.type().get(type) != simdjson::SUCCESS) return false;
    // Refused before `record` is touched, so a wrong type leaves the record as it was.
    if (type != od::json_type::null && type != od::json_type::object) return false;
    // The tag argument carries the record type, as a lambda's template parameter is awkward to
    // name at the call.
    auto decodeAs = [&]<class Record>(std::in_place_type_t<Record>) {
        // emplace() destroys the earlier alternative and starts from a new one, so nothing stays
        // from the last event. After a failure the record holds this type, perhaps partly filled.
        Record& fresh = record.emplace<Record>();
        if (type == od::json_type::null) {
            bool null = false;
            // A null payload succeeds and leaves the new record empty, matching a top-level null
            // in decodeDocument.
            return value.is_null().get(null) == simdjson::SUCCESS && null;
        }
        return !readRoot(value, fresh).failed();
    };
    // `index` is the position of the type in EventRecord. The cases go by type through
    // recordIndex, so reordering the variant needs no change here, but a new record type needs a
    // case.
    switch (index) {
        case recordIndex<ReadyRecord>:
            return decodeAs(std::in_place_type<ReadyRecord>);
        case recordIndex<ResumedRecord>:
            return decodeAs(std::in_place_type<ResumedRecord>);
        case recordIndex<IncomingMessage>:
            return decodeAs(std::in_place_type<IncomingMessage>);
        case recordIndex<MessageUpdate>:
            return decodeAs(std::in_place_type<MessageUpdate>);
        case recordIndex<MessageDelete>:
            return decodeAs(std::in_place_type<MessageDelete>);
        case recordIndex<MessageDeleteBulk>:
            return decodeAs(std::in_place_type<MessageDeleteBulk>);
        case recordIndex<UserUpdate>:
            return decodeAs(std::in_place_type<UserUpdate>);
        case recordIndex<InteractionCreate>:
            return decodeAs(std::in_place_type<InteractionCreate>);
        default:
            // An index without a case fails and leaves `record` unchanged.
            return false;
    }
}

}  // namespace pingbot::chat::model
