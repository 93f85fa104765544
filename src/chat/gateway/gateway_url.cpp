/*
 * Turns an address into the one to dial, compares the schemes of two addresses, and shortens one
 * for a log line. It is plain text work without percent-decoding or validation, so a malformed
 * address stays malformed.
 */
#include "chat/gateway/gateway_url.hpp"

#include <fmt/format.h>

#include "base/outside_text.hpp"
#include "chat/model/api_version.hpp"

namespace pingbot::chat::gateway {

namespace {

// The query's parameters but those named `v` and `encoding`, which the gateway's own query sets.
std::string foreignParameters(std::string_view query) {
    // Each kept parameter brings its own trailing &, so the result can stand right before v=:
    // a=1&v=8&b=2 gives a=1&b=2&.
    std::string kept;
    while (!query.empty()) {
        const size_t end = query.find('&');
        const std::string_view part = query.substr(0, end);
        query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
        const std::string_view name = part.substr(0, part.find('='));
        if (part.empty() || name == "v" || name == "encoding") continue;
        kept += part;
        kept += '&';
    }
    return kept;
}

}  // namespace

std::string gatewayAddress(std::string_view url) {
    // The fragment goes first, since a ? inside it would otherwise pass for the start of a query.
    url = url.substr(0, url.find('#'));
    const size_t mark = url.find('?');
    std::string address(url.substr(0, mark));
    if (address.empty() || address.back() != '/') address += '/';
    const std::string own =
        mark == std::string_view::npos ? std::string() : foreignParameters(url.substr(mark + 1));
    return address + fmt::format("?{}v={}&encoding=json", own, model::discordApiVersion);
}

bool weakensScheme(std::string_view resumeUrl, std::string_view gatewayUrl) {
    // Setting bit 0x20 lower-cases ASCII letters, so WSS: counts as secure too; the size test
    // keeps the indexing in range.
    auto secure = [](std::string_view url) {
        return url.size() >= 6 && (url[0] | 0x20) == 'w' && (url[1] | 0x20) == 's' &&
               (url[2] | 0x20) == 's' && url[3] == ':';
    };
    return secure(gatewayUrl) && !secure(resumeUrl);
}

std::string urlForLine(std::string_view url) {
    if (url.size() <= urlLineLimit) return std::string(url);
    return base::cappedText(url, urlLineLimit);
}

}  // namespace pingbot::chat::gateway
