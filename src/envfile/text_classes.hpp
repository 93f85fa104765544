#pragma once
// The character classes of the .env grammar and the UTF-8 decoding they rest on. Some rules of the
// grammar test decoded characters, the name scan tests single bytes; both views live here.

#include <cstddef>
#include <string>
#include <string_view>

namespace pingbot::envfile {

inline constexpr char32_t replacementCharacter = U'\uFFFD';

struct DecodedCharacter {
    char32_t codePoint = replacementCharacter;
    size_t length = 1;  // bytes taken from the text; 1 for a byte that is not valid UTF-8
};

// Decodes the character at `position` (< text.size()). A byte that does not start a valid,
// shortest-form UTF-8 sequence of a scalar value decodes alone as U+FFFD.
[[nodiscard]] DecodedCharacter decodeCharacterAt(std::string_view text, size_t position);

// Unicode's White_Space property: U+0009 to U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
[[nodiscard]] bool isWhiteSpace(char32_t c);

// White space without LF and without anything above U+00FF.
[[nodiscard]] bool isBlank(char32_t c);

// The bytes a variable name may hold: ASCII letters and digits, "_", ".", the blank bytes, and
// the high bytes whose ISO 8859-1 character is a letter or a number. Tested byte by byte.
[[nodiscard]] bool isNameByte(unsigned char byte);

// Appends the UTF-8 encoding of `c` (a scalar value) to `out`.
void appendUtf8(std::string& out, char32_t c);

// The text with every byte that is not part of a valid UTF-8 sequence replaced by U+FFFD.
[[nodiscard]] std::string withInvalidUtf8Replaced(std::string_view text);

// Length of the run of white space (or blanks) that starts at `position`, in bytes.
[[nodiscard]] size_t whiteSpaceRunAt(std::string_view text, size_t position);
[[nodiscard]] size_t blankRunAt(std::string_view text, size_t position);

// The text without the trailing characters that `isWhiteSpace` (or `isBlank`) accepts.
[[nodiscard]] std::string_view withoutTrailingWhiteSpace(std::string_view text);
[[nodiscard]] std::string_view withoutTrailingBlanks(std::string_view text);

}  // namespace pingbot::envfile
