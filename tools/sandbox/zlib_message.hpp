#pragma once
// One gateway payload as a complete zlib stream, as the service sends compressed messages.

#include <string>
#include <string_view>

namespace pingbot::sandbox {

[[nodiscard]] std::string zlibMessage(std::string_view text);

}  // namespace pingbot::sandbox
