#include "chat/rest/invalid_requests.hpp"

namespace pingbot::chat::rest {

namespace {

int64_t secondOf(InvalidRequestCount::Time at) {
    return std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
}

}  // namespace

void InvalidRequestCount::advance(Time now) {
    const int64_t second = secondOf(now);
    if (newestSecond_ < 0 || second - newestSecond_ >= static_cast<int64_t>(slots)) {
        perSecond_.fill(0);
        total_ = 0;
    } else {
        // A clock that went back (it does not: steady) would leave the slots as they are.
        for (int64_t s = newestSecond_ + 1; s <= second; ++s) {
            uint32_t& slot = perSecond_[static_cast<size_t>(s) % slots];
            total_ -= slot;
            slot = 0;
        }
    }
    if (second > newestSecond_) newestSecond_ = second;
    if (total_ < limits_.warnAt) warned_ = held_ = false;
}

InvalidRequestCount::Change InvalidRequestCount::count(Time now) {
    advance(now);
    ++perSecond_[static_cast<size_t>(newestSecond_) % slots];
    ++total_;
    if (!held_ && total_ >= limits_.holdAt) {
        held_ = warned_ = true;
        return Change::held;
    }
    if (!warned_ && total_ >= limits_.warnAt) {
        warned_ = true;
        return Change::warned;
    }
    return Change::none;
}

size_t InvalidRequestCount::total(Time now) {
    advance(now);
    return total_;
}

std::optional<InvalidRequestCount::Time> InvalidRequestCount::heldUntil(Time now) {
    advance(now);
    if (!held_) return std::nullopt;
    // The oldest slots leave first: the count falls under warnAt once enough of them have gone.
    size_t left = total_;
    for (int64_t s = newestSecond_ - static_cast<int64_t>(slots) + 1; s <= newestSecond_; ++s) {
        if (s < 0) continue;
        left -= perSecond_[static_cast<size_t>(s) % slots];
        if (left < limits_.warnAt) {
            // Slot s leaves the window when the clock reaches its second plus the window.
            return Time(std::chrono::seconds(s + static_cast<int64_t>(slots)));
        }
    }
    return now;  // not reached: the newest slot leaves last, and then nothing is left
}

}  // namespace pingbot::chat::rest
