#pragma once
// The floods of the fast-gateway faults: each on a thread of its own, frames one after another
// for a fixed time, as fast as the connection's socket takes them. Every write waits for room in
// the socket, so a flood holds no more than the frame it is writing, whatever the client does.
// A flood ends early when its sender says so (the connection has gone) or when the floods are
// stopped.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace pingbot::sandbox {

class GatewayFloods {
  public:
    GatewayFloods() = default;
    ~GatewayFloods();  // stops and joins every flood: its writes must be able to end by then
    GatewayFloods(const GatewayFloods&) = delete;
    GatewayFloods& operator=(const GatewayFloods&) = delete;

    // Calls `sendOne` until `duration` has passed or it returns none, then `finished` with the
    // sum of what it returned (the frames written). `sendOne` should return 0 rather than wait
    // long, so that a stop is noticed. False when none could start (stopped, or no thread to be
    // had); `finished` is not called then.
    bool start(std::chrono::milliseconds duration, std::function<std::optional<uint64_t>()> sendOne,
               std::function<void(uint64_t frames)> finished);
    // Ends every flood after the write at hand, and starts no more.
    void stop();
    [[nodiscard]] int running() const;

  private:
    struct Flood {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    mutable std::mutex lock_;
    std::atomic<bool> stopping_{false};
    std::vector<Flood> floods_;
};

}  // namespace pingbot::sandbox
