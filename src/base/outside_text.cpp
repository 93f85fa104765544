#include "base/outside_text.hpp"

#include <fmt/format.h>

namespace pingbot::base {

namespace {

std::string withoutSecret(std::string_view text, std::string_view secret) {
    if (secret.size() < shortestRedactedSecret) return std::string(text);
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0;;) {
        size_t found = text.find(secret, at);
        if (found == std::string_view::npos) {
            out.append(text.substr(at));
            return out;
        }
        out.append(text.substr(at, found - at));
        out.append(redactedSecret);
        at = found + secret.size();
    }
}

// Drops "user:password@" after each "://", up to the end of the authority.
std::string withoutUrlCredentials(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0;;) {
        size_t scheme = text.find("://", at);
        if (scheme == std::string_view::npos) {
            out.append(text.substr(at));
            return out;
        }
        size_t authority = scheme + 3;
        out.append(text.substr(at, authority - at));
        size_t end = text.find_first_of("/?#\" \t\r\n", authority);
        if (end == std::string_view::npos) end = text.size();
        size_t userEnd = text.rfind('@', end == 0 ? 0 : end - 1);
        if (userEnd != std::string_view::npos && userEnd >= authority && userEnd < end)
            authority = userEnd + 1;
        at = authority;
    }
}

}  // namespace

std::string safeText(std::string_view text, std::string_view secret) {
    const std::string cleaned = withoutUrlCredentials(withoutSecret(text, secret));
    std::string out;
    out.reserve(cleaned.size());
    for (char c : cleaned) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7f) {
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            out += fmt::format("\\x{:02x}", byte);
        }
    }
    return out;
}

std::string cappedText(std::string_view text, size_t limit) {
    if (text.size() <= limit) return std::string(text);
    size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;  // not inside a character
    return fmt::format("{}... ({} bytes)", text.substr(0, cut), text.size());
}

}  // namespace pingbot::base
