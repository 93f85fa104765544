/*
 * Turns the wall clock into ids and, under the maker's lock, raises any that would not exceed the
 * last one.
 */
#include "snowflakes.hpp"

#include <chrono>

namespace pingbot::sandbox {

std::string SnowflakeMaker::next() {
    constexpr uint64_t discordEpochMs = 1'420'070'400'000;
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    uint64_t id = (static_cast<uint64_t>(now) - discordEpochMs) << 22;
    std::lock_guard guard(lock_);
    // Also covers a thread that read the clock first but locked second.
    if (id <= last_) id = last_ + 1;  // same millisecond, or the clock stepped back
    last_ = id;
    return std::to_string(id);
}

}  // namespace pingbot::sandbox
