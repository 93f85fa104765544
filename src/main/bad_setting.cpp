#include "main/bad_setting.hpp"

#include <sysexits.h>

#include <cstdlib>

#include "base/line_writer.hpp"
#include "base/outside_text.hpp"

namespace pingbot::app {

namespace {
constexpr size_t quotedValueLimit = 60;  // long enough for any mistyped value or address
}  // namespace

std::string quotedSettingValue(std::string_view value, std::string_view token) {
    return "\"" + base::cappedText(base::safeText(value, token), quotedValueLimit, token) + "\"";
}

void endOnBadSetting(const Error& error) {
    base::writeStandardLine("Error in settings, " + error.text);
    (void)base::flushLines();  // once the line writer runs, the line is only queued
    std::_Exit(EX_CONFIG);
}

}  // namespace pingbot::app
