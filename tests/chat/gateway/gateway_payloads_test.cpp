// The payloads the gateway sends, byte for byte, and the JSON string writer under them.

#include "chat/gateway/gateway_payloads.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json_writer.hpp"
#include "chat/gateway/gateway_decode.hpp"
#include "testkit/fake_gateway.hpp"

namespace pingbot::chat {
namespace {

// Compares the complete text, so a changed order, a default left out or a missing final newline
// fails. Members without a value are still written, as empty strings, zeros, null or {}, while an
// unset shard is left out entirely.
TEST(GatewayPayloads, IdentifyHasEveryMemberInOrderAndNoShard) {
    chat::gateway::IdentifySettings settings;
    settings.token = "Bot a<b>&c";
    settings.browser = "pingbot 0.1.0";
    settings.intents = 512;
    EXPECT_EQ(
        chat::gateway::identifyPayload(settings),
        R"({"op":2,"d":{"token":"Bot a\u003cb\u003e\u0026c","properties":{"$os":"linux",)"
        R"("$browser":"pingbot 0.1.0","$device":"","$referer":"","$referring_domain":""},)"
        R"("compress":true,"large_threshold":250,"presence":{"since":0,"game":{"name":"","type":0,)"
        R"("created_at":"0001-01-01T00:00:00Z","timestamps":{},"emoji":{"id":"","name":"","roles":null,)"
        R"("user":null,"require_colons":false,"managed":false,"animated":false,"available":false},)"
        R"("party":{},"assets":{},"secrets":{}},"status":"","afk":false},"intents":512}})"
        "\n");
    // The pair becomes an array in the given order, placed between large_threshold and presence.
    settings.shard = std::pair{1, 4};
    EXPECT_NE(chat::gateway::identifyPayload(settings).find(
                  R"("large_threshold":250,"shard":[1,4],"presence")"),
              std::string::npos);
    // The debug dump never shows the token.
    EXPECT_EQ(chat::gateway::describeIdentify(settings).find("a<b>"), std::string::npos);
}

TEST(GatewayPayloads, ResumeAndHeartbeat) {
    EXPECT_EQ(chat::gateway::resumePayload("Bot t", "abc", 42),
              R"({"op":6,"d":{"token":"Bot t","session_id":"abc","seq":42}})"
              "\n");
    // Zero is written as a number, not as null.
    EXPECT_EQ(chat::gateway::heartbeatPayload(0), "{\"op\":1,\"d\":0}\n");
    // This is 2^53 + 1, the first whole number a double cannot hold. If the sequence passed
    // through floating point, it would come out ending in 992.
    EXPECT_EQ(chat::gateway::heartbeatPayload(9007199254740993),
              "{\"op\":1,\"d\":9007199254740993}\n");
}

TEST(JsonWriter, EscapesControlsMarkupAndInvalidUtf8) {
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"plain", R"("plain")"},
        {"q\"b\\", R"("q\"b\\")"},
        {"\n\r\t\x01\x1f", R"("\n\r\t\u0001\u001f")"},
        {"<>&", R"("\u003c\u003e\u0026")"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
         "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
        {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
        {"a\xff"
         "b\xc3",
         R"("a\ufffdb\ufffd")"},
        {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // a surrogate is not valid UTF-8
        {std::string("nul\0", 4), R"("nul\u0000")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        std::string out;
        // Appends to the string it is given, quotes included, so each case starts with an empty
        // one.
        base::appendJsonString(out, c.in);
        EXPECT_EQ(out, c.out);
    }
}

// A dispatch whose "t" comes first has its record decoded in the same pass, equal to the one
// decoded from its "d" text; anything unusual leaves the record to be decoded later, as before,
// with the message itself read exactly as without the one pass.
TEST(GatewayDecode, OnePassGivesTheRecordOrLeavesItForLater) {
    struct Case {
        std::string json;
        bool decodedInPass;
        std::string d;
    };
    const std::string message =
        R"({"id":"9","content":"ping","author":{"id":"4"},"channel_id":"7"})";
    // The record comes in the same pass only if a known "t" stands before "d", the decoding
    // succeeds and no later "t" follows. The place of "s" does not matter, and null is accepted as
    // the "d" of MESSAGE_DELETE. Spaces around "d" are not part of its text.
    const std::vector<Case> cases = {
        {R"({"t":"MESSAGE_CREATE","s":3,"op":0,"d":)" + message + "}", true, message},
        {R"({"t":"MESSAGE_CREATE","s":3,"op":0,"d": )" + message + R"(  , "x":1})", true, message},
        {R"({"t":"MESSAGE_DELETE","op":0,"d":null,"s":4})", true, "null"},
        {R"({"op":0,"s":3,"d":)" + message + R"(,"t":"MESSAGE_CREATE"})", false, message},
        {R"({"t":"SOMETHING_NEW","op":0,"d":)" + message + "}", false, message},
        {R"({"t":"MESSAGE_CREATE","op":0,"d":{"components":[{"type":99}]}})", false,
         R"({"components":[{"type":99}]})"},
        {R"({"t":"MESSAGE_CREATE","op":0,"d":{"content":tru}})", false, R"({"content":tru})"},
        {R"({"t":"MESSAGE_CREATE","op":0,"d":)" + message + R"(,"t":"READY"})", false, message},
        {R"({"t":"MESSAGE_CREATE","op":0,"d":5})", false, "5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        // New for each case: it stays null unless the pass delivers a record.
        std::shared_ptr<model::EventRecord> record;
        auto decoded = chat::gateway::decodeGatewayJson(c.json, &record);
        // The reading without a record pointer is the reference; asking for a record must not
        // change the outcome or the message.
        auto plain = chat::gateway::decodeGatewayJson(c.json);
        ASSERT_EQ(decoded.has_value(), plain.has_value());
        // If both readings refuse a text, there is no message to compare and the remaining
        // expectations of the case are not checked.
        if (!decoded) continue;
        EXPECT_EQ(decoded->d(), c.d);
        EXPECT_EQ(decoded->d(), plain->d());
        EXPECT_EQ(decoded->t, plain->t);
        EXPECT_EQ(decoded->s, plain->s);
        EXPECT_EQ(record != nullptr, c.decodedInPass);
        if (!record) continue;
        // The same record as from the text.
        const model::EventKind* kind = model::findEventKind(decoded->t);
        ASSERT_NE(kind, nullptr);
        model::EventRecord fromText;
        // Decodes the expected "d" text separately, so the record from the one pass is compared
        // with an independent result.
        ASSERT_TRUE(kind->decode(model::JsonText(std::string(c.d)), fromText));
        ASSERT_EQ(record->index(), fromText.index());
        // Fields are compared for messages only; for the MESSAGE_DELETE case the kind of record is
        // all that is checked.
        if (const auto* m = std::get_if<model::IncomingMessage>(record.get())) {
            const auto& expected = std::get<model::IncomingMessage>(fromText);
            EXPECT_EQ(m->id, expected.id);
            EXPECT_EQ(m->content, expected.content);
            EXPECT_EQ(m->channelId, expected.channelId);
            ASSERT_TRUE(m->author);
            EXPECT_EQ(m->author->id, "4");
        }
    }
}

// Malformed "d" texts on which a record decoder stops elsewhere than the ordinary reading's skip
// of "d" (found by fuzzing: one read a byte before the message, one read the envelope
// differently): the one pass gives up, and the message reads as without it.
TEST(GatewayDecode, OnePassGivesUpWhereTheDecoderAndTheSkipPartWays) {
    // Keep these byte for byte: the test depends on where each reader stops, and tidying the text
    // would move those places.
    const std::vector<std::string> cases = {
        R"({"t":"READY","s":1,"Ap":0,"d":{"v":8,"user":{")d":,"discriminhtor":MESSAGE_UPDATE],)"
        R"("sessi3n_ichannelqidveop":"contetor":MESSAGE_UPDATE],"sessi3n_ichannelqidveop":)"
        R"("content\"t":d"e":[]}}d"-"1","unavailab,&mfa_enant\"t":d"e":[]}}d"-"1","unavailab,&mfa_enab)",
        R"({"op":1,"s":4,"t":"RESUMED","d":{"_tr":0,"s":],"t":"REace":[]}})",
    };
    for (const auto& json : cases) {
        SCOPED_TRACE(json);
        std::shared_ptr<model::EventRecord> record;
        auto decoded = chat::gateway::decodeGatewayJson(json, &record);
        auto plain = chat::gateway::decodeGatewayJson(json);
        ASSERT_EQ(decoded.has_value(), plain.has_value());
        // Stands before the early continue, so no record may be handed out for a refused text
        // either.
        EXPECT_EQ(record, nullptr);
        if (!decoded) continue;
        EXPECT_EQ(decoded->op, plain->op);
        EXPECT_EQ(decoded->s, plain->s);
        EXPECT_EQ(decoded->t, plain->t);
        EXPECT_EQ(decoded->d(), plain->d());
    }
}

TEST(GatewayDecode, ReadsTheFourMembersOfTheFirstValue) {
    struct Case {
        std::string json;
        int64_t op, s;
        std::string t, d;
    };
    // A member that is absent or null reads as 0 or as empty text. Reading stops after the first
    // value, so the second object in the third case does not turn op 10 into 1, and spaces around
    // "d" are trimmed, giving "251".
    const std::vector<Case> cases = {
        {R"({"op":0,"s":5,"t":"READY","d":{"a":[1,2]}})", 0, 5, "READY", R"({"a":[1,2]})"},
        {R"({"t":null,"s":null,"op":11})", 11, 0, "", ""},
        {R"({"op":10,"d":{"heartbeat_interval":41250}} {"op":1})", 10, 0, "",
         R"({"heartbeat_interval":41250})"},
        {R"({"op":9,"d":false ,"x":{"y":1}})", 9, 0, "", "false"},
        {R"({"op":1,"d":  251 })", 1, 0, "", "251"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto decoded = chat::gateway::decodeGatewayJson(c.json);
        ASSERT_TRUE(decoded.has_value()) << decoded.error().text;
        EXPECT_EQ(decoded->op, c.op);
        EXPECT_EQ(decoded->s, c.s);
        EXPECT_EQ(decoded->t, c.t);
        EXPECT_EQ(decoded->d(), c.d);
        // The raw text is kept whole, including whatever follows the first value.
        EXPECT_EQ(decoded->raw, c.json);
    }
    // Not an object, a member of the wrong type, or a broken "d". The last three show that "d"
    // must be well formed although it is only kept as text.
    for (std::string bad :
         {"", "not json", "[1,2]", R"({"op":"zero"})", R"({"op":0,"t":5})", R"({"op":0,"d":tru})",
          R"({"op":0,"d":{"a":)", R"({"op":0,"d":"open)"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(chat::gateway::decodeGatewayJson(bad).has_value());
    }
}

TEST(GatewayDecode, ZlibHeaderFailuresAreToldApartFromStreamFailures) {
    // Inflated successfully first, so the failure of its shortened copy below can come only from
    // the missing bytes.
    std::string good = testing::zlibCompress(R"({"op":11})");
    auto inflated = chat::gateway::inflateZlibMessage(good, 1024);
    ASSERT_TRUE(inflated.has_value());
    EXPECT_EQ(*inflated, R"({"op":11})");
    struct Case {
        std::string bytes;
        chat::gateway::GatewayDecodeStage stage;
    };
    // A header is two bytes, so one byte or none fails there, and so does plain JSON, whose first
    // byte names no known method. "\x78\x9c" is a valid header (30876, a multiple of 31), so the
    // failure moves to the payload. Cutting three bytes damages only the four-byte checksum at the
    // end, and that too must be an error.
    const std::vector<Case> cases = {
        {"", chat::gateway::GatewayDecodeStage::header},
        {"\x78", chat::gateway::GatewayDecodeStage::header},
        {"{\"op\":1}", chat::gateway::GatewayDecodeStage::header},
        {"\x78\x9c", chat::gateway::GatewayDecodeStage::payload},
        {good.substr(0, good.size() - 3), chat::gateway::GatewayDecodeStage::payload},
        {"\x78\x9c\xff\xff\xff", chat::gateway::GatewayDecodeStage::payload},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.bytes));
        auto failed = chat::gateway::inflateZlibMessage(c.bytes, 1024);
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error().stage, c.stage);
    }
}

// A small message may stand for gigabytes: inflating stops at the bound, exactly.
TEST(GatewayDecode, InflatingStopsAtTheBound) {
    const std::string zeros(1 << 20, '0');
    const std::string bomb = testing::zlibCompress(zeros);
    // Confirms that the input is as small as the test needs: over a million characters packed into
    // less than 4096 bytes.
    ASSERT_LT(bomb.size(), 4096u);
    // The limit is inclusive: a message of exactly 1048576 bytes passes.
    auto exact = chat::gateway::inflateZlibMessage(bomb, zeros.size());
    ASSERT_TRUE(exact.has_value());
    EXPECT_EQ(exact->size(), zeros.size());
    // One byte less is refused with a stage of its own, so a caller can tell an oversized message
    // from a damaged one. The text names the limit, 1048575, not the size reached.
    auto over = chat::gateway::inflateZlibMessage(bomb, zeros.size() - 1);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().stage, chat::gateway::GatewayDecodeStage::tooBig);
    EXPECT_EQ(over.error().error.text,
              fmt::format("zlib: message inflates to more than {} bytes", zeros.size() - 1));
}

}  // namespace
}  // namespace pingbot::chat
