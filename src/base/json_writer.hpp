#pragma once
// The small JSON writer of our payloads: compact output, members in the order the caller writes
// them, and "<", ">" and "&" inside strings written as \u003c, \u003e and \u0026.

#include <string>
#include <string_view>

namespace pingbot::base {

// Appends `text` as a JSON string (quotes included). Control characters are escaped, U+2028 and
// U+2029 too, and bytes that are not valid UTF-8 become U+FFFD.
void appendJsonString(std::string& out, std::string_view text);

}  // namespace pingbot::base
