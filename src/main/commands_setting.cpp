/*
 * Turns one environment variable into a switch: the parser judges the text and words the error,
 * while the loader alone reads the environment and ends the process on that error.
 */
#include "main/commands_setting.hpp"

#include <cstdlib>
#include <string>

#include "main/bad_setting.hpp"

namespace pingbot::app {

namespace {
constexpr std::string_view variable = "PINGBOT_COMMANDS";
}  // namespace

Result<bool> parseCommandsSetting(const char* value, std::string_view token) {
    if (value == nullptr || *value == '\0') return true;
    const std::string_view text(value);
    // The match is exact, so "ON" or "on " is an error.
    if (text == "on") return true;
    if (text == "off") return false;
    return fail(ErrorKind::parse, std::string(variable) + " is " + quotedSettingValue(text, token) +
                                      ", not on or off (the slash commands /ping and /pong)");
}

bool loadCommandsSetting(std::string_view token) {
    auto enabled = parseCommandsSetting(std::getenv(std::string(variable).c_str()), token);
    if (!enabled) endOnBadSetting(enabled.error());
    return *enabled;
}

}  // namespace pingbot::app
