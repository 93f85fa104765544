/*
 * Keeps the count of exchanges in flight and the time of the last change, from which a stall can
 * be told, beside tallies of statuses and throttles. Each exchangeStarted needs one exchangeEnded,
 * or the count never returns to zero.
 */
#include "health/rest_progress.hpp"

namespace pingbot::health {

namespace {
constexpr auto relaxed = std::memory_order_relaxed;
}

std::string_view scopeName(ThrottleScope scope) {
    switch (scope) {
        case ThrottleScope::user:
            return "user";
        case ThrottleScope::global:
            return "global";
        case ThrottleScope::shared:
            return "shared";
        case ThrottleScope::unknown:
            break;
    }
    return "unknown";
}

void RestProgress::exchangeStarted(Time now) {
    // Only the first of a busy stretch starts the clock: after that, each end moves it.
    if (inFlight_.fetch_add(1, relaxed) == 0)
        lastChange_.store(now.time_since_epoch().count(), relaxed);
}

void RestProgress::exchangeEnded(int status, Time now) {
    lastChange_.store(now.time_since_epoch().count(), relaxed);
    inFlight_.fetch_sub(1, relaxed);
    // A status outside 1 to 599 shares slot 0 with the missing answers, which keeps the index
    // within the array.
    const size_t slot =
        status > 0 && static_cast<size_t>(status) < statusSlots ? static_cast<size_t>(status) : 0;
    statuses_[slot].fetch_add(1, relaxed);
}

void RestProgress::rateLimited(ThrottleScope scope) {
    throttled_[static_cast<size_t>(scope)].fetch_add(1, relaxed);
}

RestProgress::Snapshot RestProgress::snapshot() const {
    Snapshot taken;
    taken.inFlight = inFlight_.load(relaxed);
    // The stored time outlives the last exchange, so it is handed out only while one is in flight.
    if (taken.inFlight > 0) taken.unchangedSince = Time(Clock::duration(lastChange_.load(relaxed)));
    return taken;
}

}  // namespace pingbot::health
