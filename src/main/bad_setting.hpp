#pragma once
// What the settings read at start-up share: how a value is quoted in its error line, and how a
// value the bot cannot take ends the start.

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace pingbot::app {

// `value` in double quotes, in its safe form: control characters escaped, the token taken out,
// cut when longer than any mistyped value (the token goes before the cut, so no piece is left).
[[nodiscard]] std::string quotedSettingValue(std::string_view value, std::string_view token);

// Writes "Error in settings, " + the error's text on standard error, gives it up to
// base::flushLimit to get there, and ends the process with status 78 (EX_CONFIG): a restart
// cannot help until the setting is fixed.
[[noreturn]] void endOnBadSetting(const Error& error);

}  // namespace pingbot::app
