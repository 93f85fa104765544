/*
 * Renders raw file bytes as text fit for an error message. The input is decoded character by
 * character; the code point decides between escape and plain copy, and where decoding fails the
 * raw byte is shown instead. A lone byte can first be made a UTF-8 character, so that quoting does
 * not treat it as broken input.
 */
#include "envfile/message_quoting.hpp"

#include <fmt/format.h>

#include "envfile/text_classes.hpp"

namespace pingbot::envfile {

std::string quotedForMessage(std::string_view text) {
    std::string out = "\"";
    for (size_t position = 0; position < text.size();) {
        const DecodedCharacter c = decodeCharacterAt(text, position);
        const auto byte = static_cast<unsigned char>(text[position]);
        // A real U+FFFD in the text takes three bytes (EF BF BD), so the length tells it from a
        // failed decode.
        const bool invalid = c.codePoint == replacementCharacter && c.length == 1;
        if (invalid) {
            out += fmt::format("\\x{:02x}", byte);
        } else {
            switch (c.codePoint) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\a':
                    out += "\\a";
                    break;
                case '\b':
                    out += "\\b";
                    break;
                case '\f':
                    out += "\\f";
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
                case '\v':
                    out += "\\v";
                    break;
                default:
                    if (c.codePoint < 0x20 || c.codePoint == 0x7F) {
                        out += fmt::format("\\x{:02x}", byte);
                    } else if (c.codePoint >= 0x80 && c.codePoint <= 0x9F) {
                        out += fmt::format("\\u{:04x}", static_cast<unsigned>(c.codePoint));
                    } else {
                        out.append(text.substr(position, c.length));
                    }
            }
        }
        position += c.length;
    }
    out += '"';
    return out;
}

// ISO 8859-1 values equal the first 256 code points, so 0xE9 becomes C3 A9.
std::string latin1Character(unsigned char byte) {
    std::string out;
    appendUtf8(out, byte);
    return out;
}

}  // namespace pingbot::envfile
