#pragma once
// What one gateway connection (a shard) tells of itself. The gateway writes each fact as it
// happens, on its own threads; the health rule, the service manager's notifier and the metrics
// read them. Every member is an atomic of its own, written and read relaxed: each fact stands
// alone, and a reader that sees two of them a moment apart judges again at its next look. Every
// call takes the time, so the rule that reads them is tested on virtual time.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include "health/latency_histogram.hpp"

namespace pingbot::health {

using Clock = std::chrono::steady_clock;
using Time = Clock::time_point;

// Where a shard stands, as the gateway's phases group.
enum class ShardPhase : uint8_t {
    starting,      // before the first open
    connecting,    // looking up, dialling, Hello, Identify or Resume, the first event
    connected,     // the connection's reader and heartbeat threads run
    reconnecting,  // the connection was lost; closing it, or waiting before the next attempt
    closed,        // closed by the bot itself
    refused,       // the service refused the bot for good
};

// One look at a shard, as the rule and the metrics take it.
struct ShardSnapshot {
    int id = 0;
    int count = 1;
    ShardPhase phase = ShardPhase::starting;
    bool sessionUp = false;                 // READY or RESUMED has come on the live connection
    std::chrono::milliseconds interval{0};  // the heartbeat interval of the last Hello
    // Periodic heartbeats sent since the last acknowledged one, over every connection since.
    uint64_t unacknowledged = 0;
    std::optional<Time> lastHeartbeat;                    // the latest periodic heartbeat sent
    std::optional<std::chrono::nanoseconds> lastLatency;  // heartbeat to ACK, the latest
    // By when the gateway will have shown progress again (a heartbeat, an attempt, its end),
    // unless its own threads are stuck; none while nothing is expected of it.
    std::optional<Time> progressDue;
    bool dialFailing = false;  // the latest attempt's lookup or dial found nobody answering
    int lastCloseCode = 0;     // the close code that ended the latest connection; 0: none yet
    uint64_t reconnections = 0;
};

class ShardState {
  public:
    ShardState(int id, int count) : id_(id), count_(count) {}
    ShardState(const ShardState&) = delete;
    ShardState& operator=(const ShardState&) = delete;

    [[nodiscard]] int id() const { return id_; }
    [[nodiscard]] int count() const { return count_; }

    // ---- told by the gateway ----
    void enterPhase(ShardPhase phase, Time now);
    // An open begins (lookup, dial, Hello, Identify or Resume, first event): it ends within
    // `limit`, one way or the other.
    void attemptStarted(Time now, std::chrono::nanoseconds limit);
    // The lookup or the dial failed: the service or the network does not answer.
    void dialFailed();
    // A WebSocket connection is open: the service answers.
    void connectionOpened();
    void helloRead(std::chrono::milliseconds interval);
    void identifySent();
    void resumeSent();
    // READY or RESUMED on the connection; its heartbeats start.
    void sessionStarted(Time now);
    void heartbeatSent(Time now);
    void heartbeatAcknowledged(Time now);
    // The connection ended with `code` (the service's close code, ours, or 1006 for a
    // connection that ended without one).
    void connectionEnded(int code);
    // The reconnection loop starts after a loss.
    void reconnectionStarted(Time now);
    // The loop waits `wait` before its next attempt.
    void waitingToReconnect(Time now, std::chrono::nanoseconds wait);

    // The messages the shard's dispatches carried (MESSAGE_CREATE), counted by the session.
    void messageReceived() { messages_.fetch_add(1, std::memory_order_relaxed); }

    // ---- read by the rule, the notifier and the metrics ----
    [[nodiscard]] ShardSnapshot snapshot(Time now) const;

    struct Counts {
        uint64_t connections = 0;
        uint64_t identifies = 0;
        uint64_t resumes = 0;
        uint64_t messages = 0;
        uint64_t reconnections = 0;      // since the start
        std::map<int, uint64_t> closes;  // by close code
    };
    [[nodiscard]] Counts counts() const;
    [[nodiscard]] LatencyHistogram::Snapshot heartbeatLatency() const {
        return heartbeatLatency_.snapshot();
    }

    // How far back the reconnections of a snapshot are counted.
    static constexpr auto reconnectionWindow = std::chrono::hours(24);
    // Heartbeats may take this long past their interval (a slow write) before the loop counts
    // as stuck.
    static constexpr auto heartbeatSlack = std::chrono::seconds(10);
    // A wait of the reconnection loop may end this much late.
    static constexpr auto waitSlack = std::chrono::seconds(10);

  private:
    static constexpr int64_t none = INT64_MIN;
    static int64_t ticks(Time time) { return time.time_since_epoch().count(); }
    static std::optional<Time> timeOf(int64_t ticks);
    void setDue(Time when) { progressDue_.store(ticks(when), std::memory_order_relaxed); }

    const int id_;
    const int count_;
    std::atomic<ShardPhase> phase_{ShardPhase::starting};
    std::atomic<bool> sessionUp_{false};
    std::atomic<int64_t> intervalMs_{0};
    std::atomic<uint64_t> unacknowledged_{0};
    std::atomic<int64_t> lastHeartbeat_{none};
    std::atomic<int64_t> lastLatency_{none};
    std::atomic<int64_t> progressDue_{none};
    std::atomic<bool> dialFailing_{false};
    std::atomic<int> lastCloseCode_{0};
    std::atomic<uint64_t> connections_{0};
    std::atomic<uint64_t> identifies_{0};
    std::atomic<uint64_t> resumes_{0};
    std::atomic<uint64_t> messages_{0};
    std::atomic<uint64_t> reconnectionsTotal_{0};
    LatencyHistogram heartbeatLatency_;

    // Rare events, under a lock of their own.
    mutable std::mutex rareLock_;
    std::map<int, uint64_t> closes_;              // guarded by rareLock_
    mutable std::deque<Time> reconnectionTimes_;  // guarded by rareLock_; the last 24 h
};

}  // namespace pingbot::health
