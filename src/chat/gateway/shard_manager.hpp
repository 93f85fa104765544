#pragma once
// The shards of this process: made and started in id order over one identify queue, told apart
// in what their owner hears. The owner hears once that every shard has had its first READY (the
// banner), once of a refusal whichever shards met one (the bot ends with one exit), and closes
// them all together, with one pause between the close frames and the sockets' close. start()
// and close() are called on the owner's thread; the shards' events come on theirs.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "base/result.hpp"
#include "chat/gateway/identify_queue.hpp"
#include "chat/gateway/shard.hpp"
#include "chat/gateway/shard_observer.hpp"

namespace pingbot::chat::gateway {

struct ShardManagerHooks {
    GatewayHooks gateway;                       // shared by every shard
    std::function<void()> allReady;             // once: every shard has had its first READY
    std::function<void(const Error&)> refused;  // once: the first refusal of any shard
    ShardObserver* observer = nullptr;          // told of every shard's events too; none: nobody
};

// Makes the shard `identity` over the manager's hooks and queue, which outlive it.
using ShardFactory = std::function<std::unique_ptr<ManagedShard>(
    ShardIdentity identity, const ShardHooks& hooks, IdentifyQueue& queue)>;

class ShardManager final : private ShardObserver {
  public:
    // `count` shards, 0 to count - 1; `closePause`: the one pause of close().
    ShardManager(int count, std::unique_ptr<IdentifyQueue> queue, ShardManagerHooks hooks,
                 ShardFactory make, std::chrono::milliseconds closePause);
    // Ends the shards (see Shard's destructor) before the queue and the hooks they use.
    ~ShardManager() override;
    ShardManager(const ShardManager&) = delete;
    ShardManager& operator=(const ShardManager&) = delete;

    // Makes the shards and starts them in id order; the identify queue paces their Identifies.
    // Once only: later calls do nothing.
    void start();
    // Sends every shard's close frame with `code`, pauses once when any went out, then closes
    // every socket. No shard reconnects after it.
    void close(int code = 1000);

    [[nodiscard]] int count() const { return count_; }
    // Shards that have had their first READY.
    [[nodiscard]] int readyCount() const;
    [[nodiscard]] IdentifyQueue& queue() { return *queue_; }

  private:
    void connected(int shardId) override;
    void disconnected(int shardId, std::optional<int> code) override;
    void heartbeatAcknowledged(int shardId, std::chrono::milliseconds latency) override;
    void identified(int shardId) override;
    void resumed(int shardId) override;
    void dialFailed(int shardId, const Error& error) override;
    void onRefused(const Error& error);

    const int count_;
    const std::unique_ptr<IdentifyQueue> queue_;
    const ShardManagerHooks hooks_;
    const ShardFactory make_;
    const std::chrono::milliseconds closePause_;
    ShardHooks shardHooks_;  // what every shard is given: the manager in between

    mutable std::mutex lock_;
    std::set<int> ready_;                                // guarded by lock_
    bool bannerTold_ = false;                            // guarded by lock_
    bool refusalTold_ = false;                           // guarded by lock_
    bool started_ = false;                               // guarded by lock_
    std::vector<std::unique_ptr<ManagedShard>> shards_;  // last: ended first
};

}  // namespace pingbot::chat::gateway
