/*
 * Reads the metrics address, starts the listener if there is one, then sets up the service
 * notifier, and hands both to the caller in one object that owns them.
 */
#include "main/monitoring.hpp"

#include <cstdlib>
#include <string>

#include "main/bad_setting.hpp"
#include "monitor/process_metrics.hpp"

namespace pingbot::app {

namespace {
constexpr std::string_view variable = "PINGBOT_METRICS_ADDRESS";
}  // namespace

Result<std::optional<monitor::ListenAddress>> parseMetricsAddress(const char* value,
                                                                  std::string_view token) {
    if (value == nullptr || *value == '\0') return std::nullopt;
    auto address = monitor::parseListenAddress(value);
    if (!address) {
        return fail(ErrorKind::parse, std::string(variable) + " is " +
                                          quotedSettingValue(value, token) + ", " +
                                          address.error().text);
    }
    return std::optional(std::move(*address));
}

Monitoring startMonitoring(chat::ChatSession& session, std::string_view token) {
    Monitoring monitoring;
    const char* value = std::getenv(std::string(variable).c_str());
    auto address = parseMetricsAddress(value, token);
    if (!address) endOnBadSetting(address.error());
    // The Result was tested above; this tests the optional inside it, which is empty when no
    // address was set.
    if (*address) {
        // Both calls come before the listener starts, because a scrape can arrive as soon as it
        // listens.
        monitor::noteProcessStart();
        session.measureReplies();
        auto started = monitor::MetricsServer::start(**address, session.health());
        if (!started) {
            // Worded anew because the listener's own text does not name the variable.
            endOnBadSetting(Error(ErrorKind::parse, std::string(variable) + " is " +
                                                        quotedSettingValue(value, token) + ", " +
                                                        started.error().text));
        }
        monitoring.metrics_ = std::move(*started);
    }
    // Outside the branch above: the notifier does not depend on the metrics address.
    monitoring.notifier_ = monitor::ServiceNotifier::startIfListened(session.health());
    return monitoring;
}

}  // namespace pingbot::app
