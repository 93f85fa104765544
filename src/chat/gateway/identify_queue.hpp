#pragma once
// The turns to identify that the shards of one token share: Discord takes at most one Identify
// per rate-limit key (shard id % max_concurrency) every 5 s, and at most `remaining` of them
// until the budget resets. A shard asks for its turn and is told at once whether it has it, or
// when to ask again: no call blocks, so a shard's reader never waits on the queue, and a queue
// shared by processes (over a store they all reach) fits behind the same interface.

#include <chrono>
#include <optional>

namespace pingbot::chat::gateway {

using QueueClock = std::chrono::steady_clock;

// "session_start_limit" of GET gateway/bot.
struct SessionStartLimit {
    int total = 1000;
    int remaining = 1000;
    std::chrono::milliseconds resetAfter{0};
    int maxConcurrency = 1;
};

struct IdentifyTurn {
    bool granted = false;
    QueueClock::time_point retryAt{};  // when not granted: ask again then
};

class IdentifyQueue {
  public:
    virtual ~IdentifyQueue() = default;
    // The turn of `shardId`, asked at `now`. The first ask reserves the shard's place (places
    // are served in the order asked); a granted turn is spent on the Identify sent at once.
    // `reconnection`: the shard had a session before, so it may use the reserve of the budget.
    [[nodiscard]] virtual IdentifyTurn request(int shardId, bool reconnection,
                                               QueueClock::time_point now) = 0;
    // The shard no longer wants the turn it asked for (its connection ended first).
    virtual void giveBack(int shardId) = 0;
    // The limits as the service stated them at `now`.
    virtual void learn(const SessionStartLimit& limit, QueueClock::time_point now) = 0;
};

}  // namespace pingbot::chat::gateway
