// The local identify queue on virtual time: places per rate-limit key, order, and the budget.

#include "chat/gateway/local_identify_queue.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pingbot::chat::gateway {
namespace {

using namespace std::chrono_literals;

struct QueueRig {
    std::vector<std::string> lines;
    base::Diagnostics diagnostics{0, [this](std::string_view line) { lines.emplace_back(line); }};
    LocalIdentifyQueue queue{5s, diagnostics};
    QueueClock::time_point now = QueueClock::time_point{} + 1h;

    // When each shard's Identify goes out if every shard asks at once and again when told.
    std::vector<QueueClock::duration> grantTimes(int shards) {
        std::vector<QueueClock::duration> at(shards);
        const auto start = now;
        for (int id = 0; id < shards; ++id) {
            auto t = now;
            for (int tries = 0; tries < 100; ++tries) {
                IdentifyTurn turn = queue.request(id, false, t);
                if (turn.granted) break;
                t = turn.retryAt;
            }
            at[id] = t - start;
        }
        return at;
    }
};

TEST(LocalIdentifyQueue, OnePlacePerKeyEveryInterval) {
    struct Row {
        int shards;
        int maxConcurrency;
        std::vector<QueueClock::duration> expected;
    };
    const std::vector<Row> rows = {
        {4, 1, {0s, 5s, 10s, 15s}},
        {4, 4, {0s, 0s, 0s, 0s}},
        {8, 4, {0s, 0s, 0s, 0s, 5s, 5s, 5s, 5s}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.maxConcurrency);
        QueueRig rig;
        rig.queue.learn(SessionStartLimit{1000, 1000, 24h, row.maxConcurrency}, rig.now);
        EXPECT_EQ(rig.grantTimes(row.shards), row.expected);
    }
}

TEST(LocalIdentifyQueue, AShortBudgetWaitsForItsResetAndKeepsAReserve) {
    QueueRig rig;
    rig.queue.learn(SessionStartLimit{1000, 7, 60s, 16}, rig.now);
    // Two first starts leave the reserve of five; the third waits for the reset.
    EXPECT_TRUE(rig.queue.request(0, false, rig.now).granted);
    EXPECT_TRUE(rig.queue.request(1, false, rig.now).granted);
    IdentifyTurn third = rig.queue.request(2, false, rig.now);
    EXPECT_FALSE(third.granted);
    EXPECT_EQ(third.retryAt - rig.now, 60s);
    EXPECT_FALSE(rig.queue.request(3, false, rig.now).granted);
    EXPECT_EQ(rig.lines.size(), 1u);  // one line, however many wait
    // A shard that lost its session may use the reserve, never beyond the budget.
    int reconnections = 0;
    for (int id = 4; id < 12; ++id) reconnections += rig.queue.request(id, true, rig.now).granted;
    EXPECT_EQ(reconnections, 5);
    // After the reset the budget is whole again.
    EXPECT_TRUE(rig.queue.request(2, false, third.retryAt).granted);
}

TEST(LocalIdentifyQueue, PlacesAreServedInTheOrderAskedAndGivenBack) {
    QueueRig rig;
    EXPECT_TRUE(rig.queue.request(0, false, rig.now).granted);
    IdentifyTurn second = rig.queue.request(1, false, rig.now);
    IdentifyTurn third = rig.queue.request(2, false, rig.now);
    EXPECT_EQ(second.retryAt - rig.now, 5s);
    EXPECT_EQ(third.retryAt - rig.now, 10s);
    // Asking again before the place's time changes nothing.
    EXPECT_EQ(rig.queue.request(2, false, rig.now + 1s).retryAt, third.retryAt);
    // A place given back stays taken (the pace is the service's); the shard asks anew later.
    rig.queue.giveBack(1);
    EXPECT_EQ(rig.queue.request(1, false, rig.now).retryAt - rig.now, 15s);
    EXPECT_TRUE(rig.queue.request(2, false, third.retryAt).granted);
}

}  // namespace
}  // namespace pingbot::chat::gateway
