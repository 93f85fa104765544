/*
 * Appends text to a caller's buffer as one quoted JSON string, walking it once from the left.
 * ASCII bytes are copied or escaped one at a time, while a higher byte goes to
 * validSequenceLength, which decides whether a whole UTF-8 sequence is copied or a single byte
 * replaced. The buffer is only ever appended to, so earlier output stays as it was.
 */
#include "base/json_writer.hpp"

#include <cstdint>

namespace pingbot::base {

namespace {

constexpr char hexDigits[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, unsigned code) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += hexDigits[(code >> shift) & 0xF];
}

// Length of the valid UTF-8 sequence at the start of `text`, or 0 when it is not one.
size_t validSequenceLength(std::string_view text) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(0);
    // Bytes 0x80 to 0xBF only continue a sequence, 0xC0 and 0xC1 could only start overlong forms,
    // and 0xF5 upwards would pass U+10FFFF.
    size_t length = lead < 0xC2 ? 0 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : lead < 0xF5 ? 4 : 0;
    // The size check has to come before the loop, because byte() indexes without a bounds check.
    if (length == 0 || text.size() < length) return 0;
    for (size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return 0;
    }
    // Reject overlong forms, surrogates and code points above U+10FFFF.
    if (lead == 0xE0 && byte(1) < 0xA0) return 0;
    // 0xED 0xA0 would begin U+D800, the first surrogate.
    if (lead == 0xED && byte(1) > 0x9F) return 0;
    if (lead == 0xF0 && byte(1) < 0x90) return 0;
    if (lead == 0xF4 && byte(1) > 0x8F) return 0;
    return length;
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
    out += '"';
    size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case '<':
                case '>':
                case '&':
                    appendUnicodeEscape(out, c);
                    break;
                default:
                    if (c < 0x20)
                        appendUnicodeEscape(out, c);
                    else
                        out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        size_t length = validSequenceLength(text.substr(i));
        if (length == 0) {
            // Only one byte is skipped, so a valid character right after a broken one survives; a
            // text ending in the cut sequence E2 82 gives two replacements.
            out += "\\ufffd";
            ++i;
            continue;
        }
        // U+2028 and U+2029 end lines in some JavaScript readers.
        if (length == 3 && c == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8) {
            // The last byte is 0xA8 or 0xA9, and its low bit selects the code: 0xA9 gives 0x2029.
            appendUnicodeEscape(out, 0x2028u + (static_cast<unsigned char>(text[i + 2]) & 1u));
        } else {
            out.append(text.substr(i, length));
        }
        i += length;
    }
    out += '"';
}

}  // namespace pingbot::base
