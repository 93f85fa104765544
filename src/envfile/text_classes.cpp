/*
 * Decodes UTF-8 strictly and sorts characters into the classes the parser skips, trims or accepts.
 * The run and trim functions step through text with one decoder and differ only in the predicate
 * they pass, so a multi-byte blank is taken whole or not at all. Name bytes are the exception:
 * they are judged singly, without decoding. Positions and run lengths count bytes, not characters,
 * and no state is kept between calls.
 */
#include "envfile/text_classes.hpp"

namespace pingbot::envfile {

namespace {

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Gives 0 when position is at or past the end, so callers can add the result without a check of
// their own.
template <class Predicate>
size_t runAt(std::string_view text, size_t position, Predicate accepts) {
    size_t end = position;
    while (end < text.size()) {
        const DecodedCharacter c = decodeCharacterAt(text, end);
        if (!accepts(c.codePoint)) break;
        end += c.length;
    }
    return end - position;
}

// Decoding forward finds the same last character as decoding backward would: UTF-8 sequences
// never start with a continuation byte, so no earlier sequence can swallow the start of a later
// one.
template <class Predicate>
std::string_view withoutTrailing(std::string_view text, Predicate accepts) {
    // End of the last character the predicate refuses: "a b " moves it to 1, then 3, leaving "a
    // b". It stays 0 for text made up wholly of accepted characters.
    size_t keep = 0;
    for (size_t position = 0; position < text.size();) {
        const DecodedCharacter c = decodeCharacterAt(text, position);
        position += c.length;
        if (!accepts(c.codePoint)) keep = position;
    }
    return text.substr(0, keep);
}

}  // namespace

// The position must lie inside the text, since the lead byte is read before any length check.
DecodedCharacter decodeCharacterAt(std::string_view text, size_t position) {
    const auto byteAt = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byteAt(position);
    if (lead < 0x80) return {lead, 1};

    // The sequence's length, the payload bits of its lead byte, the least value it may encode.
    struct Form {
        size_t length;
        char32_t leadBits;
        char32_t minimum;
    };
    Form form{};
    if (lead >= 0xC2 && lead <= 0xDF) {
        form = {2, lead & 0x1Fu, 0x80};
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        form = {3, lead & 0x0Fu, 0x800};
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        form = {4, lead & 0x07u, 0x10000};
    } else {
        return {};  // a continuation byte, an overlong lead (C0, C1) or beyond U+10FFFF (F5-FF)
    }
    const size_t length = form.length;
    char32_t value = form.leadBits;
    const char32_t minimum = form.minimum;
    // A sequence cut off by the end of the text is refused here, before the loop could read past
    // it.
    if (text.size() - position < length) return {};
    for (size_t i = 1; i < length; ++i) {
        const unsigned char next = byteAt(position + i);
        if (!isContinuation(next)) return {};
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        value = (value << 6) | (next & 0x3F);
    }
    const bool surrogate = value >= 0xD800 && value <= 0xDFFF;
    // The lead byte alone cannot rule these out: E0 80 80 would give 0, ED A0 80 the surrogate
    // 0xD800, and F4 90 80 80 the value 0x110000.
    if (value < minimum || value > 0x10FFFF || surrogate) return {};
    return {value, length};
}

bool isWhiteSpace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Narrower than white space: a line feed ends a blank run, and so does any character above U+00FF,
// such as U+2003. CR, U+0085 and U+00A0 still count.
bool isBlank(char32_t c) { return c != '\n' && c <= 0xFF && isWhiteSpace(c); }

bool isNameByte(unsigned char byte) {
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
        (byte >= '0' && byte <= '9')) {
        return true;
    }
    // Blanks pass so that "A =1" can reach its separator; readName trims them afterwards. A line
    // feed does not pass, which keeps a name on one line.
    if (byte == '_' || byte == '.' || isBlank(byte)) return true;
    // ISO 8859-1 letters and numbers: ª ² ³ µ ¹ º ¼ ½ ¾ and the accented letters but × and ÷.
    switch (byte) {
        case 0xAA:
        case 0xB2:
        case 0xB3:
        case 0xB5:
        case 0xB9:
        case 0xBA:
        case 0xBC:
        case 0xBD:
        case 0xBE:
            return true;
        default:
            return byte >= 0xC0 && byte != 0xD7 && byte != 0xF7;
    }
}

// Encodes whatever it is given, without refusing surrogates or values above U+10FFFF; keeping
// those out is up to the caller.
void appendUtf8(std::string& out, char32_t c) {
    const auto put = [&](char32_t bits) { out.push_back(static_cast<char>(bits)); };
    if (c < 0x80) {
        put(c);
    } else if (c < 0x800) {
        put(0xC0 | (c >> 6));
        put(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        put(0xE0 | (c >> 12));
        put(0x80 | ((c >> 6) & 0x3F));
        put(0x80 | (c & 0x3F));
    } else {
        put(0xF0 | (c >> 18));
        put(0x80 | ((c >> 12) & 0x3F));
        put(0x80 | ((c >> 6) & 0x3F));
        put(0x80 | (c & 0x3F));
    }
}

// Each undecodable byte becomes its own U+FFFD, three bytes for one, so the result can outgrow the
// reserved size. The output is valid UTF-8, which followsBlank relies on when it looks at the
// bytes before a "#".
std::string withInvalidUtf8Replaced(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t position = 0; position < text.size();) {
        const DecodedCharacter c = decodeCharacterAt(text, position);
        const bool invalid = c.codePoint == replacementCharacter && c.length == 1;
        if (invalid) {
            appendUtf8(out, replacementCharacter);
        } else {
            out.append(text.substr(position, c.length));
        }
        position += c.length;
    }
    return out;
}

size_t whiteSpaceRunAt(std::string_view text, size_t position) {
    return runAt(text, position, isWhiteSpace);
}

size_t blankRunAt(std::string_view text, size_t position) { return runAt(text, position, isBlank); }

// The result is a view into the argument's bytes, so it must not outlive them.
std::string_view withoutTrailingWhiteSpace(std::string_view text) {
    return withoutTrailing(text, isWhiteSpace);
}

std::string_view withoutTrailingBlanks(std::string_view text) {
    return withoutTrailing(text, isBlank);
}

}  // namespace pingbot::envfile
