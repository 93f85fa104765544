#include "main/commands_setting.hpp"

#include <sysexits.h>

#include <cstdlib>
#include <string>

#include "base/line_writer.hpp"
#include "base/outside_text.hpp"

namespace pingbot::app {

namespace {
constexpr std::string_view variable = "PINGBOT_COMMANDS";
constexpr size_t quotedValueLimit = 40;  // enough for any mistyped value
}  // namespace

Result<bool> parseCommandsSetting(const char* value, std::string_view token) {
    if (value == nullptr || *value == '\0') return true;
    const std::string_view text(value);
    if (text == "on") return true;
    if (text == "off") return false;
    return fail(ErrorKind::parse,
                std::string(variable) + " is \"" +
                    base::cappedText(base::safeText(text, token), quotedValueLimit, token) +
                    "\", not on or off (the slash commands /ping and /pong)");
}

bool loadCommandsSetting(std::string_view token) {
    auto enabled = parseCommandsSetting(std::getenv(std::string(variable).c_str()), token);
    if (!enabled) {
        base::writeStandardLine("Error in settings, " + enabled.error().text);
        std::_Exit(EX_CONFIG);
    }
    return *enabled;
}

}  // namespace pingbot::app
