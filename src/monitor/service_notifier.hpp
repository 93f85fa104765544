#pragma once
// The service manager's notifications (sd_notify), when it listens (NOTIFY_SOCKET is set):
// READY=1 once the bot runs, STOPPING=1 when it begins to close, STATUS= whenever the health
// rule's status line changes, and, when the manager keeps a watchdog (WATCHDOG_USEC),
// WATCHDOG=1 every quarter of its time while the rule finds nothing stuck, and none while it
// does: the watchdog then restarts the bot. The pings come from a thread that judges the
// shards' and the REST path's progress at each turn, so a stuck loop of ours stops them too.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "health/process_health.hpp"

namespace pingbot::monitor {

class ServiceNotifier {
  public:
    // Null when no service manager listens; then nothing of this runs.
    [[nodiscard]] static std::unique_ptr<ServiceNotifier> startIfListened(
        const health::ProcessHealth& process);
    ~ServiceNotifier();
    ServiceNotifier(const ServiceNotifier&) = delete;
    ServiceNotifier& operator=(const ServiceNotifier&) = delete;

    // Every shard has had its first READY: READY=1, with the status.
    void ready();
    // The close begins: STOPPING=1; no status or watchdog ping follows.
    void stopping();

  private:
    ServiceNotifier(const health::ProcessHealth& process, std::chrono::microseconds watchdog);
    void run();
    // Sends the status when it changed, and the ping when due and nothing is stuck.
    void turn(health::Time now, bool withReady);

    const health::ProcessHealth& process_;
    const std::chrono::microseconds watchdog_;  // zero: no watchdog
    std::mutex lock_;
    std::condition_variable stopped_;
    bool stopping_ = false;    // guarded by lock_
    std::string lastStatus_;   // guarded by lock_
    health::Time lastPing_{};  // guarded by lock_
    std::thread thread_;
};

}  // namespace pingbot::monitor
