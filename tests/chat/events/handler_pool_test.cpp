// The handler threads: reuse of an idle worker, growth while all are busy up to the limit and
// waiting beyond it, retirement after the idle limit, no call lost to a worker that retires at
// the moment it is handed one, and the workers' wake-up.

#include "chat/events/handler_pool.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "chat/events/wake_signal.hpp"

namespace pingbot::chat::events {
namespace {

using namespace std::chrono_literals;
constexpr auto generous = 20s;

// True once `condition` holds, polled until the generous bound.
bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + generous;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Whether none of these threads of the process is left (a thread checker's own are not counted).
bool allEnded(const std::vector<pid_t>& tids) {
    return std::none_of(tids.begin(), tids.end(), [](pid_t tid) {
        return std::filesystem::exists("/proc/self/task/" + std::to_string(tid));
    });
}

// Calls that block until released, recording the thread each ran on.
class Gate {
  public:
    std::function<void()> call() {
        return [this] {
            std::unique_lock lock(lock_);
            threads_.push_back(std::this_thread::get_id());
            tids_.push_back(::gettid());
            ++running_;
            changed_.notify_all();
            changed_.wait(lock, [this] { return open_; });
            --running_;
            ++finished_;
            changed_.notify_all();
        };
    }
    // Waits until `count` calls are blocked in the gate at the same time.
    bool waitRunning(int count) {
        std::unique_lock lock(lock_);
        return changed_.wait_for(lock, generous, [&] { return running_ == count; });
    }
    bool waitFinished(int count) {
        std::unique_lock lock(lock_);
        return changed_.wait_for(lock, generous, [&] { return finished_ == count; });
    }
    void open() {
        std::lock_guard lock(lock_);
        open_ = true;
        changed_.notify_all();
    }
    std::vector<std::thread::id> threads() {
        std::lock_guard lock(lock_);
        return threads_;
    }
    std::vector<pid_t> tids() {
        std::lock_guard lock(lock_);
        return tids_;
    }

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::thread::id> threads_;
    std::vector<pid_t> tids_;
    int running_ = 0;
    int finished_ = 0;
    bool open_ = false;
};

TEST(HandlerPool, ACallAfterTheLastEndedRunsOnTheSameThread) {
    HandlerPool pool(10s);
    Gate gate;
    gate.open();
    pool.run(gate.call());
    ASSERT_TRUE(gate.waitFinished(1));
    ASSERT_TRUE(eventually([&] { return pool.idleWorkers() == 1; }));

    pool.run(gate.call());
    ASSERT_TRUE(gate.waitFinished(2));
    auto threads = gate.threads();
    EXPECT_EQ(threads[0], threads[1]);
    EXPECT_NE(threads[0], std::this_thread::get_id());
    EXPECT_EQ(pool.workers(), 1u);
}

TEST(HandlerPool, CallsInFlightEachHaveAThreadAndIdleOnesAreReused) {
    constexpr int calls = 6;
    HandlerPool pool(10s);
    Gate first;
    for (int i = 0; i < calls; ++i) pool.run(first.call());
    // All blocked at once: none waits for another to end.
    ASSERT_TRUE(first.waitRunning(calls));
    auto threads = first.threads();
    EXPECT_EQ(std::set(threads.begin(), threads.end()).size(), size_t{calls});
    EXPECT_EQ(pool.workers(), size_t{calls});
    first.open();
    ASSERT_TRUE(eventually([&] { return pool.idleWorkers() == calls; }));

    // The same burst again starts no thread.
    Gate second;
    for (int i = 0; i < calls; ++i) pool.run(second.call());
    ASSERT_TRUE(second.waitRunning(calls));
    EXPECT_EQ(pool.workers(), size_t{calls});
    auto again = second.threads();
    EXPECT_EQ(std::set(again.begin(), again.end()), std::set(threads.begin(), threads.end()));
    second.open();
    ASSERT_TRUE(second.waitFinished(calls));
}

TEST(HandlerPool, CallsBeyondTheWorkerLimitWaitInOrderForABusyWorker) {
    HandlerPool pool(10s, 2);
    Gate gate;
    std::mutex lock;
    std::vector<int> order;
    for (int i = 0; i < 6; ++i) {
        pool.run([&, i, call = gate.call()] {
            {
                std::lock_guard guard(lock);
                order.push_back(i);
            }
            call();
        });
    }
    ASSERT_TRUE(gate.waitRunning(2));
    EXPECT_EQ(pool.workers(), 2u);
    EXPECT_EQ(pool.waitingCalls(), 4u);
    gate.open();
    ASSERT_TRUE(gate.waitFinished(6));
    auto threads = gate.threads();
    EXPECT_EQ(std::set(threads.begin(), threads.end()).size(), 2u);
    {
        std::lock_guard guard(lock);
        EXPECT_EQ(order.size(), 6u);
    }

    // The waiting ones are taken in the order handed over; with one worker that is the order in
    // which they run (with two, two taken in order may still start the other way round).
    HandlerPool serial(10s, 1);
    Gate serialGate;
    std::vector<int> serialOrder;
    for (int i = 0; i < 5; ++i) {
        serial.run([&, i, call = serialGate.call()] {
            {
                std::lock_guard guard(lock);
                serialOrder.push_back(i);
            }
            call();
        });
    }
    ASSERT_TRUE(serialGate.waitRunning(1));
    EXPECT_EQ(serial.waitingCalls(), 4u);
    serialGate.open();
    ASSERT_TRUE(serialGate.waitFinished(5));
    std::lock_guard guard(lock);
    EXPECT_EQ(serialOrder, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(HandlerPool, IdleWorkersEndAfterTheIdleLimit) {
    {
        HandlerPool pool(30ms);
        Gate gate;
        for (int i = 0; i < 4; ++i) pool.run(gate.call());
        ASSERT_TRUE(gate.waitRunning(4));
        gate.open();
        ASSERT_TRUE(gate.waitFinished(4));
        EXPECT_TRUE(eventually([&] { return pool.workers() == 0; }));
        EXPECT_TRUE(eventually([&] { return allEnded(gate.tids()); }));
    }

    // A pool that goes away lets its idle workers go at once and its busy ones after their call.
    Gate idle;
    Gate busy;
    {
        HandlerPool pool(10s);
        idle.open();
        pool.run(idle.call());
        ASSERT_TRUE(idle.waitFinished(1));
        ASSERT_TRUE(eventually([&] { return pool.idleWorkers() == 1; }));
        pool.run(busy.call());  // takes the idle worker
        pool.run(idle.call());  // and one more
        ASSERT_TRUE(busy.waitRunning(1));
        ASSERT_TRUE(idle.waitFinished(2));
    }
    busy.open();
    ASSERT_TRUE(busy.waitFinished(1));
    auto tids = idle.tids();
    tids.push_back(busy.tids()[0]);
    EXPECT_TRUE(eventually([&] { return allEnded(tids); }));
}

// Calls handed over right when their worker's idle limit runs out: each still runs, once.
TEST(HandlerPool, NoCallIsLostToARetiringWorker) {
    HandlerPool pool(1ms);
    std::mutex lock;
    std::condition_variable ran;
    int count = 0;
    for (int i = 0; i < 300; ++i) {
        pool.run([&] {
            std::lock_guard guard(lock);
            ++count;
            ran.notify_all();
        });
        std::unique_lock guard(lock);
        ASSERT_TRUE(ran.wait_for(guard, generous, [&] { return count == i + 1; }));
        guard.unlock();
        std::this_thread::sleep_for(std::chrono::microseconds(i % 3 * 500));
    }
    EXPECT_TRUE(eventually([&] { return pool.workers() == 0; }));
}

// The workers' wake-up: a post before the wait is kept, one post is taken once, no post times out,
// and a post from another thread wakes a sleeper.
TEST(WakeSignal, KeepsOnePostAndWakesTheSleeper) {
    WakeSignal signal;
    EXPECT_FALSE(signal.waitFor(5ms));
    signal.post();
    EXPECT_TRUE(signal.waitFor(0ms));
    EXPECT_FALSE(signal.waitFor(5ms));

    std::thread poster([&] {
        std::this_thread::sleep_for(20ms);
        signal.post();
    });
    EXPECT_TRUE(signal.waitFor(generous));
    poster.join();
    std::thread later([&] {
        std::this_thread::sleep_for(20ms);
        signal.post();
    });
    signal.wait();
    later.join();
}

}  // namespace
}  // namespace pingbot::chat::events
