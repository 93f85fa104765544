/*
 * Times replies from the reading of a message to its sent answer, with one queue per channel.
 * queued adds an entry, dropped removes it by ticket, and answered takes the oldest, so a
 * channel's answers must come in queueing order.
 */
#include "chat/reply_timing.hpp"

#include <algorithm>

namespace pingbot::chat {

uint64_t ReplyTiming::queued(std::string_view channelId, health::Time readAt) {
    if (!measuring_.load(std::memory_order_relaxed)) return 0;
    std::lock_guard guard(lock_);
    const uint64_t ticket = nextTicket_++;
    channels_[std::string(channelId)].push_back(Waiting{ticket, readAt});
    return ticket;
}

void ReplyTiming::dropped(std::string_view channelId, uint64_t ticket) {
    counts_.dropped.fetch_add(1, std::memory_order_relaxed);
    if (ticket == 0) return;
    std::lock_guard guard(lock_);
    auto found = channels_.find(std::string(channelId));
    if (found == channels_.end()) return;
    std::erase_if(found->second, [&](const Waiting& waiting) { return waiting.ticket == ticket; });
    if (found->second.empty()) channels_.erase(found);
}

void ReplyTiming::answered(std::string_view channelId, bool sent, health::Time now) {
    (sent ? counts_.sent : counts_.failed).fetch_add(1, std::memory_order_relaxed);
    if (!measuring_.load(std::memory_order_relaxed)) return;
    std::lock_guard guard(lock_);
    auto found = channels_.find(std::string(channelId));
    if (found == channels_.end()) return;  // queued before measuring began
    if (sent) counts_.latency.observe(now - found->second.front().readAt);
    // A failed reply leaves the queue too, without a latency sample; otherwise the next answer
    // would be timed from this message.
    found->second.pop_front();
    // Erasing emptied queues means a channel that is found has a front entry.
    if (found->second.empty()) channels_.erase(found);
}

}  // namespace pingbot::chat
