// The WebSocket layer's pure parts, in memory: the frame guard fed the same byte streams cut at
// every point, the upgrade answer check on a table of answers, the upgrade request, and
// permessage-deflate inflation with its bound.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testkit/websocket_server.hpp"
#include "websocket/websocket_connection.hpp"
#include "websocket/websocket_frame_guard.hpp"
#include "websocket/websocket_handshake.hpp"
#include "websocket/websocket_inflate.hpp"
#include "websocket/websocket_url.hpp"

namespace pingbot {
namespace {

using testing::webSocketFrame;
using testing::WsOpcode;
using websocket::FrameGuard;

// 16 MiB, the bound used wherever a test sets none of its own; the row for an oversized length
// expects it as 16777216 in its text.
constexpr uint64_t roomy = 1 << 24;

// `rsv` is the three reserved bits read as a number: 4 is RSV1, which marks a compressed message,
// 2 is RSV2 and 1 is RSV3. Frames come out unmasked, as a server sends them.
std::string frame(int opcode, std::string_view payload, bool fin = true, int rsv = 0) {
    return webSocketFrame(opcode, payload, fin, rsv);
}

// The code goes first in network byte order: 4001 is 0x0fa1, so the bytes are 0f a1, and the
// reason follows as it is.
std::string closePayload(int code, std::string_view reason = {}) {
    std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
    return payload + std::string(reason);
}

std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out += static_cast<char>(v);
    return out;
}

std::string hex(std::string_view text) {
    std::string out;
    // Read as unsigned char, since a negative char would not print as two hex digits; the bytes of
    // U+0080 become c2 80.
    for (unsigned char c : text) out += fmt::format("{:02x} ", c);
    return out;
}

// ---- the frame guard ---------------------------------------------------------------------------

// What the guard made of a whole stream, however it was cut.
struct Outcome {
    size_t passed = 0;  // the stream's first `passed` bytes went on to the codec
    std::optional<std::string> violation;
    int violationCode = 0;
    std::optional<int> closeCode;
    std::string closeReason;

    bool operator==(const Outcome&) const = default;
};

// googletest finds this operator and prints an outcome with it when a comparison fails, in place
// of raw bytes.
std::ostream& operator<<(std::ostream& out, const Outcome& o) {
    out << "{passed " << o.passed;
    if (o.violation) out << ", violation \"" << *o.violation << "\" " << o.violationCode;
    if (o.closeCode) out << ", close " << *o.closeCode << " \"" << o.closeReason << "\"";
    return out << "}";
}

// Feeds `stream` cut before each offset in `cuts` (ascending). Passed bytes must form one
// prefix of the stream: once the guard holds back part of a piece, nothing later passes.
Outcome feed(std::string_view stream, const std::vector<size_t>& cuts, bool compressed = false,
             uint64_t maxMessage = roomy) {
    websocket::FrameGuard guard(compressed, maxMessage);
    Outcome outcome;
    // Set by the first piece that does not pass in full. From then on every piece must pass 0
    // bytes, or the codec would see a stream with a hole in it.
    bool stopped = false;
    size_t begin = 0;
    // Hands the guard the bytes from `begin` up to `end`, and moves `begin` on even when only part
    // of them passed: held bytes are not offered again.
    auto piece = [&](size_t end) {
        std::string_view chunk = stream.substr(begin, end - begin);
        size_t passed = guard.inspect(chunk);
        EXPECT_LE(passed, chunk.size());
        if (stopped) {
            EXPECT_EQ(passed, 0u) << "bytes passed after the guard held some back, at " << begin;
        } else {
            outcome.passed += passed;
            stopped = passed < chunk.size();
        }
        begin = end;
    };
    for (size_t cut : cuts) piece(cut);
    piece(stream.size());
    // A finished guard lets nothing more through.
    if (guard.finished()) {
        EXPECT_EQ(guard.inspect(frame(WsOpcode::text, "later")), 0u);
    }
    if (const auto& v = guard.violation()) {
        outcome.violation = v->text;
        outcome.violationCode = v->closeCode;
    }
    if (const auto& c = guard.peerClose()) {
        outcome.closeCode = c->code;
        outcome.closeReason = c->reason;
    }
    // A stream ends in one way only: broken by a violation or closed by the peer, not both.
    EXPECT_FALSE(outcome.violation && outcome.closeCode);
    return outcome;
}

// Every way of cutting `stream` in two, byte by byte, and (for short streams) in three.
std::vector<std::vector<size_t>> cuttings(size_t size) {
    std::vector<std::vector<size_t>> all = {{}};
    std::vector<size_t> everyByte;
    for (size_t i = 1; i < size; ++i) {
        all.push_back({i});
        everyByte.push_back(i);
    }
    all.push_back(everyByte);
    // Cutting in three grows with the square of the size: 96 bytes already give 95 * 94 / 2 = 4465
    // pairs, each a full run of the stream.
    if (size <= 96) {
        for (size_t i = 1; i < size; ++i)
            for (size_t j = i + 1; j < size; ++j) all.push_back({i, j});
    }
    return all;
}

// The outcome of the whole stream, after checking that no cutting changes it.
Outcome outcomeOfEveryCutting(std::string_view stream, bool compressed = false,
                              uint64_t maxMessage = roomy) {
    Outcome whole = feed(stream, {}, compressed, maxMessage);
    for (const auto& cuts : cuttings(stream.size())) {
        Outcome cut = feed(stream, cuts, compressed, maxMessage);
        if (cut != whole) {
            std::string at;
            for (size_t c : cuts) at += std::to_string(c) + " ";
            ADD_FAILURE() << "cut at " << at << "gives " << cut << ", whole gives " << whole;
            break;
        }
    }
    return whole;
}

// Everything up to `passed` went through and the stream goes on.
Outcome open(size_t passed) { return Outcome{passed, std::nullopt, 0, std::nullopt, ""}; }

// Expects a stream stopped by a fault. 1002, protocol error, is the code in all rows but those for
// invalid UTF-8 (1007) and oversized messages (1009).
Outcome violation(size_t passed, std::string text, int code = 1002) {
    return Outcome{passed, std::move(text), code, std::nullopt, ""};
}

Outcome closed(size_t passed, int code, std::string reason = "") {
    return Outcome{passed, std::nullopt, 0, code, std::move(reason)};
}

TEST(FrameGuard, PassesDataAndKeepsTheCloseFrameWhereverTheStreamIsCut) {
    // Inside headers, inside 16- and 64-bit lengths, between fragments, a ping between
    // fragments, and a close frame whose reason has a character of several bytes.
    const std::string data = frame(WsOpcode::text, "hel", false) + frame(WsOpcode::ping, "p") +
                             frame(WsOpcode::continuation, "lo", false) +
                             frame(WsOpcode::pong, "") + frame(WsOpcode::continuation, "", true) +
                             frame(WsOpcode::binary, std::string(130, 'b'));
    const std::string close =
        frame(WsOpcode::close, closePayload(4001, "caf\xc3\xa9 ferm\xc3\xa9"));
    // The text frame behind the close is there to be held back: `passed` ends at data.size(), 150
    // bytes, before the close frame.
    EXPECT_EQ(outcomeOfEveryCutting(data + close + frame(WsOpcode::text, "after")),
              closed(data.size(), 4001, "caf\xc3\xa9 ferm\xc3\xa9"));
    // Data alone: everything passes and the stream goes on.
    EXPECT_EQ(outcomeOfEveryCutting(data), open(data.size()));
}

TEST(FrameGuard, ReadsLongLengthsCutInsideThem) {
    // Too long to cut everywhere: cut inside the extended lengths and around payload edges.
    const std::string big = frame(WsOpcode::binary, std::string(70000, 'x'));
    // 65535 is the longest payload with a 16-bit length and so a 4-byte header; the 70000 bytes
    // above need the 64-bit length and a 10-byte header.
    const std::string medium = frame(WsOpcode::text, std::string(65535, 'y'));
    const std::string close = frame(WsOpcode::close, "");
    const std::string stream = big + medium + close;
    // The first list cuts after each byte of the 10-byte header and once inside the payload; the
    // others also reach the ends of the payloads and the later headers.
    for (const std::vector<size_t>& cuts :
         std::vector<std::vector<size_t>>{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},
                                          {5, big.size() - 1, big.size() + 1, big.size() + 3},
                                          {big.size() + 2, big.size() + 4, stream.size() - 1},
                                          {10, big.size() + medium.size() + 1}}) {
        // A close frame without payload carries no code and is reported as 1005.
        EXPECT_EQ(feed(stream, cuts), closed(big.size() + medium.size(), 1005));
    }
    // The message bound applies to the length read from the extended field.
    EXPECT_EQ(feed(big, {3, 7}, false, 69999),
              violation(9, "message longer than 69999 bytes", 1009));
    EXPECT_EQ(feed(big, {3, 7}, false, 70000), open(big.size()));
}

// Each violation behind a good frame: bytes pass up to the byte that revealed it (a close
// frame's bytes never pass), and its text and close code are exact.
TEST(FrameGuard, NamesEachViolationAtItsFirstByte) {
    struct Case {
        std::string bytes;
        // The last header byte is the one held back: 1 byte passes of a two-byte header, 3 of a
        // four-byte one and 9 of a ten-byte one, plus the whole frames in front. An unfinished
        // text frame "a" of 3 bytes with a bad continuation behind it makes 3 + 1 = 4. Of a close
        // frame nothing passes, so 0.
        size_t passes;  // of `bytes`, after the good frame in front
        std::string text;
        int code = 1002;
        // Whether compression was negotiated. Rows with a wrong bit set it too, to show that
        // negotiation frees RSV1 alone, and that only on the first frame of a data message.
        bool compressed = false;
    };
    // The last argument is a masking key; the mask bit that comes with it is refused, as only a
    // client masks its frames.
    const std::string masked = webSocketFrame(WsOpcode::text, "hi", true, 0, 0x01020304);
    // The rows built with bytes() spell their lengths by hand. 0x7e 00 7d gives 125 in 16 bits
    // although it fits in 7, and 0x7f with 0xffff gives 65535 in 64 bits although 16 are enough.
    // 0x80 at the front sets the top bit of a 64-bit length, and 0x01000001 is 16777217, one byte
    // over the bound. The header alone decides, so the 64-bit rows come without a payload.
    const std::vector<Case> cases = {
        {frame(3, "x"), 1, "unknown opcode 3"},
        {frame(0xb, ""), 1, "unknown opcode 11"},
        {frame(0xf, "x", true, 4), 1, "unknown opcode 15", 1002, true},
        {frame(WsOpcode::text, "hi", true, 4), 1, "reserved bits set in a frame header (RSV 100)"},
        {frame(WsOpcode::text, "hi", true, 2), 1, "reserved bits set in a frame header (RSV 010)",
         1002, true},
        {frame(WsOpcode::binary, "hi", true, 1), 1, "reserved bits set in a frame header (RSV 001)",
         1002, true},
        {frame(WsOpcode::text, "hi", true, 5), 1, "reserved bits set in a frame header (RSV 101)",
         1002, true},
        {frame(WsOpcode::ping, "hi", true, 4), 1, "reserved bits set in a frame header (RSV 100)",
         1002, true},
        {frame(WsOpcode::close, "", true, 4), 0, "reserved bits set in a frame header (RSV 100)",
         1002, true},
        // Only a message's first frame carries the compression bit.
        {frame(WsOpcode::text, "a", false, 4) + frame(WsOpcode::continuation, "b", true, 4), 4,
         "reserved bits set in a frame header (RSV 100)", 1002, true},
        {masked, 1, "masked frame from the server"},
        {frame(WsOpcode::ping, "p", false), 1, "fragmented control frame"},
        {frame(WsOpcode::close, closePayload(1000), false), 0, "fragmented control frame"},
        {frame(WsOpcode::ping, std::string(126, 'p')), 1, "control frame longer than 125 bytes"},
        {frame(WsOpcode::pong, std::string(126, 'p')), 1, "control frame longer than 125 bytes"},
        {frame(WsOpcode::close, closePayload(1000, std::string(124, 'r'))), 0,
         "control frame longer than 125 bytes"},
        {frame(WsOpcode::continuation, "x"), 1, "continuation frame without a message to continue"},
        {frame(WsOpcode::text, "a") + frame(WsOpcode::continuation, "x"), 4,
         "continuation frame without a message to continue"},
        {frame(WsOpcode::text, "a", false) + frame(WsOpcode::ping, "") +
             frame(WsOpcode::binary, "b"),
         6, "new data frame before the final frame of the previous message"},
        {bytes({0x81, 0x7e, 0x00, 0x7d}) + std::string(125, 'h'), 3,
         "frame length not in its shortest form"},
        {bytes({0x82, 0x7f, 0, 0, 0, 0, 0, 0, 0xff, 0xff}), 9,
         "frame length not in its shortest form"},
        {bytes({0x82, 0x7f, 0x80, 0, 0, 0, 0, 0, 0, 0x01}), 9, "frame length beyond 2^63 - 1"},
        {bytes({0x82, 0x7f, 0, 0, 0, 0, 0x01, 0, 0, 0x01}), 9, "message longer than 16777216 bytes",
         1009},
        {frame(WsOpcode::close, "\x03"), 0, "close frame with a 1-byte payload"},
        {frame(WsOpcode::close, closePayload(999)), 0, "invalid close code 999"},
        {frame(WsOpcode::close, closePayload(1004)), 0, "invalid close code 1004"},
        {frame(WsOpcode::close, closePayload(1005)), 0, "invalid close code 1005"},
        {frame(WsOpcode::close, closePayload(1006)), 0, "invalid close code 1006"},
        {frame(WsOpcode::close, closePayload(1015)), 0, "invalid close code 1015"},
        {frame(WsOpcode::close, closePayload(2999)), 0, "invalid close code 2999"},
        {frame(WsOpcode::close, closePayload(5000)), 0, "invalid close code 5000"},
        {frame(WsOpcode::close, closePayload(1000, "\xff")), 0, "invalid UTF-8 in the close reason",
         1007},
        {frame(WsOpcode::close, closePayload(1000, "caf\xc3")), 0,
         "invalid UTF-8 in the close reason", 1007},
    };
    // A good frame of 6 bytes in front, so a row with passes 1 expects 7; it also puts each fault
    // behind a frame the guard has already let go.
    const std::string good = frame(WsOpcode::text, "fine");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + " in " + std::to_string(c.bytes.size()) + " bytes");
        EXPECT_EQ(outcomeOfEveryCutting(good + c.bytes, c.compressed),
                  violation(good.size() + c.passes, c.text, c.code));
    }
}

TEST(FrameGuard, AcceptsEveryCloseCodeAPeerMaySend) {
    struct Case {
        std::string payload;
        int code;
        std::string reason;
    };
    // An empty payload is reported as 1005, a code that no frame may carry itself. The longest
    // reason is 123 bytes, since a control frame holds 125 and the code takes two. 1014 is
    // accepted where the table above refuses 1015, and 3000 and 4999 are next to the refused 2999
    // and 5000.
    const std::vector<Case> cases = {
        {"", 1005, ""},
        {closePayload(1000), 1000, ""},
        {closePayload(1003, "r"), 1003, "r"},
        {closePayload(1007), 1007, ""},
        {closePayload(1014), 1014, ""},
        {closePayload(3000), 3000, ""},
        {closePayload(4999, std::string(123, 'z')), 4999, std::string(123, 'z')},
        {closePayload(1001, "\xf0\x9f\x91\x8b \xe2\x9c\x93"), 1001,
         "\xf0\x9f\x91\x8b \xe2\x9c\x93"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(outcomeOfEveryCutting(frame(WsOpcode::close, c.payload)),
                  closed(0, c.code, c.reason));
    }
}

TEST(FrameGuard, BoundsAFragmentedMessageAsAWholeAndStartsAfreshAfterIt) {
    const uint64_t bound = 10;
    // Control frames between the fragments do not count; the next message starts from zero.
    const std::string atBound = frame(WsOpcode::text, "12345", false) +
                                frame(WsOpcode::ping, "pingpingping") +
                                frame(WsOpcode::continuation, "67890");
    // The fragments add up to 5 + 5 = 10, exactly the bound, and the 12 bytes of the ping are left
    // out. Sending the message twice shows that the sum returns to zero after the final frame;
    // otherwise the second one would fail at its first fragment.
    EXPECT_EQ(outcomeOfEveryCutting(atBound + atBound, false, bound), open(2 * atBound.size()));
    const std::string over = frame(WsOpcode::text, "12345", false) + frame(WsOpcode::ping, "p") +
                             frame(WsOpcode::continuation, "678901");
    // Here the sum is 5 + 6 = 11. The stream has 18 bytes: without the 6 of the last payload and
    // the held header byte, 11 have passed, so the message is refused from the announced length,
    // before its payload is there.
    EXPECT_EQ(outcomeOfEveryCutting(over, false, bound),
              violation(over.size() - 6 - 1, "message longer than 10 bytes", 1009));
    EXPECT_EQ(outcomeOfEveryCutting(frame(WsOpcode::binary, std::string(11, 'x')), false, bound),
              violation(1, "message longer than 10 bytes", 1009));
}

TEST(FrameGuard, AcceptsTheCompressionBitOnlyOnceNegotiated) {
    // RSV1 stands on the first frame of each message only: the continuation belongs to a message
    // already marked, and the ping between is not part of it.
    const std::string compressed = frame(WsOpcode::text, "a", false, 4) +
                                   frame(WsOpcode::ping, "") + frame(WsOpcode::continuation, "b") +
                                   frame(WsOpcode::binary, "c", true, 4);
    EXPECT_EQ(outcomeOfEveryCutting(compressed, true), open(compressed.size()));
    EXPECT_EQ(outcomeOfEveryCutting(compressed, false),
              violation(1, "reserved bits set in a frame header (RSV 100)"));
}

TEST(Utf8, TellsWellFormedTextFromTheRest) {
    struct Case {
        std::string text;
        bool valid;
    };
    // The valid rows take the first and last code points of the two-, three- and four-byte forms
    // and the two neighbours of the surrogate range. The last row gives its length, as the string
    // would otherwise end at the zero byte, which is valid text itself.
    const std::vector<Case> cases = {
        {"", true},
        {"plain ascii", true},
        {"\xc2\x80", true},          // U+0080, the first of two bytes
        {"\xdf\xbf", true},          // U+07FF
        {"\xe0\xa0\x80", true},      // U+0800
        {"\xed\x9f\xbf", true},      // U+D7FF, just below the surrogates
        {"\xee\x80\x80", true},      // U+E000, just above them
        {"\xef\xbf\xbf", true},      // U+FFFF
        {"\xf0\x90\x80\x80", true},  // U+10000
        {"\xf4\x8f\xbf\xbf", true},  // U+10FFFF, the last
        {"\x80", false},             // a continuation byte alone
        {"\xc0\xaf", false},         // overlong '/'
        {"\xc1\xbf", false},
        {"\xe0\x9f\xbf", false},      // overlong U+07FF
        {"\xf0\x8f\xbf\xbf", false},  // overlong U+FFFF
        {"\xed\xa0\x80", false},      // a surrogate
        {"\xed\xbf\xbf", false},
        {"\xf4\x90\x80\x80", false},  // beyond U+10FFFF
        {"\xf5\x80\x80\x80", false},
        {"\xff", false},
        {"ab\xe2\x82", false},  // cut short at the end
        {"\xe2\x82(", false},   // cut short by a plain byte
        {std::string("a\0b", 3), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(hex(c.text));
        EXPECT_EQ(base::isValidUtf8(c.text), c.valid);
    }
}

// ---- the upgrade exchange ----------------------------------------------------------------------

TEST(UpgradeAnswer, TheAcceptKeyIsTheDigestOfKeyAndGuid) {
    // The sample pair of RFC 6455, so the digest is held against a value from outside this code.
    EXPECT_EQ(websocket::webSocketAcceptKey("dGhlIHNhbXBsZSBub25jZQ=="),
              "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    const std::string a = websocket::makeWebSocketKey(), b = websocket::makeWebSocketKey();
    EXPECT_EQ(a.size(), 24u);  // 16 bytes in base64
    // 16 bytes are five groups of three and one byte over, which base64 pads with two equal signs.
    EXPECT_TRUE(a.ends_with("=="));
    EXPECT_NE(a, b);
}

// Ends each line with CRLF and adds the blank line that closes a header block; an empty list would
// give that blank line alone.
std::string answer(const std::vector<std::string>& lines) {
    std::string block;
    for (const auto& line : lines) block += line + "\r\n";
    return block + "\r\n";
}

TEST(UpgradeAnswer, ChecksStatusHeadersKeyAndCompression) {
    const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
    const std::string accept = "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";
    const std::string bad = "websocket: bad handshake";
    // Deflate is accepted only with both no_context_takeover parameters. inflateMessage gets one
    // message and a bound and knows nothing of earlier messages, so a server that kept its window
    // between messages would send data that cannot be inflated that way.
    const std::string compression = "websocket: invalid compression negotiation";
    struct Case {
        std::string name;
        std::vector<std::string> lines;
        std::string error;  // empty: accepted
        bool deflate = false;
    };
    const std::string ok = "HTTP/1.1 101 Switching Protocols";
    const std::string up = "Upgrade: websocket", conn = "Connection: Upgrade";
    auto withExtension = [&](std::string value) {
        return std::vector<std::string>{ok, up, conn, accept, "Sec-WebSocket-Extensions: " + value};
    };
    // Many refusals are near misses: 1010 and 10 need the status compared as a whole, websocket2
    // and upgrades need whole tokens, and the accept key must match by case because base64 tells
    // letters apart by it. Header names and the words websocket and upgrade are read without
    // regard to case, and Connection may be a list, spread over several headers or with empty
    // items. A second deflate entry is held to the same terms as the first.
    const std::vector<Case> cases = {
        {"plain", {ok, up, conn, accept}, ""},
        {"no reason phrase", {"HTTP/1.1 101", up, conn, accept}, ""},
        {"headers in another order and case",
         {ok, "sec-websocket-accept:s3pPLMBiTxaQ9kYGzzhZRbK+xOo=", "CONNECTION:  UPGRADE ",
          "upgrade:\tWebSocket"},
         ""},
        {"Connection as a list", {ok, up, "Connection: keep-alive, Upgrade", accept}, ""},
        {"Connection in two headers",
         {ok, up, "Connection: keep-alive", "Connection: upgrade ,", accept},
         ""},
        {"Connection list without upgrade",
         {ok, up, "Connection: keep-alive, , close", accept},
         bad},
        {"status 200", {"HTTP/1.1 200 OK", up, conn, accept}, bad},
        {"status 1010", {"HTTP/1.1 1010 Switching", up, conn, accept}, bad},
        {"status 10", {"HTTP/1.1 10 Switching", up, conn, accept}, bad},
        {"no status line", {up, conn, accept}, bad},
        {"no Upgrade", {ok, conn, accept}, bad},
        {"Upgrade h2c", {ok, "Upgrade: h2c", conn, accept}, bad},
        {"Upgrade websocket2", {ok, "Upgrade: websocket2", conn, accept}, bad},
        {"no Connection", {ok, up, accept}, bad},
        {"Connection keep-alive", {ok, up, "Connection: keep-alive", accept}, bad},
        {"Connection upgrades", {ok, up, "Connection: upgrades", accept}, bad},
        {"no accept key", {ok, up, conn}, bad},
        {"accept key of another key",
         {ok, up, conn, "Sec-WebSocket-Accept: " + websocket::webSocketAcceptKey("other")},
         bad},
        {"accept key in another case",
         {ok, up, conn, "Sec-WebSocket-Accept: S3PPLMBITXAQ9KYGZZHZRBK+XOO="},
         bad},
        {"deflate alone", withExtension("permessage-deflate"), compression},
        {"deflate, server side only",
         withExtension("permessage-deflate; server_no_context_takeover"), compression},
        {"deflate, client side only",
         withExtension("permessage-deflate; client_no_context_takeover"), compression},
        {"deflate without context takeover",
         withExtension(
             "permessage-deflate; server_no_context_takeover; client_no_context_takeover"),
         "", true},
        {"deflate, parameters in another case and order, a window size",
         withExtension("Permessage-Deflate;CLIENT_NO_CONTEXT_TAKEOVER ; server_max_window_bits=10;"
                       "Server_No_Context_Takeover"),
         "", true},
        {"a second deflate offer with context takeover",
         withExtension("permessage-deflate; server_no_context_takeover; "
                       "client_no_context_takeover, permessage-deflate"),
         compression},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto checked = websocket::checkUpgradeAnswer(answer(c.lines), key);
        if (c.error.empty()) {
            ASSERT_TRUE(checked) << checked.error().text;
            EXPECT_EQ(checked->deflate, c.deflate);
        } else {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error().kind, ErrorKind::protocol);
            EXPECT_EQ(checked.error().text, c.error);
        }
    }
}

// The answer arrives in reads cut anywhere; the header block is whole only once its blank line
// is, and the bytes behind it are frames.
TEST(UpgradeAnswer, FindsTheHeaderBlockWhereverTheReadsEnd) {
    const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
    const std::string block =
        answer({"HTTP/1.1 101 Switching Protocols", "Upgrade: websocket", "Connection: Upgrade",
                "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="});
    // Frame bytes that look like line ends must not move the block's end.
    const std::string behind = frame(WsOpcode::text, "\r\n\r\n") + frame(WsOpcode::ping, "");
    const std::string stream = block + behind;
    for (size_t have = 0; have <= stream.size(); ++have) {
        SCOPED_TRACE(have);
        size_t length = websocket::upgradeAnswerLength(std::string_view(stream).substr(0, have));
        if (have < block.size()) {
            // npos asks for more bytes; even with only the last line feed lacking, the block is
            // not complete.
            EXPECT_EQ(length, std::string_view::npos);
        } else {
            ASSERT_EQ(length, block.size());
            EXPECT_TRUE(websocket::checkUpgradeAnswer(stream.substr(0, length), key));
            // `length` counts the closing blank line, so what follows are frame bytes, which must
            // be left for the guard unchanged.
            EXPECT_EQ(stream.substr(length, have - length), behind.substr(0, have - length));
        }
    }
}

TEST(UpgradeRequest, SendsOurHeadersThenTheCallersInOrder) {
    websocket::WebSocketUrl url;
    url.authority = "gateway.example:8443";
    url.target = "/?v=10&encoding=json";
    const std::string head =
        "GET /?v=10&encoding=json HTTP/1.1\r\n"
        "Host: gateway.example:8443\r\n";
    const std::string upgrade =
        "Upgrade: websocket\r\n"
        "Connection: Upgrade\r\n"
        "Sec-WebSocket-Key: a2V5a2V5a2V5a2V5a2V5aw==\r\n"
        "Sec-WebSocket-Version: 13\r\n";
    struct Case {
        std::string name;
        base::HeaderList extra;
        std::string agent, expected;
    };
    // A caller's agent, its name matched in any case, drops ours and stands where the extras do,
    // after the upgrade headers. A header with a line break in name or value, a colon in the name
    // or an empty name is left out whole, and a broken agent left out this way does not displace
    // ours. An empty value is allowed.
    const std::vector<Case> cases = {
        {"ours only", {}, "pingbot/1", head + "User-Agent: pingbot/1\r\n" + upgrade + "\r\n"},
        {"no agent", {}, "", head + upgrade + "\r\n"},
        {"extras in order",
         {{"X-B", "2"}, {"X-A", "1"}},
         "pingbot/1",
         head + "User-Agent: pingbot/1\r\n" + upgrade + "X-B: 2\r\nX-A: 1\r\n\r\n"},
        {"the caller's agent replaces ours",
         {{"user-agent", "theirs"}},
         "pingbot/1",
         head + upgrade + "user-agent: theirs\r\n\r\n"},
        {"a broken agent is dropped and ours stays",
         {{"User-Agent", "evil\r\nX-Injected: 1"}},
         "pingbot/1",
         head + "User-Agent: pingbot/1\r\n" + upgrade + "\r\n"},
        {"headers that would break lines or the name are dropped",
         {{"X-Bad", "a\nb"}, {"X\rBad", "v"}, {"X:Bad", "v"}, {"", "v"}, {"X-Good", ""}},
         "pingbot/1",
         head + "User-Agent: pingbot/1\r\n" + upgrade + "X-Good: \r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(websocket::buildUpgradeRequest(url, "a2V5a2V5a2V5a2V5a2V5aw==", c.extra, c.agent),
                  c.expected);
    }
}

// ---- permessage-deflate ------------------------------------------------------------------------

// A message as permessage-deflate sends it: raw DEFLATE flushed to a byte boundary, without the
// empty block that flush ends with.
std::string deflated(std::string_view text, int level = Z_BEST_COMPRESSION) {
    z_stream stream{};
    // Negative window bits ask zlib for raw DEFLATE, without the zlib header and checksum, at the
    // full 32 KiB window.
    deflateInit2(&stream, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // deflate() is called once, so the buffer must hold all of the output; the 64 spare bytes
    // leave room for the flush marker.
    std::string out(compressBound(static_cast<uLong>(text.size())) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    // The sync flush brings out all pending data, aligns it to a byte and ends with an empty
    // stored block, whose last bytes 00 00 ff ff are cut off below; the receiver adds them again.
    deflate(&stream, Z_SYNC_FLUSH);
    out.resize(out.size() - stream.avail_out);
    deflateEnd(&stream);
    EXPECT_TRUE(out.ends_with(std::string("\x00\x00\xff\xff", 4)));
    return out.substr(0, out.size() - 4);
}

// Text that is not one run of a letter, so matches and literals mix.
std::string mixedText(size_t size) {
    std::string text;
    // A fixed seed, so each run gives the same text; the unsigned product below wraps around by
    // definition.
    uint32_t state = 12345;
    while (text.size() < size) {
        state = state * 1103515245 + 12345;
        text += (state >> 16) % 4 == 0
                    ? std::string("{\"op\":0,\"d\":")
                    : std::string(1, static_cast<char>('a' + (state >> 20) % 26));
    }
    // The last fragment may overshoot, for example from 1995 to 2007 bytes for a size of 2000.
    text.resize(size);
    return text;
}

TEST(Inflate, RestoresMessagesUpToTheBoundAndNotOneByteMore) {
    for (const std::string& text :
         {std::string(), std::string("x"), std::string(16384, 'a'), std::string(16385, 'a'),
          std::string(100000, 'a'), mixedText(50000), mixedText(16384 * 3)}) {
        SCOPED_TRACE(text.size());
        // Level 0 puts the text into stored blocks, the other two compress it, so the bound is
        // tested with input longer than the output as well as shorter.
        for (int level : {0, 1, Z_BEST_COMPRESSION}) {
            const std::string compressed = deflated(text, level);
            auto exact = websocket::inflateMessage(compressed, text.size());
            ASSERT_TRUE(exact) << exact.error().text;
            EXPECT_EQ(*exact, text);
            EXPECT_TRUE(websocket::inflateMessage(compressed, roomy));
            // An empty text has no bound one below it: 0 - 1 would wrap to the largest size_t.
            if (text.empty()) continue;
            auto over = websocket::inflateMessage(compressed, text.size() - 1);
            ASSERT_FALSE(over);
            EXPECT_EQ(over.error().kind, ErrorKind::parse);
            EXPECT_EQ(over.error().text, "compressed message longer than " +
                                             std::to_string(text.size() - 1) + " bytes");
        }
    }
}

// The connection's own bound, met by some 16 KiB of compressed zeros: the fuzz target cannot afford
// messages this long on every run.
TEST(Inflate, TheConnectionsBoundPassesSixteenMebibytesAndNotOneByteMore) {
    const std::string exact(websocket::maxIncomingMessageBytes, '\0');
    auto inflated = websocket::inflateMessage(deflated(exact), websocket::maxIncomingMessageBytes);
    ASSERT_TRUE(inflated) << inflated.error().text;
    EXPECT_EQ(inflated->size(), exact.size());
    // One more byte than the bound; the error names the bound, 16777216, not the length of the
    // message.
    auto over =
        websocket::inflateMessage(deflated(exact + "x"), websocket::maxIncomingMessageBytes);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().text, "compressed message longer than 16777216 bytes");
}

// A sender may also close its stream with a final block; the empty block we add then is ignored.
TEST(Inflate, AFinalBlockEndsTheMessage) {
    std::string ended(64, '\0');
    z_stream stream{};
    deflateInit2(&stream, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string text = "the end";
    stream.next_in = reinterpret_cast<Bytef*>(text.data());
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(ended.data());
    stream.avail_out = static_cast<uInt>(ended.size());
    // Z_FINISH sets the final bit on the last block and leaves no flush marker to cut off, so this
    // cannot go through deflated(). Z_STREAM_END confirms that the 64 bytes were enough.
    ASSERT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    ended.resize(ended.size() - stream.avail_out);
    deflateEnd(&stream);
    // value_or turns an error into a plain mismatch in place of access to a missing value.
    EXPECT_EQ(websocket::inflateMessage(ended, roomy).value_or("?"), "the end");
}

TEST(Inflate, RefusesWhatIsNotDeflate) {
    const std::string valid = deflated(mixedText(2000));
    // The last input starts as a real message and is broken after 20 bytes, so the error must also
    // be found once a stream has begun well.
    for (const std::string& garbage :
         {std::string("not deflate"), std::string("\xff\xff\xff\xff", 4),
          std::string("\x07", 1) /* block type 3 */,
          valid.substr(0, 20) + std::string(8, '\xff')}) {
        SCOPED_TRACE(garbage.size());
        auto inflated = websocket::inflateMessage(garbage, roomy);
        ASSERT_FALSE(inflated);
        EXPECT_EQ(inflated.error().kind, ErrorKind::parse);
        EXPECT_TRUE(inflated.error().text.starts_with("invalid compressed message: "))
            << inflated.error().text;
        // Something must follow the prefix, so an error without a reason fails the test.
        EXPECT_GT(inflated.error().text.size(), std::string("invalid compressed message: ").size());
    }
}

}  // namespace
}  // namespace pingbot
