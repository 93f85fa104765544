#pragma once
// PINGBOT_LOG_LEVEL: how much of the chat connection's diagnostics reaches the operator.

#include <string_view>

#include "base/result.hpp"

namespace pingbot::app {

// The diagnostic level a PINGBOT_LOG_LEVEL value asks for: unset or empty gives 0 (errors only,
// the default); "0" to "3" give that level (1 warnings, 2 informational, 3 debug). Any other text
// is an error (ErrorKind::parse) whose text names the variable, the value in its safe form
// (`token` taken out, cut when long) and the levels there are.
[[nodiscard]] Result<int> parseLogLevel(const char* value, std::string_view token = {});

// Reads PINGBOT_LOG_LEVEL, after .env has been loaded. A value that is not a level is written as
// one line on standard error and ends the process with status 78 (EX_CONFIG): a restart cannot
// help until the setting is fixed.
[[nodiscard]] int loadLogLevel(std::string_view token);

}  // namespace pingbot::app
