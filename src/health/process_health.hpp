#pragma once
// Everything the process tells of its health, in one place the session owns: its shards' state,
// the REST path's progress and the replies. The notifier and the metrics read it; the rule in
// health_rule.hpp judges it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "health/latency_histogram.hpp"
#include "health/rest_progress.hpp"
#include "health/shard_state.hpp"

namespace pingbot::health {

// The replies to messages, as the session learns their fate.
struct ReplyCounts {
    std::atomic<uint64_t> sent{0};
    std::atomic<uint64_t> failed{0};   // the service did not take it (an error, a time-out)
    std::atomic<uint64_t> dropped{0};  // never sent: the channel's queue or the backlog was full
    LatencyHistogram latency;          // from the dispatch's read to the reply's answer
};

struct ProcessHealth {
    // Shards 0 to shardCount - 1.
    explicit ProcessHealth(int shardCount = 1) {
        for (int id = 0; id < shardCount; ++id)
            shards.push_back(std::make_shared<ShardState>(id, shardCount));
    }
    ProcessHealth(const ProcessHealth&) = delete;
    ProcessHealth& operator=(const ProcessHealth&) = delete;

    // Every shard of the process, in id order; made before any of them connects.
    std::vector<std::shared_ptr<ShardState>> shards;
    RestProgress rest;
    ReplyCounts replies;
    // An exchange in flight this long without any exchange ending is stuck: the HTTP client's
    // own time limit would have ended it.
    std::chrono::nanoseconds restStallLimit{std::chrono::seconds(35)};
    // "remaining" of the session start limit once a lookup has read it; -1 while unknown.
    std::atomic<int64_t> sessionStartsRemaining{-1};
    // The invalid requests (401, 403, 429 but shared) of the last 10 minutes; empty: unknown.
    std::function<uint64_t()> invalidRequests;
};

}  // namespace pingbot::health
