/*
 * Reads a one-digit level from the environment; the parser hands errors back, and the loader turns
 * them into the end of the process.
 */
#include "main/log_level.hpp"

#include <cstdlib>
#include <string>
#include <string_view>

#include "main/bad_setting.hpp"

namespace pingbot::app {

namespace {
constexpr std::string_view variable = "PINGBOT_LOG_LEVEL";
}  // namespace

Result<int> parseLogLevel(const char* value, std::string_view token) {
    if (value == nullptr || *value == '\0') return 0;
    const std::string_view text(value);
    // The length is tested first, so "10" is refused; for "2" the difference of the characters
    // gives 2.
    if (text.size() == 1 && text[0] >= '0' && text[0] <= '3') return text[0] - '0';
    return fail(ErrorKind::parse,
                std::string(variable) + " is " + quotedSettingValue(text, token) +
                    ", not a level: 0 errors, 1 warnings, 2 informational, 3 debug");
}

int loadLogLevel(std::string_view token) {
    auto level = parseLogLevel(std::getenv(std::string(variable).c_str()), token);
    if (!level) endOnBadSetting(level.error());
    return *level;
}

}  // namespace pingbot::app
