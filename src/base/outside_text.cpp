/*
 * Prepares text from elsewhere for output. safeText removes the secret, then URL credentials, then
 * escapes control characters; cappedText removes the secret and shortens the text, but leaves
 * credentials and control characters alone. Both share withoutSecret, which replaces each
 * occurrence it finds from left to right.
 */
#include "base/outside_text.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace pingbot::base {

namespace {

std::string withoutSecret(std::string_view text, std::string_view secret) {
    // A secret below the minimum length is left in the text. An empty one must not reach the loop,
    // since it would match at every position without advancing.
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
        // Searching backwards finds the last '@' of the authority, so "://a:b@c@host" becomes
        // "://host". The search can run past the authority's start, hence the lower bound in the
        // check below.
        size_t userEnd = text.rfind('@', end == 0 ? 0 : end - 1);
        if (userEnd != std::string_view::npos && userEnd >= authority && userEnd < end)
            authority = userEnd + 1;
        at = authority;
    }
}

}  // namespace

std::string safeText(std::string_view text, std::string_view secret) {
    // Escaping comes last, because an escaped control character inside the secret would keep the
    // search from matching it.
    const std::string cleaned = withoutUrlCredentials(withoutSecret(text, secret));
    std::string out;
    out.reserve(cleaned.size());
    for (char c : cleaned) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes from 0x80 up pass unchanged, which keeps UTF-8 text readable.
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

std::string cappedText(std::string_view text, size_t limit, std::string_view secret) {
    // Redaction precedes the cut; otherwise a secret lying across the limit would lose its tail
    // and no longer match.
    const std::string redacted = withoutSecret(text, secret);
    if (redacted.size() <= limit) return redacted;
    std::string_view kept = std::string_view(redacted).substr(0, limit);
    // Looks at the first byte left out: with limit 2, "aé" (61 C3 A9) would be cut before A9, so
    // C3 goes too and "a" remains.
    while (!kept.empty() && (static_cast<unsigned char>(redacted[kept.size()]) & 0xC0) == 0x80)
        kept.remove_suffix(1);  // not inside a character
    // Lengths count down from one below the full secret, so the longest matching start is removed
    // and not just a shorter one inside it.
    if (secret.size() >= shortestRedactedSecret) {
        // The longest start of the secret that the cut left at the end goes too.
        for (size_t length = std::min(secret.size() - 1, kept.size()); length > 0; --length) {
            if (kept.ends_with(secret.substr(0, length))) {
                kept.remove_suffix(length);
                break;
            }
        }
    }
    // The count is the size of the original text, before redaction, and this suffix comes on top
    // of the limit.
    return fmt::format("{}... ({} bytes)", kept, text.size());
}

}  // namespace pingbot::base
