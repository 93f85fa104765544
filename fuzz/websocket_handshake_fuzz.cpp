// What opens a WebSocket, on arbitrary bytes: the server's upgrade answer, the gateway URL the
// service hands out, the proxy URL from the environment, and extra request headers. The first
// byte chooses the input.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/header_list.hpp"
#include "fuzz/fuzz_input.hpp"
#include "websocket/websocket_handshake.hpp"
#include "websocket/websocket_url.hpp"

namespace {

using pingbot::fuzz::broken;
using namespace pingbot::websocket;

// The key of RFC 6455's example, whose accept value a hand-made answer can carry.
constexpr std::string_view key = "dGhlIHNhbXBsZSBub25jZQ==";

// Every line of a request we send ends in CR LF and holds neither byte itself.
void checkRequestLines(std::string_view request) {
    if (!request.ends_with("\r\n\r\n")) broken("a request without its blank line");
    for (size_t begin = 0; begin < request.size();) {
        const size_t end = request.find("\r\n", begin);
        if (end == std::string_view::npos) broken("a request line without CR LF");
        const std::string_view line = request.substr(begin, end - begin);
        if (line.find_first_of("\r\n") != std::string_view::npos) broken("a broken request line");
        begin = end + 2;
    }
}

void upgradeAnswer(std::string_view bytes) {
    const size_t length = upgradeAnswerLength(bytes);
    if (length == std::string_view::npos) return;
    if (length > bytes.size()) broken("a header block longer than the bytes");
    const auto outcome = checkUpgradeAnswer(bytes.substr(0, length), key);
    if (!outcome && outcome.error().text != "websocket: bad handshake" &&
        outcome.error().text != "websocket: invalid compression negotiation")
        broken("an upgrade answer refused with another text");
}

void gatewayUrl(std::string_view text) {
    const auto url = parseWebSocketUrl(text);
    if (!url) {
        if (url.error().text != "malformed ws or wss URL")
            broken("a URL refused with another text");
        return;
    }
    if (url->target.empty() || url->target.front() != '/') broken("a target without its slash");
    if (url->port <= 0 || url->port > 65535) broken("a port out of range");
    // What we read back out of a URL reads the same the second time.
    const std::string scheme = url->secure ? "wss://" : "ws://";
    const auto again = parseWebSocketUrl(scheme + url->authority + url->target);
    if (!again || again->host != url->host || again->port != url->port ||
        again->target != url->target || again->authority != url->authority)
        broken("a parsed URL that does not read back the same");
    (void)url->httpForm();
    checkRequestLines(buildUpgradeRequest(*url, key, {}, "pingbot-fuzz"));
}

void proxyUrl(std::string_view text) {
    const auto route = parseProxyUrl(text);
    if (!route && !route.error().text.starts_with("proxy: unknown scheme: "))
        broken("a proxy URL refused with another text");
}

// Caller's headers as name, value, name, ... separated by NUL bytes.
void extraHeaders(pingbot::fuzz::FuzzInput& input) {
    pingbot::base::HeaderList headers;
    while (!input.empty()) {
        std::string name(input.until('\0'));
        headers.emplace_back(std::move(name), std::string(input.until('\0')));
    }
    const auto url = parseWebSocketUrl("wss://gateway.example/?v=9&encoding=json");
    if (!url) broken("the plain gateway URL does not parse");
    checkRequestLines(buildUpgradeRequest(*url, key, headers, "pingbot-fuzz"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    pingbot::fuzz::FuzzInput input(data, size);
    switch (input.byte() % 4) {
        case 0:
            upgradeAnswer(input.rest());
            break;
        case 1:
            gatewayUrl(input.rest());
            break;
        case 2:
            proxyUrl(input.rest());
            break;
        default:
            extraHeaders(input);
            break;
    }
    return 0;
}
