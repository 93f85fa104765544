#pragma once
// The rule that judges the process's health from what its shards and REST path told, on any
// clock (tests use virtual time). Three answers for a shard:
//  - up: READY or RESUMED came on the live connection, and every heartbeat older than an
//    interval has been acknowledged;
//  - down: anything else that its own loop is working on: connecting, reconnecting, waiting out
//    the back-off because dials fail (the service or the network is away), a heartbeat late;
//  - stuck: more than zombieHeartbeatLimit periodic heartbeats in a row went an interval each
//    without an ACK, over whatever reconnections it made meanwhile (the service answers its dials
//    but not its heartbeats, and reconnecting has not cured it), or its loop has not shown
//    progress by when it said it would (its own threads are stuck).
// The process is ready while every shard is up, and alive unless a shard or the REST path is
// stuck: the REST path is stuck while an exchange has been in flight past restStallLimit without
// any exchange ending.

#include <string>

#include "health/process_health.hpp"
#include "health/shard_state.hpp"

namespace pingbot::health {

// The gateway itself reconnects after the sixth unacknowledged heartbeat of a connection, so the
// seventh in a row is the first of the new connection: an interval without its ACK shows that
// the reconnection did not cure the shard, and a restart may. Counting heartbeats rather than
// time leaves the reconnection's own length out (its pause, dial and Identify slot), and a shard
// whose dials fail sends none, so an outage never counts.
inline constexpr uint64_t zombieHeartbeatLimit = 6;

enum class Condition { up, down, stuck };

struct ShardJudgement {
    Condition condition = Condition::down;
    std::string reason;  // "shard 0: reconnecting (close 1006)"; empty when up
    std::string detail;  // the same without the shard: "reconnecting (close 1006)"
};

// Periodic heartbeats in a row that have gone an interval without an ACK.
[[nodiscard]] uint64_t missedHeartbeats(const ShardSnapshot& shard, Time now);

[[nodiscard]] ShardJudgement judgeShard(const ShardSnapshot& shard, Time now);

struct ProcessJudgement {
    bool ready = false;       // every shard up
    bool alive = true;        // nothing stuck
    std::string readyReason;  // why not ready: the first shard that is not up
    std::string aliveReason;  // why not alive: the first stuck shard, or the REST path
    std::string status;       // the service manager's status line
};

[[nodiscard]] ProcessJudgement judgeProcess(const ProcessHealth& process, Time now);

}  // namespace pingbot::health
