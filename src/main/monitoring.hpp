#pragma once
// The bot's health shown outside, started before the first connection: the metrics listener when
// PINGBOT_METRICS_ADDRESS is set, the service manager's notifications when NOTIFY_SOCKET is.
// With neither, nothing of it runs.

#include <memory>
#include <optional>
#include <string_view>

#include "base/result.hpp"
#include "chat/session.hpp"
#include "monitor/listen_address.hpp"
#include "monitor/metrics_server.hpp"
#include "monitor/service_notifier.hpp"

namespace pingbot::app {

// PINGBOT_METRICS_ADDRESS's value: none when unset or empty, else HOST:PORT (see
// monitor::parseListenAddress). The error's text names the variable and quotes the value safely.
[[nodiscard]] Result<std::optional<monitor::ListenAddress>> parseMetricsAddress(
    const char* value, std::string_view token = {});

class Monitoring {
  public:
    // The banner is out: every shard has had its first READY.
    void ready() {
        if (notifier_) notifier_->ready();
    }
    // SIGINT or SIGTERM (or a refusal) begins the close.
    void stopping() {
        if (notifier_) notifier_->stopping();
    }

  private:
    friend Monitoring startMonitoring(chat::ChatSession& session, std::string_view token);
    std::unique_ptr<monitor::MetricsServer> metrics_;
    std::unique_ptr<monitor::ServiceNotifier> notifier_;
};

// Starts what the environment asks for. A PINGBOT_METRICS_ADDRESS that does not read, or where
// nothing can listen (a port in use), writes "Error in settings, ..." on standard error and ends
// the process with status 78.
[[nodiscard]] Monitoring startMonitoring(chat::ChatSession& session, std::string_view token);

}  // namespace pingbot::app
