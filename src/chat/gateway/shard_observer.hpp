#pragma once
// What a shard's connection goes through, told as it happens, for status and metrics: the place
// where observations of the gateway are made. Calls come from the shard's own thread (or the
// closing thread) and must not block.

#include <chrono>
#include <optional>

#include "base/result.hpp"

namespace pingbot::chat::gateway {

class ShardObserver {
  public:
    virtual ~ShardObserver() = default;
    virtual void connected(int /*shardId*/) {}  // the first event of a connection came
    // The connection ended; `code` is the service's close code when its close frame came.
    virtual void disconnected(int /*shardId*/, std::optional<int> /*code*/) {}
    virtual void heartbeatAcknowledged(int /*shardId*/, std::chrono::milliseconds /*latency*/) {}
    virtual void identified(int /*shardId*/) {}  // an Identify went out
    virtual void resumed(int /*shardId*/) {}     // a Resume went out
    virtual void dialFailed(int /*shardId*/, const Error& /*error*/) {}
};

}  // namespace pingbot::chat::gateway
