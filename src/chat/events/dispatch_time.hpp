#pragma once
// When the dispatch behind the running handler call was handed to delivery, on the thread that
// read it: the session measures a reply's latency from there, the hand-off included.

#include <chrono>
#include <optional>

namespace pingbot::chat::events {

// The time for the handler call running on this thread; none outside a handler call.
[[nodiscard]] std::optional<std::chrono::steady_clock::time_point> dispatchTime();

// Sets this thread's time for the life of the object (the hub, around each handler call).
class DispatchTimeScope {
  public:
    explicit DispatchTimeScope(std::chrono::steady_clock::time_point time);
    ~DispatchTimeScope();
    DispatchTimeScope(const DispatchTimeScope&) = delete;
    DispatchTimeScope& operator=(const DispatchTimeScope&) = delete;

  private:
    std::optional<std::chrono::steady_clock::time_point> previous_;
};

}  // namespace pingbot::chat::events
