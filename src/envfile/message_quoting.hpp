#pragma once
// Quoting of file text inside the reader's error messages, so that any byte of a broken file shows
// up readable and unambiguous on one line.

#include <string>
#include <string_view>

namespace pingbot::envfile {

// The text in double quotes. Escaped: `"` and `\` as \" and \\; BEL, BS, FF, LF, CR, TAB, VT as
// \a \b \f \n \r \t \v; other C0 controls and DEL as \xNN; the C1 controls as \u0080 to \u009f;
// a byte that is not valid UTF-8 as \xNN (lower-case hex). Every other character stays as it is.
[[nodiscard]] std::string quotedForMessage(std::string_view text);

// The byte read as an ISO 8859-1 character, encoded in UTF-8 (0xBB gives "»").
[[nodiscard]] std::string latin1Character(unsigned char byte);

}  // namespace pingbot::envfile
