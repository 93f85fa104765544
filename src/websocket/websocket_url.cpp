/*
 * Takes apart the two kinds of URL a WebSocket dial works from: the ws or wss address and the
 * proxy address. The WebSocket parser drops the fragment, checks the remaining bytes, then cuts
 * off the authority and has it split into host and port, so the later steps work on text already
 * known to fit a request line. The proxy parser picks the kind from the scheme, lifts credentials
 * out of the authority and rebuilds an address without them. Both report bad input through Result,
 * and neither does network work.
 */
#include "websocket/websocket_url.hpp"

#include <algorithm>
#include <cctype>

#include "base/text.hpp"

namespace pingbot::websocket {

namespace {

constexpr std::string_view malformed = "malformed ws or wss URL";

// Bytes that would break the request line or a header: controls, blanks and non-ASCII.
bool fitsRequestLine(std::string_view text) {
    // Empty text passes here; an empty authority is refused later by splitHostPort.
    return std::all_of(text.begin(), text.end(),
                       [](unsigned char c) { return c > 0x20 && c < 0x7f; });
}

// The -1 for a non-hex character lets percentDecoded test both digits before it combines them.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percentDecoded(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // An escape counts only when two hex digits follow; otherwise the percent sign is kept as
        // it stands. "%41" becomes 4 * 16 + 1 = 65, the letter A, while "%4" at the end and "%zz"
        // pass through unchanged.
        if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
            hexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Splits "host[:port]" (IPv6 in brackets); false when the form is broken.
bool splitHostPort(std::string_view authority, std::string& host, std::optional<int>& port) {
    std::string_view portText;
    if (authority.starts_with('[')) {
        size_t close = authority.find(']');
        if (close == std::string_view::npos) return false;
        host = std::string(authority.substr(0, close + 1));
        std::string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return false;
            portText = rest.substr(1);
            if (portText.empty()) return false;
        }
    } else {
        // The first colon splits, so an IPv6 address without brackets fails: "fe80::1" leaves ":1"
        // as the port, which is not all digits.
        size_t colon = authority.find(':');
        host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) {
            portText = authority.substr(colon + 1);
            if (portText.empty()) return false;
        }
    }
    if (host.empty() || host == "[]") return false;
    if (!portText.empty()) {
        // The limit of five digits keeps std::stoi within int; 99999 still converts and is then
        // refused by the range check.
        if (portText.size() > 5 ||
            !std::all_of(portText.begin(), portText.end(),
                         [](unsigned char c) { return std::isdigit(c) != 0; })) {
            return false;
        }
        int value = std::stoi(std::string(portText));
        if (value < 1 || value > 65535) return false;
        port = value;
    }
    return true;
}

}  // namespace

std::string WebSocketUrl::httpForm() const {
    return (secure ? "https://" : "http://") + authority + target;
}

Result<WebSocketUrl> parseWebSocketUrl(std::string_view url) {
    size_t schemeEnd = url.find("://");
    if (schemeEnd == std::string_view::npos) return fail(ErrorKind::parse, std::string(malformed));
    std::string scheme = base::lowerCased(url.substr(0, schemeEnd));
    if (scheme != "ws" && scheme != "wss") return fail(ErrorKind::parse, std::string(malformed));
    std::string_view rest = url.substr(schemeEnd + 3);
    // The fragment goes first, so odd bytes behind '#' do not make the URL fail.
    rest = rest.substr(0, rest.find('#'));
    if (!fitsRequestLine(rest)) return fail(ErrorKind::parse, std::string(malformed));
    size_t authorityEnd = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, authorityEnd);
    if (authority.find('@') != std::string_view::npos)
        return fail(ErrorKind::parse, std::string(malformed));

    WebSocketUrl parsed;
    parsed.secure = scheme == "wss";
    std::optional<int> port;
    if (!splitHostPort(authority, parsed.host, port))
        return fail(ErrorKind::parse, std::string(malformed));
    parsed.authority = std::string(authority);
    parsed.port = port.value_or(parsed.secure ? 443 : 80);
    std::string_view target =
        authorityEnd == std::string_view::npos ? std::string_view{} : rest.substr(authorityEnd);
    parsed.target = target.starts_with('/') ? std::string(target) : "/" + std::string(target);
    return parsed;
}

Result<ProxyRoute> parseProxyUrl(std::string_view proxyUrl) {
    ProxyRoute settings;
    if (proxyUrl.empty()) return settings;
    std::string scheme = "http";
    std::string_view rest = proxyUrl;
    if (size_t schemeEnd = proxyUrl.find("://"); schemeEnd != std::string_view::npos) {
        scheme = std::string(proxyUrl.substr(0, schemeEnd));
        rest = proxyUrl.substr(schemeEnd + 3);
    }
    std::string kind = base::lowerCased(scheme);
    if (kind == "http") {
        settings.kind = ProxyKind::http;
    } else if (kind == "socks5") {
        settings.kind = ProxyKind::socks5;
    } else if (kind == "socks5h") {
        settings.kind = ProxyKind::socks5Hostname;
    } else {
        return fail(ErrorKind::plain, "proxy: unknown scheme: " + scheme);
    }
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    // The last '@' ends the user information, so a password may hold one itself: "u:p@q@host"
    // gives the password "p@q". The first colon ends the user name, so later colons belong to the
    // password.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
        std::string_view userInfo = authority.substr(0, at);
        authority = authority.substr(at + 1);
        size_t colon = userInfo.find(':');
        // Splitting comes before decoding, so an escaped colon (%3A) in the user name does not act
        // as the separator.
        std::string user = percentDecoded(userInfo.substr(0, colon));
        std::optional<std::string> password;
        if (colon != std::string_view::npos) password = percentDecoded(userInfo.substr(colon + 1));
        // An empty password, as in "user:@host", still counts as given, since the colon is what
        // sets it.
        if (password || settings.kind != ProxyKind::http) {
            settings.user = std::move(user);
            settings.password = std::move(password);
        }
    }
    // The scheme is written lower-cased and anything from the first '/', '?' or '#' is left out.
    // Host and port are not checked here.
    settings.address = kind + "://" + std::string(authority);
    return settings;
}

}  // namespace pingbot::websocket
