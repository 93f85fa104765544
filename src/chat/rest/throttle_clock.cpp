/*
 * Puts the throttle's clock interface straight onto the steady clock and the condition variable's
 * own predicate wait, keeping no state besides the one shared instance.
 */
#include "chat/rest/throttle_clock.hpp"

namespace pingbot::chat::rest {

namespace {

class RealThrottleClock final : public ThrottleClock {
  public:
    SteadyTime steadyNow() override { return std::chrono::steady_clock::now(); }
    bool waitUntil(std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
                   SteadyTime deadline, const std::function<bool()>& stop) override {
        return wake.wait_until(lock, deadline, stop);
    }
};

}  // namespace

std::shared_ptr<ThrottleClock> realThrottleClock() {
    // Built on the first call; the language makes concurrent first callers wait for that one.
    static const std::shared_ptr<ThrottleClock> clock = std::make_shared<RealThrottleClock>();
    return clock;
}

}  // namespace pingbot::chat::rest
