/*
 * Numbers a session's dispatches from 1 without gaps and holds the latest in a bounded queue, from
 * which a resume is replayed.
 */
#include "gateway_session.hpp"

#include "payload_texts.hpp"

namespace pingbot::sandbox {

const DispatchRecord& GatewaySession::append(std::string_view name, std::string_view data,
                                             std::string messageId) {
    ++sequence_;
    kept_.push_back(DispatchRecord{sequence_, std::string(name),
                                   dispatchPayload(name, sequence_, data), std::move(messageId)});
    if (kept_.size() > replayLimit_) kept_.pop_front();
    // The reference holds until later appends push this record out of the queue.
    return kept_.back();
}

std::optional<std::vector<DispatchRecord>> GatewaySession::after(int64_t sequence) const {
    if (sequence < 0) return std::nullopt;
    // Everything from sequence + 1 on must still be kept.
    int64_t firstKept = kept_.empty() ? sequence_ + 1 : kept_.front().sequence;
    // With 6 to 1005 kept, after(5) replays them all, while after(4) is refused because 5 is gone.
    if (sequence + 1 < firstKept) return std::nullopt;
    std::vector<DispatchRecord> missed;
    for (const auto& dispatch : kept_) {
        if (dispatch.sequence > sequence) missed.push_back(dispatch);
    }
    return missed;
}

}  // namespace pingbot::sandbox
