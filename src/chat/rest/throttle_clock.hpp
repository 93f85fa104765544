#pragma once
// The clocks the request throttle reads and sleeps on. The running client uses the real ones
// (realThrottleClock); the throttle's tests give it one that moves only when told to, so that
// every wait it sets can be checked to the nanosecond without waiting for it.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace pingbot::chat::rest {

using SteadyTime = std::chrono::steady_clock::time_point;

class ThrottleClock {
  public:
    virtual ~ThrottleClock() = default;

    // Every wait is measured on this one: bucket resets, windows, idleness and the global block.
    // The service states its waits relative to the answer (Reset-After, retry_after; Reset less
    // Date), so a step of the system clock can neither stretch nor shorten one.
    [[nodiscard]] virtual SteadyTime steadyNow() = 0;

    // Blocks on `wake` (whose mutex `lock` holds) until steadyNow() reaches `deadline` or `stop()`
    // holds, and returns stop(). `stop` is looked at with the lock held, whenever `wake` is
    // notified, so a notifier that changes what it reads under that mutex is never missed.
    virtual bool waitUntil(std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
                           SteadyTime deadline, const std::function<bool()>& stop) = 0;
};

// steady_clock and condition_variable::wait_until; one for the whole process.
[[nodiscard]] std::shared_ptr<ThrottleClock> realThrottleClock();

}  // namespace pingbot::chat::rest
