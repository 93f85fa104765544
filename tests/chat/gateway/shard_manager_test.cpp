// The shards of a process under one manager, with fake shards that record what they are asked
// and tell what a real shard's connection would.

#include "chat/gateway/shard_manager.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chat/gateway/local_identify_queue.hpp"

namespace pingbot::chat::gateway {
namespace {

using namespace std::chrono_literals;

class FakeShard final : public ManagedShard {
  public:
    FakeShard(ShardIdentity identity, const ShardHooks& hooks, IdentifyQueue& queue,
              std::vector<std::string>& log, bool framed)
        : identity_(identity), hooks_(hooks), queue_(queue), log_(log), framed_(framed) {}
    void start() override { log_.push_back(fmt::format("start {}", identity_.id)); }
    bool beginClose(int code) override {
        log_.push_back(fmt::format("close frame {} {}", identity_.id, code));
        return framed_;
    }
    void finishClose(bool notify) override {
        log_.push_back(fmt::format("socket closed {}{}", identity_.id, notify ? "" : " quietly"));
    }
    [[nodiscard]] ShardIdentity identity() const override { return identity_; }

    // What the real shard tells on its thread.
    void connect() const { hooks_.observer->connected(identity_.id); }
    void refuse(const std::string& text) const { hooks_.refused(Error(ErrorKind::refused, text)); }
    [[nodiscard]] IdentifyQueue& queue() const { return queue_; }

  private:
    const ShardIdentity identity_;
    const ShardHooks& hooks_;
    IdentifyQueue& queue_;
    std::vector<std::string>& log_;
    const bool framed_;
};

// Counts what the owner's observer hears.
struct CountingObserver final : ShardObserver {
    void connected(int shardId) override { connects.push_back(shardId); }
    std::vector<int> connects;
};

class Rig {
  public:
    explicit Rig(int count, bool framed = true)
        : manager(
              count, std::make_unique<LocalIdentifyQueue>(5000ms, diagnostics),
              ShardManagerHooks{{},
                                [this] { ++banners; },
                                [this](const Error& error) { refusals.push_back(error.text); },
                                &observer},
              [this, framed](ShardIdentity identity, const ShardHooks& hooks,
                             IdentifyQueue& queue) {
                  log.push_back(fmt::format("make {}/{}", identity.id, identity.count));
                  auto shard = std::make_unique<FakeShard>(identity, hooks, queue, log, framed);
                  shards.push_back(shard.get());
                  return shard;
              },
              0ms) {}

    std::vector<std::string> lines;
    base::Diagnostics diagnostics{0, [this](std::string_view line) { lines.emplace_back(line); }};
    std::vector<std::string> log;
    std::vector<FakeShard*> shards;
    int banners = 0;
    std::vector<std::string> refusals;
    CountingObserver observer;
    ShardManager manager;  // last: its shards end before what they record into
};

TEST(ShardManager, MakesAndStartsTheShardsInIdOrderOverOneQueue) {
    struct Row {
        int count;
        std::vector<std::string> log;
    };
    const std::vector<Row> rows = {
        {1, {"make 0/1", "start 0"}},
        {3, {"make 0/3", "make 1/3", "make 2/3", "start 0", "start 1", "start 2"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.count);
        Rig rig(row.count);
        rig.manager.start();
        rig.manager.start();  // once only
        EXPECT_EQ(rig.log, row.log);
        for (const FakeShard* shard : rig.shards) EXPECT_EQ(&shard->queue(), &rig.manager.queue());
        // One shard alone is no sharded session: its Identify and lines stay as they are.
        EXPECT_EQ(rig.shards.front()->identity().sharded(), row.count > 1);
    }
}

TEST(ShardManager, TellsTheBannerOnceEveryShardHasItsFirstReady) {
    Rig rig(3);
    rig.manager.start();
    rig.shards[0]->connect();
    rig.shards[0]->connect();  // a resumed connection of the same shard counts once
    rig.shards[2]->connect();
    EXPECT_EQ(rig.banners, 0);
    EXPECT_EQ(rig.manager.readyCount(), 2);
    rig.shards[1]->connect();
    EXPECT_EQ(rig.banners, 1);
    rig.shards[1]->connect();
    rig.shards[2]->connect();
    EXPECT_EQ(rig.banners, 1);
    // The owner's observer hears every shard's events itself.
    EXPECT_EQ(rig.observer.connects, (std::vector<int>{0, 0, 2, 1, 1, 2}));
}

TEST(ShardManager, RefusalsOfManyShardsAreToldOnce) {
    Rig rig(3);
    rig.manager.start();
    rig.shards[2]->refuse("Authentication failed");
    rig.shards[0]->refuse("Authentication failed");
    rig.shards[1]->refuse("Disallowed intents");
    EXPECT_EQ(rig.refusals, (std::vector<std::string>{"Authentication failed"}));
}

// Every close frame goes out before any socket closes: the shards share one pause.
TEST(ShardManager, ClosesEveryShardTogether) {
    for (bool framed : {true, false}) {
        SCOPED_TRACE(framed);
        Rig rig(3, framed);
        rig.manager.start();
        rig.log.clear();
        rig.manager.close();
        EXPECT_EQ(rig.log, (std::vector<std::string>{"close frame 0 1000", "close frame 1 1000",
                                                     "close frame 2 1000", "socket closed 0",
                                                     "socket closed 1", "socket closed 2"}));
    }
}

}  // namespace
}  // namespace pingbot::chat::gateway
