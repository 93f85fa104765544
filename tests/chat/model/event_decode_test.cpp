// Decoding of dispatch payloads and of the message object: the fields, the type rules, null as
// absent, the component types, and input that sits in a buffer with no spare bytes behind it.

#include "chat/model/event_decode.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace pingbot::chat {
namespace {

// A message as Discord sends it in a guild channel, with a reply and a row of components.
const std::string fullMessage = R"({
  "type": 19, "tts": false, "timestamp": "2024-05-01T10:00:00.000000+00:00",
  "referenced_message": {"id": "900", "channel_id": "777", "content": "first",
                         "author": {"id": "5", "username": "someone"}, "referenced_message": null},
  "pinned": false, "nonce": "1234", "mentions": [{"id": "5", "username": "someone", "member": {"roles": []}}],
  "mention_roles": ["61", "62"], "mention_everyone": false,
  "member": {"roles": ["61"], "premium_since": null, "pending": false, "nick": null, "mute": false,
             "joined_at": "2023-01-01T00:00:00+00:00", "flags": 0, "deaf": false, "avatar": null},
  "id": "901", "flags": 4, "embeds": [{"type": "rich", "title": "t"} ],
  "edited_timestamp": null, "content": "p\u0069ng", "channel_id": "777",
  "components": [{"type": 1, "components": [
      {"type": 2, "style": 1, "label": "Go", "custom_id": "go", "emoji": {"name": "x"}},
      {"type": 3, "custom_id": "pick", "options": [{"label": "a", "value": "a"}], "min_values": 1},
      {"type": 8, "custom_id": "room", "channel_types": [0, 5]}]}],
  "author": {"username": "pinger", "public_flags": 0, "id": "42", "global_name": null,
             "discriminator": "0", "bot": false, "avatar": "abc"},
  "attachments": [], "guild_id": "300", "unknown_future_key": {"nested": [1, "x", null]}
})";

// The payload's keys come in mixed order, with an unknown key at the end, so the decode must go by
// key and skip what it does not model. The ASSERT lines guard what follows them: they end the test
// before an empty optional or a short vector is dereferenced.
TEST(DecodeIncomingMessage, ReadsTheMessageObject) {
    auto decoded = chat::model::decodeIncomingMessage(fullMessage);
    ASSERT_TRUE(decoded) << decoded.error().text;
    const chat::model::IncomingMessage& m = *decoded;
    EXPECT_EQ(m.id, "901");
    EXPECT_EQ(m.channelId, "777");
    EXPECT_EQ(m.guildId, "300");
    EXPECT_EQ(m.content, "ping");
    ASSERT_TRUE(m.author);
    EXPECT_EQ(m.author->id, "42");
    EXPECT_EQ(m.author->username, "pinger");
    EXPECT_EQ(m.author->avatar, "abc");
    // The payload has global_name as null and avatar as "abc", so the two outcomes of an optional
    // field stand side by side.
    EXPECT_FALSE(m.author->globalName);
    EXPECT_EQ(m.type, 19);
    EXPECT_EQ(m.flags, 4);
    EXPECT_EQ(m.timestamp, "2024-05-01T10:00:00.000000+00:00");
    EXPECT_FALSE(m.editedTimestamp);
    ASSERT_EQ(m.mentions.size(), 1u);
    EXPECT_EQ(m.mentions[0].id, "5");
    EXPECT_EQ(m.mentionRoles, (std::vector<std::string>{"61", "62"}));
    ASSERT_TRUE(m.member);
    EXPECT_EQ(m.member->roles, std::vector<std::string>{"61"});
    EXPECT_EQ(m.member->joinedAt, "2023-01-01T00:00:00+00:00");
    ASSERT_EQ(m.embeds.size(), 1u);
    // An embed is kept as its own slice of the payload. The comparison is exact down to the spaces
    // after colons and commas, and the blank between the object and the closing bracket is not
    // part of it.
    EXPECT_EQ(m.embeds[0].json, R"({"type": "rich", "title": "t"})");
    EXPECT_TRUE(m.attachments.empty());
    ASSERT_TRUE(m.referencedMessage);
    EXPECT_EQ(m.referencedMessage->id, "900");
    EXPECT_EQ(m.referencedMessage->content, "first");
    // The inner reply has referenced_message as null, which ends the chain of replies.
    EXPECT_FALSE(m.referencedMessage->referencedMessage);

    ASSERT_EQ(m.components.size(), 1u);
    const chat::model::MessageComponent& row = m.components[0];
    EXPECT_EQ(row.type, chat::model::ComponentType::actionRow);
    // One row with three children. The children are read by the same rules as the row, and their
    // types 2, 3 and 8 map to button, string select and channel select.
    ASSERT_EQ(row.components.size(), 3u);
    EXPECT_EQ(row.components[0].type, chat::model::ComponentType::button);
    EXPECT_EQ(row.components[0].label, "Go");
    EXPECT_EQ(row.components[0].emoji->json, R"({"name": "x"})");
    EXPECT_EQ(row.components[1].type, chat::model::ComponentType::stringSelect);
    EXPECT_EQ(row.components[1].options.size(), 1u);
    EXPECT_EQ(row.components[1].minValues, 1);
    EXPECT_EQ(row.components[2].type, chat::model::ComponentType::channelSelect);
    EXPECT_EQ(row.components[2].channelTypes, (std::vector<int64_t>{0, 5}));
}

// What null leaves behind depends on the field: an optional stays empty, while a plain string such
// as id or content has no absent state and reads as "".
TEST(DecodeIncomingMessage, NullReadsAsAbsent) {
    auto decoded = chat::model::decodeIncomingMessage(
        R"({"id": null, "channel_id": "1", "guild_id": null, "author": null, "member": null,
            "content": null, "edited_timestamp": null, "tts": null, "mentions": null,
            "embeds": [null], "referenced_message": null, "components": null, "type": null})");
    ASSERT_TRUE(decoded) << decoded.error().text;
    EXPECT_EQ(decoded->channelId, "1");
    EXPECT_EQ(decoded->id, "");
    EXPECT_FALSE(decoded->guildId);
    EXPECT_FALSE(decoded->author);
    EXPECT_FALSE(decoded->member);
    EXPECT_EQ(decoded->content, "");
    // The payload has one embed, and it is null. A null element is dropped, so the list ends empty
    // and does not hold one blank embed.
    EXPECT_TRUE(decoded->embeds.empty());
    EXPECT_FALSE(decoded->referencedMessage);

    // A whole payload of null is an empty record.
    auto empty = chat::model::decodeIncomingMessage("null");
    ASSERT_TRUE(empty) << empty.error().text;
    EXPECT_FALSE(empty->author);
}

TEST(DecodeIncomingMessage, FailsWholeOnAnyFault) {
    // The cases compare the whole text, so a change of wording in the decoder's type error shows
    // up here.
    const std::string wrongType = "The JSON element does not have the requested type.";
    struct Case {
        std::string json;
        std::string error;
    };
    // Some rows are less plain than a wrong type. 99999999999999999999 does not fit 64 bits and
    // counts as a type fault, as does the broken literal nul. A component without a type reads as
    // type 0, which is unknown. In the row with type -1 the valid child comes first, and the error
    // still names the row's own type.
    const std::vector<Case> cases = {
        {R"({"content": 5})", wrongType},
        {R"({"channel_id": 777})", wrongType},
        {R"({"tts": "yes"})", wrongType},
        {R"({"type": "0"})", wrongType},
        {R"({"author": "42"})", wrongType},
        {R"({"author": {"id": 42}})", wrongType},
        {R"({"author": {"bot": 1}})", wrongType},
        {R"({"mentions": {"id": "1"}})", wrongType},
        {R"({"mentions": ["1"]})", wrongType},
        {R"({"mention_roles": [1]})", wrongType},
        {R"({"embeds": {}})", wrongType},
        {R"({"embeds": ["x"]})", wrongType},
        {R"({"member": {"roles": "61"}})", wrongType},
        {R"({"referenced_message": {"content": false}})", wrongType},
        {R"({"components": [{"type": 9}]})", "unknown component type: 9"},
        {R"({"components": [{"type": 0}]})", "unknown component type: 0"},
        {R"({"components": [{"custom_id": "no type"}]})", "unknown component type: 0"},
        {R"({"components": [{"type": 1, "components": [{"type": 2}, {"type": 12}]}]})",
         "unknown component type: 12"},
        {R"({"components": [{"components": [{"type": 2}], "type": -1}]})",
         "unknown component type: -1"},
        {R"({"referenced_message": {"components": [{"type": 9}]}})", "unknown component type: 9"},
        {R"({"components": [{"type": "1"}]})", wrongType},
        {R"({"components": {"type": 1}})", wrongType},
        {R"({"flags": 1.5})", wrongType},
        {R"({"flags": 99999999999999999999})", wrongType},
        {R"({"content": nul})", wrongType},
        {R"(["content"])", wrongType},
        {R"("text")", wrongType},
        {R"({"content": "ping"} {"content": "pong"})",
         "Unexpected trailing content in the JSON input."},
        {R"({"content": "ping")",
         "The JSON document has an improper structure: missing or superfluous commas, braces, "
         "missing keys, etc."},
        {"", "Empty: no JSON found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        // The fault comes after fields that decoded, and none of them survives.
        std::string json = c.json;
        // Only a text that opens an object can take extra members. {"content": 5} becomes an
        // object with author, content "ping", channel_id and then content 5, so a repeated key
        // must still be checked the second time. The inserted text ends in a comma, which is valid
        // because every object among the cases has at least one member of its own.
        if (json.size() > 1 && json.front() == '{') {
            json.insert(1, R"("author": {"id": "42"}, "content": "ping", "channel_id": "7", )");
        }
        auto decoded = chat::model::decodeIncomingMessage(json);
        ASSERT_FALSE(decoded);
        // An unknown component type is reported under the same kind as broken JSON, so only the
        // text tells them apart.
        EXPECT_EQ(decoded.error().kind, ErrorKind::parse);
        EXPECT_EQ(decoded.error().text, c.error);

        // A failed decodeIncomingMessage hands back no message to look into. Decoding into a
        // record owned by the test shows the state that a failure leaves: the three inserted
        // fields must be back at their defaults.
        chat::model::IncomingMessage record;
        ASSERT_FALSE(chat::model::decodeRecord(json, record));
        EXPECT_FALSE(record.author);
        EXPECT_EQ(record.content, "");
        EXPECT_EQ(record.channelId, "");
    }
}

// Both texts are well formed and use known types, so depth is the only reason left to refuse them.
// The test fixes that 64 levels are too many, not where the limit lies or what the error says.
TEST(DecodeIncomingMessage, NestingIsBounded) {
    std::string rows;
    // Each pass opens an object and an array, and the second loop closes both with "]}". The 64
    // rows thus add 128 levels of JSON around one button.
    for (int i = 0; i < 64; ++i) rows += R"({"type": 1, "components": [)";
    rows += R"({"type": 2})";
    for (int i = 0; i < 64; ++i) rows += "]}";
    EXPECT_FALSE(chat::model::decodeIncomingMessage(R"({"components": [)" + rows + "]}"));

    std::string replies = R"({"content": "last"})";
    // Built from the inside out: each pass wraps the text so far as the reply of a new message,
    // which gives 65 messages in one another.
    for (int i = 0; i < 64; ++i) replies = R"({"referenced_message": )" + replies + "}";
    EXPECT_FALSE(chat::model::decodeIncomingMessage(replies));
}

// The reader looks past the end of its text; a text without spare bytes behind it must still
// decode, and every prefix of a message must fail cleanly (run under the address sanitizer).
TEST(DecodeIncomingMessage, ReadsTextsWithNoSpareBytes) {
    for (size_t length = 0; length <= fullMessage.size(); ++length) {
        // The heap block is exactly as long as the text, so the sanitizer catches a read even one
        // byte past it. Length 0 still gets a block of one byte, but the view passed on is empty.
        auto exact = std::make_unique<char[]>(length == 0 ? 1 : length);
        std::copy_n(fullMessage.data(), length, exact.get());
        auto decoded = chat::model::decodeIncomingMessage(std::string_view(exact.get(), length));
        // The last character of the fixture is the brace that closes the message, so every shorter
        // prefix is incomplete and only the full length may decode.
        ASSERT_EQ(decoded.has_value(), length == fullMessage.size()) << length;
    }
    std::string spare = fullMessage;
    // The same text with at least 4096 bytes reserved behind it: the result must not depend on
    // whether there is room to spare.
    spare.reserve(spare.size() + 4096);
    chat::model::IncomingMessage record;
    ASSERT_TRUE(chat::model::decodeRecord(spare, record));
    EXPECT_EQ(record.content, "ping");
}

TEST(DecodeRecord, ReadyCarriesSessionUserAndShard) {
    chat::model::ReadyRecord ready;
    auto decoded = chat::model::decodeRecord(
        R"({"v": 9, "user_settings": {}, "user": {"verified": true, "username": "pingbot", "mfa_enabled": false,
            "id": "100", "flags": 0, "email": null, "discriminator": "1234", "bot": true, "avatar": null},
            "session_type": "normal", "session_id": "abc123", "resume_gateway_url": "wss://resume.example",
            "relationships": [], "private_channels": [], "presences": [],
            "guilds": [{"unavailable": true, "id": "300"}, {"unavailable": true, "id": "301"}],
            "guild_join_requests": [], "geo_ordered_rtc_regions": ["a"],
            "application": {"id": "100", "flags": 0}, "_trace": ["[\"gateway\"]"], "shard": [0, 1]})",
        ready);
    ASSERT_TRUE(decoded) << decoded.error().text;
    EXPECT_EQ(ready.v, 9);
    EXPECT_EQ(ready.sessionId, "abc123");
    EXPECT_EQ(ready.resumeGatewayUrl, "wss://resume.example");
    ASSERT_TRUE(ready.user);
    EXPECT_EQ(ready.user->id, "100");
    EXPECT_TRUE(ready.user->bot);
    EXPECT_EQ(ready.user->verified, true);
    // The array [0, 1] becomes a pair in the order sent.
    EXPECT_EQ(ready.shard, (std::pair<int64_t, int64_t>{0, 1}));
    EXPECT_EQ(ready.guilds.size(), 2u);
    EXPECT_EQ(ready.guilds[1].json, R"({"unavailable": true, "id": "301"})");
    EXPECT_EQ(ready.application->id, "100");

    // A fault keeps what came before it.
    chat::model::ReadyRecord partial;
    // Fields are taken in the order of the text. session_id and user come before the faulty shard
    // and stay, while v comes after it and keeps its default 0. A message record differs here,
    // since a fault clears it.
    auto failed = chat::model::decodeRecord(
        R"({"session_id": "s1", "user": {"id": "7"}, "shard": [0], "v": 9})", partial);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text, "shard is not a pair of integers");
    EXPECT_EQ(partial.sessionId, "s1");
    EXPECT_EQ(partial.user->id, "7");
    EXPECT_EQ(partial.v, 0);

    chat::model::ReadyRecord wrongGuilds;
    // Guilds are kept as raw text, yet each element must still be an object: an array in its place
    // fails the decode.
    EXPECT_FALSE(chat::model::decodeRecord(R"({"guilds": [["300"]]})", wrongGuilds));
}

TEST(DecodeRecord, OtherKinds) {
    chat::model::MessageDeleteBulk bulk;
    ASSERT_TRUE(chat::model::decodeRecord(
        R"({"ids": ["1", "2"], "channel_id": "7", "guild_id": "3"})", bulk));
    EXPECT_EQ(bulk.ids, (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(bulk.channelId, "7");

    chat::model::MessageDelete deleted;
    ASSERT_TRUE(chat::model::decodeRecord(R"({"id": "1", "channel_id": "7"})", deleted));
    EXPECT_EQ(deleted.id, "1");
    // A key that is missing leaves the optional empty, just as a null does.
    EXPECT_FALSE(deleted.guildId);

    chat::model::UserUpdate user;
    ASSERT_TRUE(chat::model::decodeRecord(R"({"id": "100", "username": "renamed"})", user));
    // The payload is the user object itself, with no key around it, and the record holds it under
    // user.
    EXPECT_EQ(user.user.username, "renamed");

    chat::model::MessageUpdate update;
    ASSERT_TRUE(chat::model::decodeRecord(R"({"id": "1", "channel_id": "7", "content": "edited"})",
                                          update));
    EXPECT_EQ(update.message.content, "edited");
    // The record is reused on purpose: it still holds "edited" from the decode before, and the new
    // text gives content again ahead of the bad component. The empty content below shows that
    // neither value outlives the failure.
    ASSERT_FALSE(
        chat::model::decodeRecord(R"({"content": "edited", "components": [{"type": 9}]})", update));
    EXPECT_EQ(update.message.content, "");

    // A slash command in a guild, as Discord sends it.
    chat::model::InteractionCreate interaction;
    auto decoded = chat::model::decodeRecord(
        R"({"version": 1, "type": 2, "token": "aW50ZXJhY3Rpb24", "id": "900", "guild_id": "3",
            "channel_id": "7", "application_id": "100", "app_permissions": "2048",
            "entitlements": [], "locale": "en-US", "guild_locale": "en-US",
            "member": {"user": {"id": "55", "username": "alice"}, "roles": [],
                       "joined_at": "2026-01-01T00:00:00.000000+00:00", "deaf": false,
                       "mute": false, "permissions": "2048"},
            "data": {"type": 1, "name": "ping", "id": "800"}})",
        interaction);
    ASSERT_TRUE(decoded) << decoded.error().text;
    EXPECT_EQ(interaction.id, "900");
    // The payload's type 2 must equal the enumerator's value, as the record stores the plain
    // integer.
    EXPECT_EQ(interaction.type,
              static_cast<int64_t>(chat::model::InteractionType::applicationCommand));
    EXPECT_EQ(interaction.token, "aW50ZXJhY3Rpb24");
    EXPECT_EQ(interaction.applicationId, "100");
    EXPECT_EQ(interaction.channelId, "7");
    ASSERT_TRUE(interaction.data);
    EXPECT_EQ(interaction.data->name, "ping");
    EXPECT_EQ(interaction.data->type, 1);
    // The user of a guild interaction sits inside member. The check stops at an empty member, so
    // user is looked at only when there is one.
    ASSERT_TRUE(interaction.member && interaction.member->user);
    EXPECT_EQ(interaction.member->user->id, "55");
    ASSERT_FALSE(chat::model::decodeRecord(R"({"id": "900", "data": {"name": 5}})", interaction));

    chat::model::ResumedRecord resumed;
    // Nothing from this payload needs to be stored: an object with only unknown keys passes, and
    // so does null. The top level must still not be an array, even an empty one.
    EXPECT_TRUE(chat::model::decodeRecord(R"({"_trace": ["x"]})", resumed));
    EXPECT_TRUE(chat::model::decodeRecord("null", resumed));
    EXPECT_FALSE(chat::model::decodeRecord("[]", resumed));
}

}  // namespace
}  // namespace pingbot::chat
