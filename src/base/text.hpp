#pragma once
// Small text helpers for protocol texts (header names, tokens, list entries), ASCII only, so
// that no locale ever changes what a header means.

#include <string>
#include <string_view>

namespace pingbot::base {

// Equal but for the case of ASCII letters.
[[nodiscard]] bool equalsIgnoringCase(std::string_view a, std::string_view b);

// ASCII letters in lower case; every other byte as it is.
[[nodiscard]] std::string lowerCased(std::string_view text);

// Without the blanks (space, tab) in front, nor blanks and line ends (CR, LF) behind.
[[nodiscard]] std::string_view trimmed(std::string_view text);

// Without JSON's white space (space, tab, CR, LF) behind: a raw JSON value as the reader hands
// it keeps the white space that followed it.
[[nodiscard]] std::string_view withoutTrailingJsonSpace(std::string_view text);

// `text` with every occurrence of `from` replaced by `to` (none when `from` is empty).
[[nodiscard]] std::string replacedAll(std::string_view text, std::string_view from,
                                      std::string_view to);

}  // namespace pingbot::base
