/*
 * Builds the upgrade request and judges the server's answer, working on strings only and doing no
 * network I/O. A dial makes a key, puts it into the request, gathers the answer until
 * upgradeAnswerLength finds its end, and passes that block with the same key to
 * checkUpgradeAnswer. The answer is split into views of the received block, from which the
 * protocol switch and then the compression terms are checked.
 */
#include "websocket/websocket_handshake.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <optional>

#include "base/status_line.hpp"
#include "base/text.hpp"
#include "websocket/random_bytes.hpp"

namespace pingbot::websocket {

namespace {

// Goes into the digest that the server computes as well, so a single changed character would make
// every handshake fail.
constexpr std::string_view acceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Four characters for each started group of three bytes, plus one for the terminating NUL that
// EVP_EncodeBlock writes. For 16 bytes that is 4 * 6 + 1 = 25, cut to 24 by the resize.
std::string base64(const unsigned char* bytes, size_t size) {
    std::string out(4 * ((size + 2) / 3) + 1, '\0');
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes,
                                  static_cast<int>(size));
    out.resize(static_cast<size_t>(std::max(written, 0)));
    return out;
}

// The names and values are views into the block given to parseAnswer, so that block must outlive
// this object. A status line that cannot be parsed leaves status at 0, which fails the check for
// 101.
struct ParsedAnswer {
    int status = 0;
    std::vector<std::pair<std::string_view, std::string_view>> headers;

    // With repeated headers the earliest one counts; the later ones are not looked at.
    std::optional<std::string_view> first(std::string_view name) const {
        for (const auto& [n, v] : headers) {
            if (base::equalsIgnoringCase(n, name)) return v;
        }
        return std::nullopt;
    }

    // True when a header of that name lists `token` among its comma-separated values.
    // Connection is such a list: "keep-alive, Upgrade" switches protocols as well as "Upgrade".
    bool lists(std::string_view name, std::string_view token) const {
        // Goes on through all headers of that name, so a list spread over several header lines
        // works like a single one.
        for (const auto& [n, v] : headers) {
            if (!base::equalsIgnoringCase(n, name)) continue;
            std::string_view list = v;
            while (true) {
                size_t comma = list.find(',');
                if (base::equalsIgnoringCase(base::trimmed(list.substr(0, comma)), token))
                    return true;
                if (comma == std::string_view::npos) break;
                list.remove_prefix(comma + 1);
            }
        }
        return false;
    }
};

// Splits at line feeds and drops a carriage return before them, so both line endings are accepted.
// Header order and duplicates are kept.
ParsedAnswer parseAnswer(std::string_view block) {
    ParsedAnswer answer;
    bool statusLine = true;
    while (!block.empty()) {
        size_t end = block.find('\n');
        std::string_view line = block.substr(0, end);
        // The npos case needs its own branch: npos + 1 wraps to 0, which would leave the block
        // unchanged and the loop endless.
        block = end == std::string_view::npos ? std::string_view{} : block.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (statusLine) {
            statusLine = false;
            // "HTTP/1.1 101 Switching Protocols": exactly three digits after the version.
            if (auto parsed = base::parseStatusLine(line)) answer.status = parsed->code;
            continue;
        }
        size_t colon = line.find(':');
        // Skips lines without a name, the closing blank line among them.
        if (colon == std::string_view::npos || colon == 0) continue;
        answer.headers.emplace_back(base::trimmed(line.substr(0, colon)),
                                    base::trimmed(line.substr(colon + 1)));
    }
    return answer;
}

// Each permessage-deflate offer in the Sec-WebSocket-Extensions headers must switch off context
// takeover on both sides: we keep no compression state between messages.
bool deflateNegotiationValid(const ParsedAnswer& answer, bool& deflate) {
    // Other extensions are passed over, and `deflate` stays as the caller set it when
    // permessage-deflate does not appear. After a false return its value means nothing, as an
    // earlier entry may already have set it.
    for (const auto& [name, value] : answer.headers) {
        if (!base::equalsIgnoringCase(name, "Sec-WebSocket-Extensions")) continue;
        std::string_view list = value;
        while (!list.empty()) {
            size_t comma = list.find(',');
            std::string_view extension = list.substr(0, comma);
            list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
            size_t semicolon = extension.find(';');
            if (!base::equalsIgnoringCase(base::trimmed(extension.substr(0, semicolon)),
                                          "permessage-deflate"))
                continue;
            // Fresh for each entry, so that one cannot borrow a parameter from another.
            bool serverNoTakeover = false, clientNoTakeover = false;
            std::string_view parameters = semicolon == std::string_view::npos
                                              ? std::string_view{}
                                              : extension.substr(semicolon + 1);
            while (!parameters.empty()) {
                size_t next = parameters.find(';');
                std::string_view parameter = base::trimmed(parameters.substr(0, next));
                // Cuts off a value: "client_max_window_bits=15" becomes "client_max_window_bits",
                // which matches neither name below and is ignored.
                parameter = base::trimmed(parameter.substr(0, parameter.find('=')));
                parameters = next == std::string_view::npos ? std::string_view{}
                                                            : parameters.substr(next + 1);
                if (base::equalsIgnoringCase(parameter, "server_no_context_takeover"))
                    serverNoTakeover = true;
                if (base::equalsIgnoringCase(parameter, "client_no_context_takeover"))
                    clientNoTakeover = true;
            }
            if (!serverNoTakeover || !clientNoTakeover) return false;
            deflate = true;
        }
    }
    return true;
}

}  // namespace

std::string makeWebSocketKey() {
    std::array<unsigned char, 16> nonce{};
    if (!fillRandomBytes(nonce.data(), nonce.size())) {
        // The key only has to differ between dials; the clock still gives that.
        auto ticks = static_cast<unsigned long long>(
            std::chrono::steady_clock::now().time_since_epoch().count());
        // The index modulo 8 spreads the eight bytes of the tick count over both halves of the
        // nonce and keeps the shift at 56 or less, within the 64-bit type.
        for (size_t i = 0; i < nonce.size(); ++i)
            nonce[i] ^= static_cast<unsigned char>(ticks >> (8 * (i % 8)));
    }
    return base64(nonce.data(), nonce.size());
}

// The key goes in as its Base64 text, not decoded, and the raw 20-byte digest is encoded rather
// than its hex form, which gives 28 characters.
std::string webSocketAcceptKey(std::string_view key) {
    std::string joined = std::string(key) + std::string(acceptGuid);
    std::array<unsigned char, SHA_DIGEST_LENGTH> digest{};
    SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest.data());
    return base64(digest.data(), digest.size());
}

std::string buildUpgradeRequest(const WebSocketUrl& url, std::string_view key,
                                const base::HeaderList& extraHeaders, std::string_view userAgent) {
    // A line break inside a name or value would end its header and start another, or end the
    // request early.
    auto breaksLine = [](std::string_view text) {
        return text.find_first_of("\r\n") != std::string_view::npos;
    };
    std::string ownAgent(userAgent);
    for (const auto& [name, value] : extraHeaders) {
        // Only a User-Agent that will really be sent replaces ours. Without the breaksLine test,
        // one dropped below would leave the request with no User-Agent at all. An empty
        // `userAgent` also means no such line.
        if (base::equalsIgnoringCase(name, "User-Agent") && !breaksLine(value)) ownAgent.clear();
    }
    std::string request = "GET " + url.target + " HTTP/1.1\r\n";
    request += "Host: " + url.authority + "\r\n";
    if (!ownAgent.empty()) request += "User-Agent: " + ownAgent + "\r\n";
    request += "Upgrade: websocket\r\n";
    request += "Connection: Upgrade\r\n";
    request += "Sec-WebSocket-Key: " + std::string(key) + "\r\n";
    request += "Sec-WebSocket-Version: 13\r\n";
    for (const auto& [name, value] : extraHeaders) {
        // A colon in the name would move the point where the receiver splits name from value. A
        // bad header is left out quietly and the rest still go.
        if (name.empty() || breaksLine(name) || breaksLine(value) ||
            name.find(':') != std::string::npos)
            continue;
        request += name + ": " + value + "\r\n";
    }
    request += "\r\n";
    return request;
}

// Expects all bytes received so far, from the start, so an end mark split over two reads is found
// on the later call. For "HTTP/1.1 101 OK" and a blank line the mark is at 15 and the result is
// 19.
size_t upgradeAnswerLength(std::string_view bytes) {
    size_t end = bytes.find("\r\n\r\n");
    return end == std::string_view::npos ? std::string_view::npos : end + 4;
}

// `key` must be the one sent in the request, or the accept value cannot match.
Result<UpgradeOutcome> checkUpgradeAnswer(std::string_view headerBlock, std::string_view key) {
    ParsedAnswer answer = parseAnswer(headerBlock);
    auto upgrade = answer.first("Upgrade");
    auto accept = answer.first("Sec-WebSocket-Accept");
    // The tests for a missing header come before the dereferences and guard them. The accept value
    // is compared exactly because case carries meaning in Base64, while the two protocol words
    // ignore it.
    if (answer.status != 101 || !upgrade || !base::equalsIgnoringCase(*upgrade, "websocket") ||
        !answer.lists("Connection", "upgrade") || !accept || *accept != webSocketAcceptKey(key)) {
        return fail(ErrorKind::protocol, "websocket: bad handshake");
    }
    UpgradeOutcome outcome;
    if (!deflateNegotiationValid(answer, outcome.deflate)) {
        return fail(ErrorKind::protocol, "websocket: invalid compression negotiation");
    }
    return outcome;
}

}  // namespace pingbot::websocket
