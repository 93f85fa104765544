/*
 * Keeps, for each refused channel id, the status and error code its posts are answered with, and
 * turns a code into its message text. One mutex guards the map, so refusals can change while
 * requests are being answered.
 */
#include "rest_refusals.hpp"

#include <fmt/format.h>

namespace pingbot::sandbox {

void RestRefusals::refuse(const std::string& channelId, ChannelRefusal refusal) {
    std::lock_guard guard(lock_);
    channels_.insert_or_assign(channelId, refusal);
}

void RestRefusals::lift(const std::string& channelId) {
    std::lock_guard guard(lock_);
    channels_.erase(channelId);
}

std::optional<ChannelRefusal> RestRefusals::refusalFor(std::string_view channelId) const {
    std::lock_guard guard(lock_);
    // The map's transparent comparator takes the string_view without building a string. The value
    // returned is a copy, so it outlives the lock.
    auto found = channels_.find(channelId);
    if (found == channels_.end()) return std::nullopt;
    return found->second;
}

size_t RestRefusals::refusedChannels() const {
    std::lock_guard guard(lock_);
    return channels_.size();
}

std::string serviceErrorMessage(int status, int code) {
    switch (code) {
        case 10003:
            return "Unknown Channel";
        case 10008:
            return "Unknown Message";
        case 50001:
            return "Missing Access";
        case 50007:
            return "Cannot send messages to this user";
        case 50013:
            return "Missing Permissions";
        default:
            return fmt::format("{}: refused by the sandbox", status);
    }
}

}  // namespace pingbot::sandbox
