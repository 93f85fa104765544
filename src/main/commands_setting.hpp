#pragma once
// PINGBOT_COMMANDS: whether the bot registers and answers the slash commands /ping and /pong.

#include <string_view>

#include "base/result.hpp"

namespace pingbot::app {

// "on", empty or unset: true; "off": false. Any other value is an error whose text names the
// variable and quotes the value safely (control characters escaped, the token left out, cut).
[[nodiscard]] Result<bool> parseCommandsSetting(const char* value, std::string_view token = {});

// The setting from the environment; a bad value writes "Error in settings, ..." on standard
// error and ends the process with status 78, before any connection.
[[nodiscard]] bool loadCommandsSetting(std::string_view token);

}  // namespace pingbot::app
