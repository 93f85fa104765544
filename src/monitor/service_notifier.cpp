/*
 * Tells the service manager about the bot's state through sd_notify. A thread judges the process's
 * health at a short period and sends a message only when there is something to say. ready() and
 * stopping() come from other threads, so the stop flag, the last status and the last ping are
 * shared under one lock. Once the flag is set, neither the thread nor ready() sends anything more.
 */
#include "monitor/service_notifier.hpp"

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "health/health_rule.hpp"

namespace pingbot::monitor {

namespace {
// How often the status is looked at: a change shows within this.
constexpr auto statusTurn = std::chrono::milliseconds(250);
}  // namespace

// The thread starts only after the object is fully built, since run() uses all its members.
std::unique_ptr<ServiceNotifier> ServiceNotifier::startIfListened(
    const health::ProcessHealth& process) {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    if (socket == nullptr || *socket == '\0') return nullptr;
    uint64_t usec = 0;
    // Zero or less: no watchdog, or one meant for another process (WATCHDOG_PID).
    if (sd_watchdog_enabled(0, &usec) <= 0) usec = 0;
    std::unique_ptr<ServiceNotifier> notifier(
        new ServiceNotifier(process, std::chrono::microseconds(usec)));
    notifier->thread_ = std::thread([raw = notifier.get()] { raw->run(); });
    return notifier;
}

ServiceNotifier::ServiceNotifier(const health::ProcessHealth& process,
                                 std::chrono::microseconds watchdog)
    : process_(process), watchdog_(watchdog) {}

// The flag is set under the lock, so the thread can't miss the wake-up between its check and its
// wait. The join keeps the members alive until run() has returned.
ServiceNotifier::~ServiceNotifier() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    stopped_.notify_all();
    if (thread_.joinable()) thread_.join();
}

// Called with lock_ held. What is due goes out as one message: a watchdog time of 20 s makes a
// ping due 5 s after the last one.
void ServiceNotifier::turn(health::Time now, bool withReady) {
    const health::ProcessJudgement verdict = health::judgeProcess(process_, now);
    std::string message;
    if (withReady) message += "READY=1\n";
    if (verdict.status != lastStatus_ || withReady) {
        message += "STATUS=" + verdict.status + "\n";
        lastStatus_ = verdict.status;
    }
    if (watchdog_.count() > 0 && verdict.alive && now - lastPing_ >= watchdog_ / 4) {
        message += "WATCHDOG=1\n";
        lastPing_ = now;
    }
    if (!message.empty()) (void)sd_notify(0, message.c_str());
}

void ServiceNotifier::run() {
    // The turn must be no longer than the ping interval: a watchdog time of 400 ms gives turns of
    // 100 ms, one of 20 s keeps 250 ms.
    const auto period = watchdog_.count() > 0
                            ? std::min<std::chrono::nanoseconds>(statusTurn, watchdog_ / 4)
                            : std::chrono::nanoseconds(statusTurn);
    std::unique_lock guard(lock_);
    while (!stopping_) {
        turn(health::Clock::now(), false);
        // The wait releases the lock, which lets ready() and stopping() in between turns.
        stopped_.wait_for(guard, period, [&] { return stopping_; });
    }
}

void ServiceNotifier::ready() {
    std::lock_guard guard(lock_);
    if (!stopping_) turn(health::Clock::now(), true);
}

void ServiceNotifier::stopping() {
    {
        // Sending under the lock keeps a status or ping from a running turn from following
        // STOPPING=1. A second call returns without sending.
        std::lock_guard guard(lock_);
        if (stopping_) return;
        stopping_ = true;
        (void)sd_notify(0, "STOPPING=1\nSTATUS=stopping: closing the gateway connection");
    }
    stopped_.notify_all();
}

}  // namespace pingbot::monitor
