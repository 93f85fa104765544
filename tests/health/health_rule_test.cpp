// The health rule on virtual time: the shard's state is told what the gateway would tell, step by
// step, and the rule is asked at each step.

#include "health/health_rule.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pingbot::health {
namespace {

using namespace std::chrono_literals;

// One shard driven as the gateway drives it, at Discord's heartbeat interval.
struct Driven {
    ProcessHealth process;
    ShardState& shard = *process.shards.front();
    Time now = Time{} + 1000h;
    std::chrono::milliseconds interval = 41'250ms;

    void advance(Clock::duration by) { now += by; }
    void connect() {
        shard.enterPhase(ShardPhase::connecting, now);
        shard.attemptStarted(now, 3min);
        advance(50ms);
        shard.connectionOpened();
        shard.helloRead(interval);
        shard.resumeSent();
        advance(50ms);
        shard.sessionStarted(now);
        shard.enterPhase(ShardPhase::connected, now);
    }
    // One periodic heartbeat, answered after `latency` or not at all; then the rest of the
    // interval passes.
    void beat(bool answered, Clock::duration latency = 42ms) {
        shard.heartbeatSent(now);
        if (answered) {
            advance(latency);
            shard.heartbeatAcknowledged(now);
            advance(interval - latency);
        } else {
            advance(interval);
        }
    }
    void lose(int code) {
        shard.connectionEnded(code);
        shard.enterPhase(ShardPhase::reconnecting, now);
        shard.reconnectionStarted(now);
        advance(1s);  // the pause after the close frame
        shard.waitingToReconnect(now, 0s);
    }
    // A failed attempt after a back-off of `wait`.
    void failDial(Clock::duration wait) {
        shard.waitingToReconnect(now, wait);
        advance(wait);
        shard.enterPhase(ShardPhase::connecting, now);
        shard.attemptStarted(now, 3min);
        advance(2s);
        shard.dialFailed();
        shard.enterPhase(ShardPhase::reconnecting, now);
    }
    // `span` passes with the heartbeats answered at once (span at most an interval).
    void run(Clock::duration span) {
        shard.heartbeatSent(now);
        shard.heartbeatAcknowledged(now);
        advance(span);
    }
    ProcessJudgement judge() const { return judgeProcess(process, now); }
};

TEST(HealthRule, ConnectedShardWithAcknowledgedHeartbeatsIsReadyAndAlive) {
    Driven d;
    d.connect();
    for (int i = 0; i < 3; ++i) d.beat(true);
    const ProcessJudgement verdict = d.judge();
    EXPECT_TRUE(verdict.ready);
    EXPECT_TRUE(verdict.alive);
    EXPECT_EQ(verdict.status, "connected: 1/1 shards, heartbeat 42 ms, 0 reconnections in 24 h");
}

TEST(HealthRule, ZombieThatItsReconnectionCuresNeverCountsAsStuck) {
    Driven d;
    d.connect();
    d.beat(true);
    // Six heartbeats go unanswered; the gateway reconnects right after the sixth.
    for (int i = 0; i < 6; ++i) {
        d.shard.heartbeatSent(d.now);
        for (int step = 0; step < 10; ++step) {
            d.advance(d.interval / 10);
            ASSERT_TRUE(d.judge().alive) << "heartbeat " << i + 1 << ": " << d.judge().aliveReason;
        }
    }
    EXPECT_FALSE(d.judge().ready);
    d.lose(1012);
    d.advance(5s);  // the new connection waits for its Identify slot: no heartbeat meanwhile
    EXPECT_TRUE(d.judge().alive) << d.judge().aliveReason;
    d.connect();
    d.beat(true);
    EXPECT_TRUE(d.judge().ready);
    EXPECT_TRUE(d.judge().alive);
    EXPECT_EQ(d.judge().status, "connected: 1/1 shards, heartbeat 42 ms, 1 reconnection in 24 h");
}

TEST(HealthRule, ZombieThatReconnectingDoesNotCureIsStuckAfterTheSeventhMissedHeartbeat) {
    Driven d;
    d.connect();
    d.beat(true);
    for (int i = 0; i < 6; ++i) d.beat(false);
    d.lose(1012);
    d.connect();
    d.shard.heartbeatSent(d.now);
    d.advance(d.interval - 1ms);
    EXPECT_TRUE(d.judge().alive) << "one interval is the seventh's due";
    d.advance(1ms);
    const ProcessJudgement verdict = d.judge();
    EXPECT_FALSE(verdict.alive);
    EXPECT_FALSE(verdict.ready);
    EXPECT_EQ(verdict.aliveReason,
              "shard 0: 7 heartbeats unacknowledged in a row, through its reconnections");
    EXPECT_EQ(verdict.status,
              "stuck: shard 0 (7 heartbeats unacknowledged in a row, through its reconnections), "
              "0/1 connected, 1 reconnection in 24 h");
    // One acknowledgement cures it.
    d.shard.heartbeatAcknowledged(d.now);
    EXPECT_TRUE(d.judge().alive);
}

TEST(HealthRule, OutageWhoseDialsFailIsDownButNeverStuck) {
    Driven d;
    d.connect();
    d.beat(true);
    for (int i = 0; i < 6; ++i) d.beat(false);  // the service went away mid-connection
    d.lose(1006);
    // Dials fail for hours, the back-off growing to its cap of ten minutes.
    Clock::duration wait = 1s;
    for (int attempt = 0; attempt < 40; ++attempt) {
        d.failDial(wait);
        wait = std::min<Clock::duration>(wait * 2, 10min);
        const ProcessJudgement verdict = d.judge();
        ASSERT_TRUE(verdict.alive) << verdict.aliveReason;
        ASSERT_FALSE(verdict.ready);
    }
    EXPECT_EQ(d.judge().readyReason, "shard 0: reconnecting (the service does not answer)");
    EXPECT_EQ(d.judge().status,
              "reconnecting: shard 0 (the service does not answer), 0/1 connected, 1 "
              "reconnection in 24 h");
}

TEST(HealthRule, LoopThatStopsShowingProgressIsStuck) {
    struct Case {
        const char* name;
        std::function<void(Driven&)> stall;  // leaves the shard where its loop stops
        Clock::duration fine;                // still alive this long after
        Clock::duration stuck;               // stuck this long after
    };
    const std::vector<Case> cases = {
        {"heartbeat thread stops while connected", [](Driven& d) { d.shard.heartbeatSent(d.now); },
         41'250ms + 9s, 41'250ms + 11s},
        {"back-off wait that never ends",
         [](Driven& d) { d.shard.waitingToReconnect(d.now, 10min); }, 10min + 9s, 10min + 11s},
        {"open that never returns",
         [](Driven& d) {
             d.shard.enterPhase(ShardPhase::connecting, d.now);
             d.shard.attemptStarted(d.now, 3min);
         },
         3min - 1s, 3min + 1s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Driven d;
        d.connect();
        d.beat(true);
        c.stall(d);
        const Time stalled = d.now;
        d.now = stalled + c.fine;
        EXPECT_TRUE(d.judge().alive) << d.judge().aliveReason;
        d.now = stalled + c.stuck;
        EXPECT_FALSE(d.judge().alive);
        EXPECT_TRUE(d.judge().aliveReason.find("no progress") != std::string::npos)
            << d.judge().aliveReason;
    }
}

TEST(HealthRule, ClosedOrRefusedShardIsNotReadyAndExpectsNoProgress) {
    for (ShardPhase phase : {ShardPhase::closed, ShardPhase::refused}) {
        Driven d;
        d.connect();
        d.beat(true);
        d.shard.connectionEnded(phase == ShardPhase::closed ? 1000 : 4004);
        d.shard.enterPhase(phase, d.now);
        d.advance(24h);
        EXPECT_TRUE(d.judge().alive) << d.judge().aliveReason;
        EXPECT_FALSE(d.judge().ready);
    }
}

TEST(HealthRule, RestExchangeInFlightPastItsLimitIsStuckUnlessOthersEnd) {
    Driven d;
    d.connect();
    d.beat(true);
    d.process.restStallLimit = 35s;
    d.process.rest.exchangeStarted(d.now);
    d.process.rest.exchangeStarted(d.now);
    d.run(30s);
    d.process.rest.exchangeEnded(200, d.now);  // one ends: the path moves
    d.run(30s);
    EXPECT_TRUE(d.judge().alive);
    d.advance(6s);
    ProcessJudgement verdict = d.judge();
    EXPECT_FALSE(verdict.alive);
    EXPECT_TRUE(verdict.ready) << "the shard itself is connected";
    EXPECT_EQ(verdict.aliveReason, "the REST path: 1 exchange in flight, none ended for 36 s");
    EXPECT_EQ(verdict.status,
              "stuck: the REST path: 1 exchange in flight, none ended for 36 s, 1/1 connected, 0 "
              "reconnections in 24 h");
    d.process.rest.exchangeEnded(0, d.now);
    for (int i = 0; i < 100; ++i) d.run(36s);
    EXPECT_TRUE(d.judge().alive) << "nothing in flight, nothing to wait for";
}

TEST(HealthRule, StatusNamesWhatTheShardWaitsFor) {
    Driven d;
    EXPECT_EQ(d.judge().status, "connecting: shard 0, 0/1 connected, 0 reconnections in 24 h");
    d.connect();
    d.beat(true);
    d.shard.heartbeatSent(d.now);
    d.advance(d.interval + 1s);
    EXPECT_EQ(d.judge().readyReason, "shard 0: 1 heartbeat unacknowledged");
    d.lose(1006);
    EXPECT_EQ(d.judge().status,
              "reconnecting: shard 0 (close 1006), 0/1 connected, 1 reconnection in 24 h");
    d.connect();
    for (Clock::duration passed{}; passed < 24h; passed += d.interval) d.beat(true);
    EXPECT_EQ(d.judge().status, "connected: 1/1 shards, heartbeat 42 ms, 0 reconnections in 24 h")
        << "a day later, the reconnection is no longer counted";
}

TEST(HealthRule, HeartbeatLatencyIsObservedFromTheSendToTheAck) {
    Driven d;
    d.connect();
    d.beat(true, 3ms);
    d.beat(true, 300ms);
    const LatencyHistogram::Snapshot latency = d.shard.heartbeatLatency();
    EXPECT_EQ(latency.count(), 2u);
    EXPECT_NEAR(latency.sumSeconds, 0.303, 1e-9);
    EXPECT_EQ(latency.cumulative[1], 0u);  // le 0.0025
    EXPECT_EQ(latency.cumulative[2], 1u);  // le 0.005
    EXPECT_EQ(latency.cumulative[7], 1u);  // le 0.25
    EXPECT_EQ(latency.cumulative[8], 2u);  // le 0.5
}

}  // namespace
}  // namespace pingbot::health
