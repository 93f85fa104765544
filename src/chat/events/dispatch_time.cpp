/*
 * Keeps one optional time per thread: a scope saves what it finds, sets its own and restores the
 * old one at its end, so nested scopes unwind correctly.
 */
#include "chat/events/dispatch_time.hpp"

namespace pingbot::chat::events {

namespace {
thread_local std::optional<std::chrono::steady_clock::time_point> currentDispatchTime;
}

std::optional<std::chrono::steady_clock::time_point> dispatchTime() { return currentDispatchTime; }

DispatchTimeScope::DispatchTimeScope(std::chrono::steady_clock::time_point time)
    : previous_(currentDispatchTime) {
    currentDispatchTime = time;
}

DispatchTimeScope::~DispatchTimeScope() { currentDispatchTime = previous_; }

}  // namespace pingbot::chat::events
