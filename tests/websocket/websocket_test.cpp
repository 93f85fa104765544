// The WebSocket client against the test server on 127.0.0.1: the dial and its upgrade checks,
// framing in both directions, close handling and errors, threads, the CONNECT proxy and TLS.

#include "websocket/websocket.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testkit/connect_proxy.hpp"
#include "testkit/process.hpp"
#include "testkit/test_tls.hpp"
#include "testkit/websocket_server.hpp"
#include "websocket/websocket_url.hpp"

namespace pingbot {
namespace {

using namespace std::chrono_literals;
using testing::ClientFrame;
using testing::HandshakeScript;
using testing::ServerConnection;
using testing::WebSocketServer;
using testing::WebSocketServerOptions;
using testing::WsOpcode;
using websocket::MessageKind;
using Clock = std::chrono::steady_clock;

constexpr auto patience = 10s;  // generous: nothing here should take more than milliseconds

// A dialled client and the server's side of the same connection.
struct Link {
    std::unique_ptr<websocket::WebSocketConnection> client;
    std::shared_ptr<ServerConnection> peer;
    explicit operator bool() const { return client && peer; }
};

Link connect(WebSocketServer& server, const websocket::DialOptions& options = {},
             const std::string& path = "") {
    auto dialed = websocket::dialWebSocket(server.url() + path, options);
    if (!dialed) {
        ADD_FAILURE() << "dial failed: " << dialed.error().text;
        return {};
    }
    return {std::move(*dialed), server.waitForConnection(patience)};
}

std::string readText(websocket::WebSocketConnection& client) {
    auto message = client.read(Clock::now() + patience);
    if (!message) return "error: " + message.error().text;
    return message->bytes;
}

std::vector<ClientFrame> framesOf(const ServerConnection& peer, int opcode) {
    std::vector<ClientFrame> found;
    for (auto& frame : peer.frames()) {
        if (frame.opcode == opcode) found.push_back(frame);
    }
    return found;
}

std::string base64Decoded(const std::string& text) {
    std::string out(text.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
    if (n < 0) return {};
    out.resize(static_cast<size_t>(n) - (text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0));
    return out;
}

std::string closePayload(int code, std::string_view reason = {}) {
    std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
    return payload + std::string(reason);
}

// ---- the dial ---------------------------------------------------------------------------------

TEST(WebSocketDial, SendsExactlyTheUpgradeRequestHeaders) {
    WebSocketServer server;
    websocket::DialOptions options;
    options.headers = {{"Accept-Encoding", "zlib"}};
    Link first = connect(server, options, "?v=9&encoding=json");
    Link second = connect(server, options, "?v=9&encoding=json");
    ASSERT_TRUE(first && second);

    const auto& request = first.peer->request();
    EXPECT_EQ(request.requestLine, "GET /?v=9&encoding=json HTTP/1.1");
    std::vector<std::string> names;
    for (const auto& [name, value] : request.headers) names.push_back(name);
    // No subprotocol, no extension, no cookie: nothing beyond these.
    EXPECT_EQ(names, (std::vector<std::string>{"Host", "User-Agent", "Upgrade", "Connection",
                                               "Sec-WebSocket-Key", "Sec-WebSocket-Version",
                                               "Accept-Encoding"}));
    EXPECT_EQ(request.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(request.header("Upgrade"), "websocket");
    EXPECT_EQ(request.header("Connection"), "Upgrade");
    EXPECT_EQ(request.header("Sec-WebSocket-Version"), "13");
    EXPECT_EQ(request.header("Accept-Encoding"), "zlib");
    EXPECT_TRUE(request.header("User-Agent").value_or("").starts_with("pingbot/"));
    const std::string key = request.header("Sec-WebSocket-Key").value_or("");
    EXPECT_EQ(base64Decoded(key).size(), 16u) << key;
    EXPECT_NE(key, second.peer->request().header("Sec-WebSocket-Key"));
}

TEST(WebSocketDial, ReadsTheUrlsPartsAndRefusesMalformedOnes) {
    struct Good {
        std::string url, host, authority, target;
        int port;
        bool secure;
    };
    const std::vector<Good> good = {
        {"wss://gateway.discord.gg", "gateway.discord.gg", "gateway.discord.gg", "/", 443, true},
        {"ws://127.0.0.1:8080/?v=9&encoding=json", "127.0.0.1", "127.0.0.1:8080",
         "/?v=9&encoding=json", 8080, false},
        {"WS://Example.com?x=1", "Example.com", "Example.com", "/?x=1", 80, false},
        {"wss://[::1]:9443/path#fragment", "[::1]", "[::1]:9443", "/path", 9443, true},
    };
    for (const auto& c : good) {
        SCOPED_TRACE(c.url);
        auto parsed = websocket::parseWebSocketUrl(c.url);
        ASSERT_TRUE(parsed) << parsed.error().text;
        EXPECT_EQ(parsed->host, c.host);
        EXPECT_EQ(parsed->authority, c.authority);
        EXPECT_EQ(parsed->target, c.target);
        EXPECT_EQ(parsed->port, c.port);
        EXPECT_EQ(parsed->secure, c.secure);
    }
    const std::vector<std::string> malformed = {
        "http://127.0.0.1:1/",
        "https://127.0.0.1/",
        "ftp://host/",
        "127.0.0.1:80",
        "ws://",
        "ws://:80/",
        "ws://user@127.0.0.1:1/",
        "wss://user:secret@host/",
        "ws://host:0/",
        "ws://host:65536/",
        "ws://host:8x/",
        "ws://host/a b",
        "ws://host/\r\nCookie: x",
        "ws://[::1/",
    };
    for (const auto& url : malformed) {
        SCOPED_TRACE(url);
        auto dialed = websocket::dialWebSocket(url, {});
        ASSERT_FALSE(dialed);
        EXPECT_EQ(dialed.error().text, "malformed ws or wss URL");
    }
}

TEST(WebSocketDial, ChecksTheUpgradeAnswer) {
    using Accept = HandshakeScript::Accept;
    struct Case {
        std::string name;
        HandshakeScript script;
        std::string error;  // empty: the dial succeeds
    };
    auto script = [](auto change) {
        HandshakeScript s;
        change(s);
        return s;
    };
    const std::string bad = "websocket: bad handshake";
    const std::string compression = "websocket: invalid compression negotiation";
    auto extensions = [](std::string value) {
        return testing::HeaderList{{"Sec-WebSocket-Extensions", std::move(value)}};
    };
    const std::vector<Case> cases = {
        {"plain", {}, ""},
        {"case of Upgrade and Connection",
         script([](auto& s) { s.upgrade = "WebSocket", s.connection = "UPGRADE"; }), ""},
        {"status 200", script([](auto& s) { s.status = 200; }), bad},
        {"status 403", script([](auto& s) { s.status = 403; }), bad},
        {"no Upgrade", script([](auto& s) { s.upgrade.reset(); }), bad},
        {"Upgrade h2c", script([](auto& s) { s.upgrade = "h2c"; }), bad},
        {"no Connection", script([](auto& s) { s.connection.reset(); }), bad},
        {"Connection keep-alive", script([](auto& s) { s.connection = "keep-alive"; }), bad},
        {"wrong accept key", script([](auto& s) { s.accept = Accept::wrong; }), bad},
        {"no accept key", script([](auto& s) { s.accept = Accept::missing; }), bad},
        {"deflate alone",
         script([&](auto& s) { s.extraHeaders = extensions("permessage-deflate"); }), compression},
        {"deflate, server side only", script([&](auto& s) {
             s.extraHeaders = extensions("permessage-deflate; server_no_context_takeover");
         }),
         compression},
        {"deflate, client side only", script([&](auto& s) {
             s.extraHeaders = extensions("permessage-deflate; client_no_context_takeover");
         }),
         compression},
        {"deflate without context takeover", script([&](auto& s) {
             s.extraHeaders = extensions(
                 "permessage-deflate; server_no_context_takeover; client_no_context_takeover");
         }),
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WebSocketServerOptions options;
        options.handshake = c.script;
        WebSocketServer server(options);
        auto dialed = websocket::dialWebSocket(server.url(), {});
        if (c.error.empty()) {
            EXPECT_TRUE(dialed) << dialed.error().text;
        } else {
            ASSERT_FALSE(dialed);
            EXPECT_EQ(dialed.error().text, c.error);
        }
    }
}

TEST(WebSocketDial, KeepsTheBytesBehindTheUpgradeAnswer) {
    WebSocketServerOptions options;
    options.handshake.bytesAfterAnswer = testing::webSocketFrame(WsOpcode::text, "first") +
                                         testing::webSocketFrame(WsOpcode::ping, "p") +
                                         testing::webSocketFrame(WsOpcode::binary, "second");
    WebSocketServer server(options);
    Link link = connect(server);
    ASSERT_TRUE(link);
    EXPECT_EQ(readText(*link.client), "first");
    auto second = link.client->read(Clock::now() + patience);
    ASSERT_TRUE(second) << second.error().text;
    EXPECT_EQ(second->kind, websocket::MessageKind::binary);
    EXPECT_EQ(second->bytes, "second");
    EXPECT_TRUE(link.peer->waitForFrame(
        [](const ClientFrame& f) { return f.opcode == WsOpcode::pong; }, patience));
}

// A port on 127.0.0.1 where nothing listens.
int closedPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    ::close(fd);
    return ntohs(address.sin_port);
}

// The platform's own words ("Failed to connect to 127.0.0.1 port N") do not say whether N was
// the gateway or the proxy: the dial's failures name both.
TEST(WebSocketDial, FailuresNameTheUrlAndTheProxy) {
    const std::string url = "ws://127.0.0.1:" + std::to_string(closedPort()) + "/?v=9";
    const std::string proxy = "http://127.0.0.1:" + std::to_string(closedPort());
    websocket::DialOptions options;
    options.proxy = "";
    auto direct = websocket::dialWebSocket(url, options);
    ASSERT_FALSE(direct);
    EXPECT_TRUE(direct.error().text.ends_with(" (dialling " + url + ")")) << direct.error().text;
    options.proxy = proxy;
    auto proxied = websocket::dialWebSocket(url, options);
    ASSERT_FALSE(proxied);
    EXPECT_TRUE(
        proxied.error().text.ends_with(" (dialling " + url + " through the proxy " + proxy + ")"))
        << proxied.error().text;
}

TEST(WebSocketDial, GivesUpWhenTheHandshakeOutlastsItsTimeAndNotAfterwards) {
    WebSocketServerOptions silent;
    silent.handshake.neverAnswer = true;
    WebSocketServer server(silent);
    websocket::DialOptions options;
    options.handshakeTimeout = 300ms;
    const auto start = Clock::now();
    auto dialed = websocket::dialWebSocket(server.url(), options);
    const auto took = Clock::now() - start;
    ASSERT_FALSE(dialed);
    EXPECT_EQ(dialed.error().kind, ErrorKind::transport);
    EXPECT_NE(dialed.error().text.find("timed out"), std::string::npos) << dialed.error().text;
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, patience);

    // Once the upgrade is done, a quiet stretch longer than the handshake time is fine.
    WebSocketServerOptions slow;
    slow.handshake.delay = 100ms;
    WebSocketServer slowServer(slow);
    Link link = connect(slowServer, options);
    ASSERT_TRUE(link);
    std::this_thread::sleep_for(400ms);
    ASSERT_TRUE(link.peer->sendText("late"));
    EXPECT_EQ(readText(*link.client), "late");
}

// ---- frames -----------------------------------------------------------------------------------

TEST(WebSocketFrames, SendsMaskedFramesOfAtMost4096PayloadBytes) {
    struct Case {
        size_t size;
        size_t frames;
    };
    WebSocketServer server;
    for (const Case c : {Case{0, 1}, Case{1, 1}, Case{4096, 1}, Case{4097, 2}, Case{3 * 4096, 3},
                         Case{10000, 3}}) {
        SCOPED_TRACE("message of " + std::to_string(c.size) + " bytes");
        Link link = connect(server);
        ASSERT_TRUE(link);
        std::string text(c.size, '\0');
        for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
        ASSERT_TRUE(link.client->writeText(text));
        auto received = link.peer->waitForMessage(patience);
        ASSERT_TRUE(received);
        EXPECT_EQ(received->kind, websocket::MessageKind::text);
        EXPECT_EQ(received->bytes, text);
        auto frames = link.peer->frames();
        ASSERT_EQ(frames.size(), c.frames);
        for (size_t i = 0; i < frames.size(); ++i) {
            EXPECT_TRUE(frames[i].masked);
            EXPECT_LE(frames[i].payload.size(), 4096u);
            EXPECT_EQ(frames[i].opcode, i == 0 ? WsOpcode::text : WsOpcode::continuation);
            EXPECT_EQ(frames[i].fin, i + 1 == frames.size());
        }
        EXPECT_FALSE(link.peer->violation()) << *link.peer->violation();
    }
}

TEST(WebSocketFrames, ReadsLargeMessagesWhole) {
    WebSocketServer server;
    Link link = connect(server);
    ASSERT_TRUE(link);
    std::string big(1 << 20, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
    ASSERT_TRUE(link.peer->sendBinary(big));
    // The same size as text in three fragments.
    const std::string text(1 << 20, 'x');
    ASSERT_TRUE(
        link.peer->sendFrame(WsOpcode::text, std::string_view(text).substr(0, 1000), false));
    ASSERT_TRUE(link.peer->sendFrame(WsOpcode::continuation,
                                     std::string_view(text).substr(1000, 500000), false));
    ASSERT_TRUE(
        link.peer->sendFrame(WsOpcode::continuation, std::string_view(text).substr(501000), true));
    auto first = link.client->read(Clock::now() + patience);
    ASSERT_TRUE(first) << first.error().text;
    EXPECT_EQ(first->kind, websocket::MessageKind::binary);
    EXPECT_TRUE(first->bytes == big);
    auto second = link.client->read(Clock::now() + patience);
    ASSERT_TRUE(second) << second.error().text;
    EXPECT_EQ(second->kind, websocket::MessageKind::text);
    EXPECT_TRUE(second->bytes == text);
}

TEST(WebSocketFrames, ReassemblesFramesDeliveredInAwkwardPieces) {
    // Lengths in all three header forms, and a ping between the fragments of a message.
    const std::string medium(300, 'm');
    const std::string large(66000, 'L');
    const std::string stream = testing::webSocketFrame(WsOpcode::text, "hello") +
                               testing::webSocketFrame(WsOpcode::binary, medium) +
                               testing::webSocketFrame(WsOpcode::text, "frag", false) +
                               testing::webSocketFrame(WsOpcode::ping, "between") +
                               testing::webSocketFrame(WsOpcode::continuation, large, false) +
                               testing::webSocketFrame(WsOpcode::continuation, "end", true) +
                               testing::webSocketFrame(WsOpcode::close, closePayload(4001, "bye"));
    WebSocketServer server;
    for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{4095}}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece) + " bytes");
        Link link = connect(server);
        ASSERT_TRUE(link);
        std::thread sender([&] {
            for (size_t at = 0; at < stream.size(); at += piece) {
                if (!link.peer->sendRaw(std::string_view(stream).substr(at, piece))) return;
            }
        });
        std::vector<std::string> got;
        for (int i = 0; i < 4; ++i) got.push_back(readText(*link.client));
        sender.join();
        EXPECT_EQ(got, (std::vector<std::string>{"hello", medium, "frag" + large + "end",
                                                 "error: websocket: close 4001: bye"}));
        auto pong = link.peer->waitForFrame(
            [](const ClientFrame& f) { return f.opcode == WsOpcode::pong; }, patience);
        ASSERT_TRUE(pong);
        EXPECT_EQ(pong->payload, "between");
    }
}

TEST(WebSocketFrames, AnswersAPingWithinASecondWhileTheReaderWaits) {
    WebSocketServer server;
    Link link = connect(server);
    ASSERT_TRUE(link);
    auto reader = std::async(std::launch::async, [&] { return readText(*link.client); });
    for (const std::string& payload : std::vector<std::string>{"", "abc", std::string(125, 'p')}) {
        SCOPED_TRACE("ping of " + std::to_string(payload.size()) + " bytes");
        const auto before = link.peer->frames().size();
        const auto sent = Clock::now();
        ASSERT_TRUE(link.peer->sendPing(payload));
        auto pong = link.peer->waitForFrame(
            [&](const ClientFrame& f) { return f.opcode == WsOpcode::pong && f.time >= sent; },
            patience);
        ASSERT_TRUE(pong);
        EXPECT_EQ(pong->payload, payload);
        EXPECT_TRUE(pong->masked);
        EXPECT_LT(pong->time - sent, 1s);
        EXPECT_EQ(link.peer->frames().size(), before + 1);
    }
    ASSERT_TRUE(link.peer->sendText("done"));
    EXPECT_EQ(reader.get(), "done");
}

// ---- closing ----------------------------------------------------------------------------------

TEST(WebSocketClose, SendsTheCodeAsTwoBytesAndNothingAfterIt) {
    struct Case {
        int code;
        std::string payload;
    };
    WebSocketServer server;
    for (const auto& c : {Case{1000, {3, static_cast<char>(232)}}, Case{1005, ""},
                          Case{1012, closePayload(1012)}, Case{4000, closePayload(4000)}}) {
        SCOPED_TRACE(c.code);
        Link link = connect(server);
        ASSERT_TRUE(link);
        ASSERT_TRUE(link.client->writeClose(c.code));
        auto close = link.peer->waitForFrame(
            [](const ClientFrame& f) { return f.opcode == WsOpcode::close; }, patience);
        ASSERT_TRUE(close);
        EXPECT_EQ(close->payload, c.payload);
        EXPECT_TRUE(close->masked);
        EXPECT_FALSE(link.client->writeText("after close"));
        EXPECT_FALSE(link.client->writeClose(1000));
        // The server's echo is what the read then meets.
        auto echo = link.client->read(Clock::now() + patience);
        ASSERT_FALSE(echo);
        EXPECT_EQ(echo.error().kind, ErrorKind::closed);
        EXPECT_EQ(framesOf(*link.peer, WsOpcode::close).size(), 1u);
    }
}

TEST(WebSocketClose, ReportsThePeersCloseAndLetsTheCallerAnswerItOnce) {
    struct Case {
        std::optional<int> code;
        std::string reason, error;
    };
    const std::vector<Case> cases = {
        {1000, "", "websocket: close 1000 (normal)"},
        {1001, "bye", "websocket: close 1001 (going away): bye"},
        {1011, "oops", "websocket: close 1011 (internal server error): oops"},
        {4004, "Authentication failed.", "websocket: close 4004: Authentication failed."},
        {4000, "", "websocket: close 4000"},
        {1012, "", "websocket: close 1012"},
        {std::nullopt, "", "websocket: close 1005 (no status)"},
    };
    WebSocketServer server;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        Link link = connect(server);
        ASSERT_TRUE(link);
        // A message sent before the close frame still arrives first.
        ASSERT_TRUE(link.peer->sendText("last words"));
        ASSERT_TRUE(link.peer->sendClose(c.code, c.reason));
        EXPECT_EQ(readText(*link.client), "last words");
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto read = link.client->read(Clock::now() + patience);
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().kind, ErrorKind::closed);
            EXPECT_EQ(read.error().text, c.error);
            EXPECT_EQ(websocket::receivedCloseCode(read.error()), c.code.value_or(1005));
        }
        // Nothing is echoed by itself; the caller's one close frame is the answer.
        EXPECT_FALSE(link.client->writeText("too late"));
        EXPECT_TRUE(link.client->writeClose(1012));
        EXPECT_FALSE(link.client->writeClose(1000));
        ASSERT_TRUE(link.client->close());
        ASSERT_TRUE(link.peer->waitForDisconnect(patience));
        EXPECT_EQ(link.peer->closeCodeReceived(), 1012);
        for (const auto& frame : link.peer->frames()) EXPECT_EQ(frame.opcode, WsOpcode::close);
    }
}

TEST(WebSocketClose, AnEndWithoutACloseFrameIsAnAbnormalClosure) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"between frames", testing::webSocketFrame(WsOpcode::text, "whole")},
        {"inside a header", testing::webSocketFrame(WsOpcode::text, "whole") + "\x81"},
        {"inside a payload", testing::webSocketFrame(WsOpcode::text, "whole") + "\x81\x05"
                                                                                "ab"},
        {"inside a fragmented message", testing::webSocketFrame(WsOpcode::text, "whole") +
                                            testing::webSocketFrame(WsOpcode::text, "part", false)},
    };
    WebSocketServer server;
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        Link link = connect(server);
        ASSERT_TRUE(link);
        ASSERT_TRUE(link.peer->sendRaw(bytes));
        link.peer->drop();
        EXPECT_EQ(readText(*link.client), "whole");
        auto read = link.client->read(Clock::now() + patience);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().kind, ErrorKind::closed);
        EXPECT_EQ(read.error().text, "websocket: close 1006 (abnormal closure): unexpected EOF");
    }
}

TEST(WebSocketClose, AFramingViolationSendsItsCloseCodeAndReason) {
    struct Case {
        std::string bytes, what;
        int code = 1002;
    };
    auto frame = [](int opcode, std::string payload, bool fin = true, int rsv = 0) {
        return testing::webSocketFrame(opcode, payload, fin, rsv);
    };
    const std::vector<Case> cases = {
        {frame(3, "x"), "unknown opcode 3"},
        {frame(0xb, ""), "unknown opcode 11"},
        {frame(WsOpcode::text, "hi", true, 4), "reserved bits set in a frame header (RSV 100)"},
        {frame(WsOpcode::ping, "hi", true, 1), "reserved bits set in a frame header (RSV 001)"},
        {testing::webSocketFrame(WsOpcode::text, "hi", true, 0, 0x01020304),
         "masked frame from the server"},
        {frame(WsOpcode::ping, "p", false), "fragmented control frame"},
        {frame(WsOpcode::ping, std::string(126, 'p')), "control frame longer than 125 bytes"},
        {frame(WsOpcode::continuation, "x"), "continuation frame without a message to continue"},
        {frame(WsOpcode::text, "a", false) + frame(WsOpcode::binary, "b"),
         "new data frame before the final frame of the previous message"},
        {std::string("\x81\x7e\x00\x05hello", 9), "frame length not in its shortest form"},
        {std::string("\x82\x7f\x00\x00\x00\x00\x00\x00\x01\x00", 10) + std::string(256, 'x'),
         "frame length not in its shortest form"},
        {std::string("\x82\x7f\x80\x00\x00\x00\x00\x00\x00\x01", 10),
         "frame length beyond 2^63 - 1"},
        {std::string("\x82\x7f\x00\x00\x00\x00\x01\x00\x00\x01", 10),
         "message longer than 16777216 bytes", 1009},
        {frame(WsOpcode::close, "\x03"), "close frame with a 1-byte payload"},
        {frame(WsOpcode::close, closePayload(999)), "invalid close code 999"},
        {frame(WsOpcode::close, closePayload(1006)), "invalid close code 1006"},
        {frame(WsOpcode::close, closePayload(5000)), "invalid close code 5000"},
        {frame(WsOpcode::close, "\x03\xe8", false), "fragmented control frame"},
        {frame(WsOpcode::close, closePayload(1000, "\xff")), "invalid UTF-8 in the close reason",
         1007},
        {frame(WsOpcode::text, "caf\xc3"), "invalid UTF-8 in a text message", 1007},
    };
    WebSocketServer server;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Link link = connect(server);
        ASSERT_TRUE(link);
        // What came before the violation is still delivered.
        ASSERT_TRUE(link.peer->sendRaw(frame(WsOpcode::text, "fine") + c.bytes));
        EXPECT_EQ(readText(*link.client), "fine");
        auto read = link.client->read(Clock::now() + patience);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().kind, ErrorKind::protocol);
        EXPECT_EQ(read.error().text, "websocket: " + c.what);
        auto close = link.peer->waitForFrame(
            [](const ClientFrame& f) { return f.opcode == WsOpcode::close; }, patience);
        ASSERT_TRUE(close);
        EXPECT_EQ(close->payload, closePayload(c.code, c.what));
        EXPECT_TRUE(close->masked);
        EXPECT_FALSE(link.client->writeText("after the violation"));
        ASSERT_TRUE(link.client->close());
        ASSERT_TRUE(link.peer->waitForDisconnect(patience));
        EXPECT_EQ(link.peer->frames().size(), 1u);
    }
}

TEST(WebSocketClose, CloseWakesABlockedReaderAndEndsEveryLaterCall) {
    WebSocketServer server;
    Link link = connect(server);
    ASSERT_TRUE(link);
    auto reader = std::async(std::launch::async, [&] { return link.client->read(); });
    EXPECT_EQ(reader.wait_for(100ms), std::future_status::timeout);  // it really blocks
    ASSERT_TRUE(link.client->close());
    ASSERT_EQ(reader.wait_for(patience), std::future_status::ready);
    auto woken = reader.get();
    ASSERT_FALSE(woken);
    EXPECT_EQ(woken.error().kind, ErrorKind::closed);
    (void)link.peer->sendText("unseen");
    EXPECT_FALSE(link.client->read(Clock::now() + patience));
    EXPECT_FALSE(link.client->writeText("x"));
    EXPECT_FALSE(link.client->writeClose(1000));
    EXPECT_TRUE(link.client->close());
    ASSERT_TRUE(link.peer->waitForDisconnect(patience));
    EXPECT_TRUE(link.peer->frames().empty());  // no close frame went out
}

TEST(WebSocketRead, APassedDeadlineLeavesTheConnectionUsable) {
    WebSocketServer server;
    Link link = connect(server);
    ASSERT_TRUE(link);
    const auto start = Clock::now();
    auto early = link.client->read(start + 100ms);
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().kind, ErrorKind::transport);
    EXPECT_GE(Clock::now() - start, 100ms);
    ASSERT_TRUE(link.peer->sendText("later"));
    EXPECT_EQ(readText(*link.client), "later");
}

// A peer that stops reading cannot hold a writer for good: the write fails at its deadline, and
// the connection takes no further writes, close frames included.
TEST(WebSocketWrite, APeerThatStopsReadingFailsTheWriteAtItsDeadline) {
    WebSocketServer server;
    websocket::DialOptions options;
    options.writeTimeout = 300ms;
    Link link = connect(server, options);
    ASSERT_TRUE(link);
    link.peer->pauseReading(60s);
    const std::string big(1 << 20, 'x');
    const auto start = Clock::now();
    Result<> written;
    for (int i = 0; i < 64 && written; ++i) written = link.client->writeText(big);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().text, "websocket: write timed out after 300ms");
    EXPECT_LT(Clock::now() - start, 30s);
    EXPECT_FALSE(link.client->writeClose(1000));
    EXPECT_TRUE(link.client->close());
}

// ---- threads ----------------------------------------------------------------------------------

// Message `index` of writer `writer`: its own tag and a size that often needs several frames.
std::string loadMessage(int writer, int index) {
    static constexpr size_t sizes[] = {17, 4097, 60000};
    std::string text = std::to_string(writer) + ":" + std::to_string(index) + ":";
    text.resize(sizes[index % 3], static_cast<char>('a' + (writer * 7 + index) % 26));
    return text;
}

void runLoad(WebSocketServer& server, const websocket::DialOptions& options) {
    constexpr int perWriter = 150;
    Link link = connect(server, options);
    ASSERT_TRUE(link);
    std::atomic<bool> writing{true};
    // Pings keep the reader's pongs mixed into the writers' frames; pauses in the server's
    // reading fill the socket, so writers wait for it and retry their writes.
    std::thread pinger([&] {
        for (int tick = 0; writing; ++tick) {
            link.peer->sendPing("load");
            if (tick % 25 == 0) link.peer->pauseReading(25ms);
            std::this_thread::sleep_for(2ms);
        }
    });
    std::vector<std::string> echoes;
    std::thread reader([&] {
        for (int i = 0; i < 2 * perWriter; ++i) {
            auto message = link.client->read(Clock::now() + 60s);
            if (!message) return;
            echoes.push_back(std::move(message->bytes));
        }
    });
    std::vector<std::thread> writers;
    std::atomic<int> failures{0};
    for (int w = 0; w < 2; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; i < perWriter; ++i) {
                if (!link.client->writeText(loadMessage(w, i))) ++failures;
            }
        });
    }
    for (auto& t : writers) t.join();
    writing = false;
    pinger.join();
    reader.join();
    EXPECT_EQ(failures, 0);

    // The server got every message whole, each writer's in its own order.
    std::map<int, int> next;
    for (int i = 0; i < 2 * perWriter; ++i) {
        auto message = link.peer->waitForMessage(patience);
        ASSERT_TRUE(message) << "message " << i;
        int writer = std::stoi(message->bytes);
        int index = std::stoi(message->bytes.substr(message->bytes.find(':') + 1));
        EXPECT_EQ(index, next[writer]++);
        ASSERT_EQ(message->bytes, loadMessage(writer, index));
    }
    EXPECT_EQ(echoes.size(), 2u * perWriter);
    EXPECT_FALSE(link.peer->violation()) << *link.peer->violation();
}

TEST(WebSocketThreads, TwoWritersAndAReaderUnderLoad) {
    WebSocketServerOptions options;
    options.onMessage = [](ServerConnection& peer, const testing::ClientMessage& message) {
        peer.sendText(message.bytes);
    };
    WebSocketServer server(options);
    runLoad(server, {});
}

// ---- proxy and TLS ----------------------------------------------------------------------------

TEST(WebSocketProxy, TunnelsThroughConnectWithBasicCredentials) {
    WebSocketServer server;
    testing::ConnectProxy::Options demanding;
    demanding.requiredUser = "bot";
    demanding.requiredPassword = "s3cret";
    testing::ConnectProxy proxy(demanding);
    websocket::DialOptions options;
    options.proxy = proxy.url();
    Link link = connect(server, options, "?v=9&encoding=json");
    ASSERT_TRUE(link);
    ASSERT_TRUE(link.client->writeText("through"));
    auto received = link.peer->waitForMessage(patience);
    ASSERT_TRUE(received);
    EXPECT_EQ(received->bytes, "through");
    ASSERT_TRUE(link.peer->sendText("back"));
    EXPECT_EQ(readText(*link.client), "back");

    auto requests = proxy.requests();
    ASSERT_EQ(requests.size(), 1u);  // credentials went with the first CONNECT
    EXPECT_EQ(requests[0].target, "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(requests[0].headers["proxy-authorization"], "Basic Ym90OnMzY3JldA==");
    EXPECT_EQ(link.peer->request().requestLine, "GET /?v=9&encoding=json HTTP/1.1");
}

TEST(WebSocketProxy, ReportsTheProxysRefusal) {
    WebSocketServer server;
    struct Case {
        std::string name;
        testing::ConnectProxy::Options proxy;
        std::string credentials;  // put into the proxy URL
        std::string error;
    };
    auto proxyOptions = [](std::optional<std::string> user, std::optional<std::string> password,
                           std::optional<std::string> refusal) {
        testing::ConnectProxy::Options options;
        options.requiredUser = std::move(user);
        options.requiredPassword = std::move(password);
        options.refusalStatusLine = std::move(refusal);
        return options;
    };
    const std::vector<Case> cases = {
        {"refused", proxyOptions({}, {}, "HTTP/1.1 403 Forbidden By Test"), "",
         "Forbidden By Test"},
        {"wrong password", proxyOptions("bot", "right", {}), "bot:wrong@",
         "Proxy Authentication Required"},
        // Without a password no credentials are offered at all.
        {"user without password", proxyOptions("bot", "", {}), "bot@",
         "Proxy Authentication Required"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::ConnectProxy proxy(c.proxy);
        websocket::DialOptions options;
        options.proxy = "http://" + c.credentials + "127.0.0.1:" + std::to_string(proxy.port());
        auto dialed = websocket::dialWebSocket(server.url(), options);
        ASSERT_FALSE(dialed);
        EXPECT_EQ(dialed.error().text, c.error);
        auto requests = proxy.requests();
        ASSERT_FALSE(requests.empty());
        if (c.credentials == "bot@") {
            EXPECT_EQ(requests[0].headers.count("proxy-authorization"), 0u);
        }
    }
    for (const std::string scheme : {"https", "ftp", "socks4"}) {
        SCOPED_TRACE(scheme);
        websocket::DialOptions options;
        options.proxy = scheme + "://127.0.0.1:1";
        auto dialed = websocket::dialWebSocket(server.url(), options);
        ASSERT_FALSE(dialed);
        EXPECT_EQ(dialed.error().text, "proxy: unknown scheme: " + scheme);
    }
}

// A SOCKS5 proxy that takes one client's greeting (and its user name and password, when it
// offers them) and then refuses the CONNECT with `reply`.
class RefusingSocks5 {
  public:
    explicit RefusingSocks5(unsigned char reply) : reply_(reply) {
        listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listenFd_, 4) != 0 ||
            ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "socks5 test proxy cannot listen";
        }
        port_ = ntohs(address.sin_port);
        wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
        thread_ = std::thread([this] { serveOne(); });
    }
    ~RefusingSocks5() {
        uint64_t one = 1;
        (void)!::write(wakeFd_, &one, sizeof one);
        thread_.join();
        ::close(listenFd_);
        ::close(wakeFd_);
    }
    [[nodiscard]] int port() const { return port_; }
    // "user:password" as the client offered them, "" when it offered none.
    std::string credentials() {
        thread_.join();
        thread_ = std::thread([] {});
        return credentials_;
    }

  private:
    void serveOne() {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        if (::poll(fds, 2, 10'000) <= 0 || fds[1].revents != 0) return;
        int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        timeval limit{5, 0};
        ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        auto take = [&](size_t n) {
            std::string bytes(n, '\0');
            size_t got = 0;
            while (got < n) {
                ssize_t r = ::recv(client, bytes.data() + got, n - got, 0);
                if (r <= 0) return std::string();
                got += static_cast<size_t>(r);
            }
            return bytes;
        };
        auto give = [&](std::string bytes) {
            (void)!::send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        };
        std::string greeting = take(2);
        std::string methods =
            greeting.size() == 2 ? take(static_cast<unsigned char>(greeting[1])) : "";
        if (methods.find('\x02') != std::string::npos) {
            give("\x05\x02");
            std::string user = take(static_cast<unsigned char>(take(2)[1]));
            std::string password = take(static_cast<unsigned char>(take(1)[0]));
            credentials_ = user + ":" + password;
            give(std::string("\x01\x00", 2));
        } else {
            give(std::string("\x05\x00", 2));
        }
        std::string request = take(4);
        if (request.size() == 4) {
            size_t address = request[3] == 1   ? 4
                             : request[3] == 4 ? 16
                                               : static_cast<unsigned char>(take(1)[0]);
            take(address + 2);
        }
        give(std::string("\x05") + static_cast<char>(reply_) +
             std::string("\x00\x01\x00\x00\x00\x00\x00\x00", 8));
        ::close(client);
    }

    unsigned char reply_;
    int listenFd_ = -1, wakeFd_ = -1, port_ = 0;
    std::string credentials_;
    std::thread thread_;
};

TEST(WebSocketProxy, HandsSocks5TheUrlsCredentialsAndNamesItsRefusal) {
    WebSocketServer server;
    struct Case {
        unsigned char reply;
        std::string scheme, userInfo, credentials, error;
    };
    const std::vector<Case> cases = {
        {2, "socks5", "", "", "socks5 proxy: connection not allowed by ruleset"},
        {5, "socks5h", "bot:pa%40ss@", "bot:pa@ss", "socks5 proxy: connection refused"},
        {4, "socks5", "bot@", "bot:", "socks5 proxy: host unreachable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scheme + "://" + c.userInfo);
        RefusingSocks5 proxy(c.reply);
        websocket::DialOptions options;
        options.proxy = c.scheme + "://" + c.userInfo + "127.0.0.1:" + std::to_string(proxy.port());
        auto dialed = websocket::dialWebSocket(server.url(), options);
        ASSERT_FALSE(dialed);
        EXPECT_EQ(dialed.error().text, c.error);
        EXPECT_EQ(proxy.credentials(), c.credentials);
    }
}

// Sets proxy variables for one test and restores them afterwards.
class ProxyVariables {
  public:
    explicit ProxyVariables(const std::string& value) {
        for (const char* name : names) {
            if (const char* old = std::getenv(name)) saved_.emplace_back(name, old);
            ::setenv(name, value.c_str(), 1);
        }
    }
    ~ProxyVariables() {
        for (const char* name : names) ::unsetenv(name);
        for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
    }

  private:
    static constexpr const char* names[] = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                                            "HTTPS_PROXY", "ALL_PROXY",  "all_proxy"};
    std::vector<std::pair<std::string, std::string>> saved_;
};

TEST(WebSocketProxy, ADirectChoiceIgnoresCurlsOwnProxyVariables) {
    WebSocketServer server;
    ProxyVariables unreachable("http://127.0.0.1:1");
    websocket::DialOptions options;
    options.proxy = "";
    Link link = connect(server, options);
    ASSERT_TRUE(link);
    ASSERT_TRUE(link.peer->sendText("direct"));
    EXPECT_EQ(readText(*link.client), "direct");
}

class WebSocketTls : public ::testing::Test {
  protected:
    testing::TempDir directory;
    testing::TestCertificates certificates = testing::makeTestCertificates(directory.path());

    WebSocketServerOptions tlsOptions() const {
        WebSocketServerOptions options;
        options.tls = WebSocketServerOptions::Tls{certificates.serverCertificatePath,
                                                  certificates.serverKeyPath};
        return options;
    }
    websocket::DialOptions trusting() const {
        websocket::DialOptions options;
        options.caBundlePath = certificates.caCertificatePath;
        return options;
    }
};

TEST_F(WebSocketTls, TalksOverTlsWhenTheCaIsTrusted) {
    WebSocketServer server(tlsOptions());
    ASSERT_TRUE(server.url().starts_with("wss://"));
    Link link = connect(server, trusting());
    ASSERT_TRUE(link);
    const std::string big(200000, 'z');
    ASSERT_TRUE(link.client->writeText(big));
    auto received = link.peer->waitForMessage(patience);
    ASSERT_TRUE(received);
    EXPECT_TRUE(received->bytes == big);
    ASSERT_TRUE(link.peer->sendText(big));
    EXPECT_TRUE(readText(*link.client) == big);
    link.peer->drop();
    auto ended = link.client->read(Clock::now() + patience);
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().text, "websocket: close 1006 (abnormal closure): unexpected EOF");
}

TEST_F(WebSocketTls, WritingToADepartedPeerFailsQuietly) {
    // Without a read in between, the writes meet the closed socket itself (no SIGPIPE).
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "wss" : "ws");
        WebSocketServer server(tls ? tlsOptions() : WebSocketServerOptions{});
        Link link = connect(server, trusting());
        ASSERT_TRUE(link);
        link.peer->drop();
        ASSERT_TRUE(link.peer->waitForDisconnect(patience));
        bool failed = false;
        for (int i = 0; i < 200 && !failed; ++i) {
            failed = !link.client->writeText(std::string(10000, 'w'));
            if (!failed) std::this_thread::sleep_for(1ms);
        }
        EXPECT_TRUE(failed);
    }
}

TEST_F(WebSocketTls, RefusesAServerOutsideTheTrustedRoots) {
    WebSocketServer server(tlsOptions());
    auto dialed = websocket::dialWebSocket(server.url(), {});
    ASSERT_FALSE(dialed);
    EXPECT_EQ(dialed.error().kind, ErrorKind::transport);
    EXPECT_FALSE(dialed.error().text.empty());
    EXPECT_TRUE(server.waitForConnection(0ms) == nullptr);
}

TEST_F(WebSocketTls, TwoWritersAndAReaderUnderLoad) {
    WebSocketServerOptions options = tlsOptions();
    options.onMessage = [](ServerConnection& peer, const testing::ClientMessage& message) {
        peer.sendText(message.bytes);
    };
    WebSocketServer server(options);
    runLoad(server, trusting());
}

TEST_F(WebSocketTls, TunnelsTlsThroughAProxyGivenAsBareHostAndPort) {
    WebSocketServer server(tlsOptions());
    testing::ConnectProxy proxy;
    websocket::DialOptions options = trusting();
    options.proxy = "127.0.0.1:" + std::to_string(proxy.port());  // taken as an http proxy
    Link link = connect(server, options);
    ASSERT_TRUE(link);
    ASSERT_TRUE(link.peer->sendText("secret"));
    EXPECT_EQ(readText(*link.client), "secret");
    auto requests = proxy.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].requestLine,
              "CONNECT 127.0.0.1:" + std::to_string(server.port()) + " HTTP/1.1");
}

// ---- a hostile peer ---------------------------------------------------------------------------

// A server that sends one frame over and over, in batches, as fast as the client takes them, up
// to `total` bytes: more than the socket buffers hold on the way, so not all of it can have gone
// out before the client has read most of it. Ending it closes the client, which is what stops a
// blocked send.
class Flood {
  public:
    Flood(Link& link, const std::string& frame, size_t total) : link_(link) {
        std::string batch;
        while (batch.size() < 65536) batch += frame;
        sender_ = std::thread([this, batch, total] {
            size_t sent = 0;
            while (sent < total && link_.peer->sendRaw(batch)) sent += batch.size();
            allSent_ = sent >= total;
        });
    }
    ~Flood() {
        (void)link_.client->close();
        sender_.join();
    }
    Flood(const Flood&) = delete;
    Flood& operator=(const Flood&) = delete;

    [[nodiscard]] bool allSent() const { return allSent_; }

  private:
    Link& link_;
    std::atomic<bool> allSent_{false};
    std::thread sender_;
};

constexpr size_t floodBytes = size_t{64} << 20;

class WebSocketFlood : public WebSocketTls {
  protected:
    WebSocketServerOptions serverOptions(bool tls) const {
        WebSocketServerOptions options = tls ? tlsOptions() : WebSocketServerOptions{};
        options.echoClose = false;  // its answer would wait behind the flood's sends
        return options;
    }
};

// Pongs that the peer never reads cannot pile up: past the cap the client gives up with close
// 1008, which the peer finds behind the pongs once it reads again.
TEST_F(WebSocketFlood, APeerThatPingsAndNeverReadsIsClosedWith1008) {
    const std::string what = "the peer leaves over 1 MiB of pongs unread";
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "wss" : "ws");
        WebSocketServer server(serverOptions(tls));
        Link link = connect(server, trusting());
        ASSERT_TRUE(link);
        link.peer->pauseReading(60s);
        Flood flood(link, testing::webSocketFrame(WsOpcode::ping, std::string(125, 'p')),
                    floodBytes);
        auto read = link.client->read(Clock::now() + patience);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().kind, ErrorKind::protocol);
        EXPECT_EQ(read.error().text, "websocket: " + what);
        EXPECT_FALSE(flood.allSent());
        // Our close frame waits behind the pongs; each read hands the socket what it takes. The
        // server leaves once it has read the close frame.
        link.peer->resumeReading();
        bool left = false;
        for (auto start = Clock::now(); !left && Clock::now() - start < patience;) {
            EXPECT_EQ(link.client->read(Clock::now()).error().text, read.error().text);
            left = link.peer->waitForDisconnect(20ms);
        }
        ASSERT_TRUE(left);
        const auto frames = link.peer->frames();
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(frames.back().opcode, WsOpcode::close);
        EXPECT_EQ(frames.back().payload, closePayload(1008, what));
        EXPECT_EQ(framesOf(*link.peer, WsOpcode::pong).size() + 1, frames.size());
    }
}

// While a peer floods small messages, the reader hands them out one at a time and a writer
// beside it still gets its turn; the flood waits in the socket buffers meanwhile.
TEST_F(WebSocketFlood, MessagesOfAFloodComeOneAtATimeAndWritersGetThrough) {
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "wss" : "ws");
        WebSocketServer server(serverOptions(tls));
        websocket::DialOptions options = trusting();
        options.writeTimeout = 2s;
        Link link = connect(server, options);
        ASSERT_TRUE(link);
        const std::string message(32, 'f');
        Flood flood(link, testing::webSocketFrame(WsOpcode::text, message), floodBytes);
        EXPECT_EQ(readText(*link.client), message);
        EXPECT_FALSE(flood.allSent());

        std::atomic<bool> reading{true};
        std::thread reader([&] {
            for (int i = 0; i < 20000 && reading; ++i) {
                if (readText(*link.client) != message) return;
            }
        });
        auto written =
            std::async(std::launch::async, [&] { return link.client->writeText("heartbeat"); });
        const bool returned = written.wait_for(patience) == std::future_status::ready;
        reading = false;
        reader.join();
        ASSERT_TRUE(returned);
        EXPECT_TRUE(written.get());
        EXPECT_FALSE(flood.allSent());
        auto received = link.peer->waitForMessage(patience);
        ASSERT_TRUE(received);
        EXPECT_EQ(received->bytes, "heartbeat");
    }
}

// close() from another thread, as at shutdown, ends a reader in the middle of a flood at once.
TEST_F(WebSocketFlood, CloseEndsAReaderInTheMiddleOfAFlood) {
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "wss" : "ws");
        WebSocketServer server(serverOptions(tls));
        Link link = connect(server, trusting());
        ASSERT_TRUE(link);
        Flood flood(link, testing::webSocketFrame(WsOpcode::text, std::string(32, 'f')),
                    floodBytes);
        std::atomic<int> count{0};
        auto reader = std::async(std::launch::async, [&] {
            Result<websocket::WebSocketMessage> read;
            while ((read = link.client->read(Clock::now() + patience))) ++count;
            return read;
        });
        for (auto start = Clock::now(); count < 1000 && Clock::now() - start < patience;)
            std::this_thread::sleep_for(1ms);
        auto closing = std::async(std::launch::async, [&] { return link.client->close(); });
        ASSERT_EQ(closing.wait_for(patience), std::future_status::ready);
        EXPECT_TRUE(closing.get());
        EXPECT_FALSE(flood.allSent());
        ASSERT_EQ(reader.wait_for(patience), std::future_status::ready);
        auto ended = reader.get();
        ASSERT_FALSE(ended);
        EXPECT_EQ(ended.error().kind, ErrorKind::closed);
        EXPECT_GE(count, 1000);
    }
}

// ---- the test server itself --------------------------------------------------------------------

// A bare TCP client, for bytes that no WebSocket client would send.
class RawClient {
  public:
    explicit RawClient(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ADD_FAILURE() << "cannot reach the test server";
        }
        timeval limit{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    ~RawClient() { ::close(fd_); }
    void send(std::string_view bytes) const {
        (void)!::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    // What the server sent until `marker` appeared (or the stream ended).
    std::string receiveUntil(std::string_view marker) const {
        std::string got;
        char buffer[4096];
        while (got.find(marker) == std::string::npos) {
            ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            got.append(buffer, static_cast<size_t>(n));
        }
        return got;
    }

  private:
    int fd_ = -1;
};

TEST(WebSocketTestServer, OutlivesClientsThatBreakTheRules) {
    WebSocketServer server;
    // The example key of RFC 6455, section 1.3, and its accept key.
    const std::string upgrade =
        "GET /chat HTTP/1.1\r\nHost: server.example.com\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Sec-WebSocket-Version: 13\r\n\r\n";
    const uint32_t mask = 0x11223344;
    struct Case {
        std::string name, bytes;
        bool upgraded;
        std::optional<std::string> violation;
    };
    const std::vector<Case> cases = {
        {"not HTTP at all", std::string(100000, '\xff'), false, {}},
        {"request cut short", "GET / HTTP/1.1\r\nHost: x", false, {}},
        {"unmasked frame", testing::webSocketFrame(WsOpcode::text, "hi"), true,
         "unmasked frame from the client"},
        {"continuation first", testing::webSocketFrame(WsOpcode::continuation, "x", true, 0, mask),
         true, "continuation frame without a message"},
        {"length not in its shortest form", std::string("\x81\xfe\x00\x01\x11\x22\x33\x44x", 9),
         true, "the frame codec refused the client's bytes"},
        {"cut inside a payload",
         testing::webSocketFrame(WsOpcode::text, "hello", true, 0, mask).substr(0, 8),
         true,
         {}},
        {"cut inside a header", "\x81", true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            RawClient client(server.port());
            if (c.upgraded) {
                client.send(upgrade);
                EXPECT_NE(client.receiveUntil("\r\n\r\n")
                              .find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"),
                          std::string::npos);
            }
            client.send(c.bytes);
        }
        if (!c.upgraded) {
            EXPECT_EQ(server.waitForConnection(200ms), nullptr);
            continue;
        }
        auto peer = server.waitForConnection(patience);
        ASSERT_TRUE(peer);
        EXPECT_EQ(peer->request().requestLine, "GET /chat HTTP/1.1");
        ASSERT_TRUE(peer->waitForDisconnect(patience));
        EXPECT_EQ(peer->violation(), c.violation);
    }
    // And it still serves a well-behaved client.
    Link link = connect(server);
    ASSERT_TRUE(link);
    ASSERT_TRUE(link.client->writeText("still here"));
    auto received = link.peer->waitForMessage(patience);
    ASSERT_TRUE(received);
    EXPECT_EQ(received->bytes, "still here");
}

// ---- compression ------------------------------------------------------------------------------

// A message as permessage-deflate sends it: raw DEFLATE without the closing empty block.
std::string deflateMessage(const std::string& text) {
    z_stream stream{};
    deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string out(compressBound(static_cast<uLong>(text.size())) + 16, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_SYNC_FLUSH);
    out.resize(out.size() - stream.avail_out - 4);
    deflateEnd(&stream);
    return out;
}

TEST(WebSocketCompression, InflatesMessagesOnceNegotiated) {
    WebSocketServerOptions options;
    options.handshake.extraHeaders = {
        {"Sec-WebSocket-Extensions",
         "permessage-deflate; server_no_context_takeover; client_no_context_takeover"}};
    WebSocketServer server(options);
    Link link = connect(server);
    ASSERT_TRUE(link);
    const std::string text = std::string(5000, 'a') + "{\"op\":10}";
    const std::string compressed = deflateMessage(text);
    ASSERT_TRUE(link.peer->sendFrame(WsOpcode::text, compressed, true, 4));
    // A compressed message in fragments: RSV1 on the first frame only.
    ASSERT_TRUE(link.peer->sendFrame(WsOpcode::binary, std::string_view(compressed).substr(0, 10),
                                     false, 4));
    ASSERT_TRUE(link.peer->sendFrame(WsOpcode::continuation,
                                     std::string_view(compressed).substr(10), true));
    ASSERT_TRUE(link.peer->sendText("plain"));
    EXPECT_EQ(readText(*link.client), text);
    EXPECT_EQ(readText(*link.client), text);
    EXPECT_EQ(readText(*link.client), "plain");
    ASSERT_TRUE(link.peer->sendFrame(WsOpcode::text, "not deflate", true, 4));
    auto broken = link.client->read(Clock::now() + patience);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind, ErrorKind::protocol);
    EXPECT_TRUE(broken.error().text.starts_with("websocket: invalid compressed message"))
        << broken.error().text;
}

}  // namespace
}  // namespace pingbot
