/*
 * Builds one shard per id, starts and closes them together, and stands between them and the
 * owner's hooks. Shards get the shared identify queue and this object as their listener, so their
 * events come back here and are passed on to the observer. The lock guards the started flag, the
 * set of ready shards and the two told-once flags, and is released before a hook runs.
 */
#include "chat/gateway/shard_manager.hpp"

#include <thread>

namespace pingbot::chat::gateway {

// The refusal callback and the listener pointer both hold this object's address, so it must stay
// in place while shards live. shardHooks_ reads the hooks_ member, since the parameter has been
// moved from by then.
ShardManager::ShardManager(int count, std::unique_ptr<IdentifyQueue> queue, ShardManagerHooks hooks,
                           ShardFactory make, std::chrono::milliseconds closePause)
    : count_(count),
      queue_(std::move(queue)),
      hooks_(std::move(hooks)),
      make_(std::move(make)),
      closePause_(closePause),
      shardHooks_{hooks_.gateway, [this](const Error& error) { onRefused(error); }, this} {}

// Shards go first, while the queue and hooks they refer to still exist.
ShardManager::~ShardManager() { shards_.clear(); }

void ShardManager::start() {
    {
        std::lock_guard guard(lock_);
        if (started_) return;
        started_ = true;
    }
    // Made before any starts, so that no shard's event finds the list still growing.
    std::vector<std::unique_ptr<ManagedShard>> made;
    made.reserve(static_cast<size_t>(count_));
    for (int id = 0; id < count_; ++id)
        made.push_back(make_(ShardIdentity{id, count_}, shardHooks_, *queue_));
    shards_ = std::move(made);
    for (const auto& shard : shards_) shard->start();
}

void ShardManager::close(int code) {
    bool pause = false;
    // beginClose() stands left of the || so that it runs for every shard, even once pause is true.
    // One sleep then serves them all: 16 shards cost one closePause_, not 16.
    for (const auto& shard : shards_) pause = shard->beginClose(code) || pause;
    if (pause) std::this_thread::sleep_for(closePause_);
    for (const auto& shard : shards_) shard->finishClose(true);
}

int ShardManager::readyCount() const {
    std::lock_guard guard(lock_);
    return static_cast<int>(ready_.size());
}

void ShardManager::connected(int shardId) {
    bool tell = false;
    {
        std::lock_guard guard(lock_);
        ready_.insert(shardId);
        // With count_ 3, ids 0, 1 and 2 must each have connected; bannerTold_ keeps later
        // reconnections from telling it again.
        if (!bannerTold_ && static_cast<int>(ready_.size()) == count_) {
            bannerTold_ = true;
            tell = true;
        }
    }
    if (hooks_.observer != nullptr) hooks_.observer->connected(shardId);
    if (tell && hooks_.allReady) hooks_.allReady();
}

void ShardManager::disconnected(int shardId, std::optional<int> code) {
    if (hooks_.observer != nullptr) hooks_.observer->disconnected(shardId, code);
}

void ShardManager::heartbeatAcknowledged(int shardId, std::chrono::milliseconds latency) {
    if (hooks_.observer != nullptr) hooks_.observer->heartbeatAcknowledged(shardId, latency);
}

void ShardManager::identified(int shardId) {
    if (hooks_.observer != nullptr) hooks_.observer->identified(shardId);
}

void ShardManager::resumed(int shardId) {
    if (hooks_.observer != nullptr) hooks_.observer->resumed(shardId);
}

void ShardManager::dialFailed(int shardId, const Error& error) {
    if (hooks_.observer != nullptr) hooks_.observer->dialFailed(shardId, error);
}

// A refusal holds for the token, whichever shard met it: the owner is told once.
void ShardManager::onRefused(const Error& error) {
    {
        std::lock_guard guard(lock_);
        if (refusalTold_) return;
        refusalTold_ = true;
    }
    if (hooks_.refused) hooks_.refused(error);
}

}  // namespace pingbot::chat::gateway
