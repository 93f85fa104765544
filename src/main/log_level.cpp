#include "main/log_level.hpp"

#include <sysexits.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "base/line_writer.hpp"
#include "base/outside_text.hpp"

namespace pingbot::app {

namespace {
constexpr std::string_view variable = "PINGBOT_LOG_LEVEL";
// Long enough for any mistyped level; a longer value is cut in the error line (after the token
// has been taken out, so that no piece of it is left).
constexpr size_t quotedValueLimit = 40;
}  // namespace

Result<int> parseLogLevel(const char* value, std::string_view token) {
    if (value == nullptr || *value == '\0') return 0;
    const std::string_view text(value);
    if (text.size() == 1 && text[0] >= '0' && text[0] <= '3') return text[0] - '0';
    return fail(ErrorKind::parse,
                std::string(variable) + " is \"" +
                    base::cappedText(base::safeText(text, token), quotedValueLimit, token) +
                    "\", not a level: 0 errors, 1 warnings, 2 informational, 3 debug");
}

int loadLogLevel(std::string_view token) {
    auto level = parseLogLevel(std::getenv(std::string(variable).c_str()), token);
    if (!level) {
        base::writeStandardLine("Error in settings, " + level.error().text);
        std::_Exit(EX_CONFIG);
    }
    return *level;
}

}  // namespace pingbot::app
