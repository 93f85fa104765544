#include "main/monitoring.hpp"

#include <sysexits.h>

#include <cstdlib>
#include <string>

#include "base/line_writer.hpp"
#include "base/outside_text.hpp"
#include "monitor/process_metrics.hpp"

namespace pingbot::app {

namespace {
constexpr std::string_view variable = "PINGBOT_METRICS_ADDRESS";
constexpr size_t quotedValueLimit = 60;  // enough for any address

std::string quoted(std::string_view value, std::string_view token) {
    return "\"" + base::cappedText(base::safeText(value, token), quotedValueLimit, token) + "\"";
}

[[noreturn]] void endWithSettingsError(const std::string& text) {
    base::writeStandardLine("Error in settings, " + text);
    std::_Exit(EX_CONFIG);
}
}  // namespace

Result<std::optional<monitor::ListenAddress>> parseMetricsAddress(const char* value,
                                                                  std::string_view token) {
    if (value == nullptr || *value == '\0') return std::nullopt;
    auto address = monitor::parseListenAddress(value);
    if (!address) {
        return fail(ErrorKind::parse, std::string(variable) + " is " + quoted(value, token) + ", " +
                                          address.error().text);
    }
    return std::optional(std::move(*address));
}

Monitoring startMonitoring(chat::ChatSession& session, std::string_view token) {
    Monitoring monitoring;
    const char* value = std::getenv(std::string(variable).c_str());
    auto address = parseMetricsAddress(value, token);
    if (!address) endWithSettingsError(address.error().text);
    if (*address) {
        monitor::noteProcessStart();
        session.measureReplies();
        auto started = monitor::MetricsServer::start(**address, session.health());
        if (!started) {
            endWithSettingsError(std::string(variable) + " is " + quoted(value, token) + ", " +
                                 started.error().text);
        }
        monitoring.metrics_ = std::move(*started);
    }
    monitoring.notifier_ = monitor::ServiceNotifier::startIfListened(session.health());
    return monitoring;
}

}  // namespace pingbot::app
