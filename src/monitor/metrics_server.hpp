#pragma once
// The metrics listener, on threads of its own: GET /metrics (the Prometheus text format),
// GET /healthz (200 while every shard is connected, else 503 and the reason: a readiness probe)
// and GET /livez (200 unless the process is stuck by the health rule: a liveness probe, which an
// outage of the service does not fail). Anything else is 404; other methods 405.

#include <memory>

#include "base/result.hpp"
#include "health/process_health.hpp"
#include "monitor/listen_address.hpp"

struct mg_context;
struct mg_connection;

namespace pingbot::monitor {

class MetricsServer {
  public:
    // Listens at `address` until destroyed. Errors (ErrorKind::io): the listener's own reason,
    // such as an address in use.
    [[nodiscard]] static Result<std::unique_ptr<MetricsServer>> start(
        const ListenAddress& address, const health::ProcessHealth& process);
    ~MetricsServer();
    MetricsServer(const MetricsServer&) = delete;
    MetricsServer& operator=(const MetricsServer&) = delete;

    // The port listened on.
    [[nodiscard]] int port() const { return port_; }

  private:
    explicit MetricsServer(const health::ProcessHealth& process) : process_(process) {}
    static int answer(mg_connection* connection);

    const health::ProcessHealth& process_;
    mg_context* context_ = nullptr;
    int port_ = 0;
};

}  // namespace pingbot::monitor
