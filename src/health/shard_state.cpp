/*
 * Records what happens to a shard and moves the deadline by which its next sign of progress is
 * due. Attempts, session starts, heartbeats and waits each replace that single deadline with a
 * later event's own, and the final phases remove it. snapshot and counts copy the facts out for
 * readers. Scalars are relaxed atomics, while the map of close codes and the queue of reconnection
 * times share rareLock_.
 */
#include "health/shard_state.hpp"

namespace pingbot::health {

namespace {
constexpr auto relaxed = std::memory_order_relaxed;
// Bounds the reconnections kept: a shard that reconnects more often than this in a day is
// shown with this many.
constexpr size_t reconnectionsKept = 100'000;
}  // namespace

std::optional<Time> ShardState::timeOf(int64_t value) {
    // `none` stands for a time not yet set, so that zero remains an ordinary clock value.
    if (value == none) return std::nullopt;
    return Time(Clock::duration(value));
}

void ShardState::enterPhase(ShardPhase phase, Time now) {
    phase_.store(phase, relaxed);
    // Nothing more is expected of a shard in these phases; an old deadline left in place would
    // later make it look stuck.
    if (phase == ShardPhase::closed || phase == ShardPhase::refused) {
        progressDue_.store(none, relaxed);
        sessionUp_.store(false, relaxed);
    } else if (phase == ShardPhase::reconnecting) {
        // Closing the lost connection takes its pause; the loop's wait follows.
        setDue(now + heartbeatSlack);
    }
}

void ShardState::attemptStarted(Time now, std::chrono::nanoseconds limit) { setDue(now + limit); }

void ShardState::dialFailed() { dialFailing_.store(true, relaxed); }

void ShardState::connectionOpened() {
    dialFailing_.store(false, relaxed);
    connections_.fetch_add(1, relaxed);
}

void ShardState::helloRead(std::chrono::milliseconds interval) {
    // Must be stored before sessionStarted and heartbeatSent, which read it for their deadlines:
    // an interval of 40 s puts the next one 50 s ahead.
    intervalMs_.store(interval.count(), relaxed);
}

void ShardState::identifySent() { identifies_.fetch_add(1, relaxed); }

void ShardState::resumeSent() { resumes_.fetch_add(1, relaxed); }

void ShardState::sessionStarted(Time now) {
    sessionUp_.store(true, relaxed);
    // The first heartbeat goes out at once.
    setDue(now + std::chrono::milliseconds(intervalMs_.load(relaxed)) + heartbeatSlack);
}

void ShardState::heartbeatSent(Time now) {
    // A new connection does not reset this count, only an ACK does, so misses add up across
    // reconnections.
    unacknowledged_.fetch_add(1, relaxed);
    lastHeartbeat_.store(ticks(now), relaxed);
    setDue(now + std::chrono::milliseconds(intervalMs_.load(relaxed)) + heartbeatSlack);
}

void ShardState::heartbeatAcknowledged(Time now) {
    unacknowledged_.store(0, relaxed);
    // The latency runs from the latest heartbeat sent, even when several were outstanding.
    if (auto sent = timeOf(lastHeartbeat_.load(relaxed))) {
        const auto latency = now - *sent;
        lastLatency_.store(std::chrono::nanoseconds(latency).count(), relaxed);
        heartbeatLatency_.observe(latency);
    }
}

void ShardState::connectionEnded(int code) {
    sessionUp_.store(false, relaxed);
    lastCloseCode_.store(code, relaxed);
    std::lock_guard guard(rareLock_);
    ++closes_[code];
}

void ShardState::reconnectionStarted(Time now) {
    reconnectionsTotal_.fetch_add(1, relaxed);
    std::lock_guard guard(rareLock_);
    reconnectionTimes_.push_back(now);
    // Dropping the oldest bounds the memory; reconnectionsTotal_ still counts them.
    if (reconnectionTimes_.size() > reconnectionsKept) reconnectionTimes_.pop_front();
}

void ShardState::waitingToReconnect(Time now, std::chrono::nanoseconds wait) {
    setDue(now + wait + waitSlack);
}

ShardSnapshot ShardState::snapshot(Time now) const {
    ShardSnapshot taken;
    taken.id = id_;
    taken.count = count_;
    taken.phase = phase_.load(relaxed);
    taken.sessionUp = sessionUp_.load(relaxed);
    taken.interval = std::chrono::milliseconds(intervalMs_.load(relaxed));
    taken.unacknowledged = unacknowledged_.load(relaxed);
    taken.lastHeartbeat = timeOf(lastHeartbeat_.load(relaxed));
    if (int64_t latency = lastLatency_.load(relaxed); latency != none)
        taken.lastLatency = std::chrono::nanoseconds(latency);
    taken.progressDue = timeOf(progressDue_.load(relaxed));
    taken.dialFailing = dialFailing_.load(relaxed);
    taken.lastCloseCode = lastCloseCode_.load(relaxed);
    std::lock_guard guard(rareLock_);
    // Old entries are removed on reading, which is why the queue is mutable. Stopping at the first
    // recent one relies on the times having been added in order; one exactly 24 hours old is
    // dropped.
    while (!reconnectionTimes_.empty() && now - reconnectionTimes_.front() >= reconnectionWindow)
        reconnectionTimes_.pop_front();
    taken.reconnections = reconnectionTimes_.size();
    return taken;
}

ShardState::Counts ShardState::counts() const {
    Counts taken;
    taken.connections = connections_.load(relaxed);
    taken.identifies = identifies_.load(relaxed);
    taken.resumes = resumes_.load(relaxed);
    taken.messages = messages_.load(relaxed);
    taken.reconnections = reconnectionsTotal_.load(relaxed);
    std::lock_guard guard(rareLock_);
    // The map is copied under the lock because connectionEnded may be inserting a new code.
    taken.closes = closes_;
    return taken;
}

}  // namespace pingbot::health
