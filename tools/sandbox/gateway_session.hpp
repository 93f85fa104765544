#pragma once
// One gateway session as the service keeps it: its id, what it subscribed to, its sequence
// numbers and the latest dispatches, so a client that resumes gets what it missed. Not
// thread-safe; the gateway service locks around it.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pingbot::sandbox {

struct DispatchRecord {
    int64_t sequence = 0;
    std::string name;
    std::string payload;  // the whole payload text
    std::string messageId;
};

class GatewaySession {
  public:
    GatewaySession(std::string id, uint64_t intents, size_t replayLimit = 1000)
        : id_(std::move(id)), intents_(intents), replayLimit_(replayLimit) {}

    [[nodiscard]] const std::string& id() const { return id_; }
    [[nodiscard]] bool subscribed(uint64_t intent) const { return (intents_ & intent) != 0; }
    [[nodiscard]] int64_t sequence() const { return sequence_; }

    // Gives the dispatch the next sequence number and keeps it for replay.
    const DispatchRecord& append(std::string_view name, std::string_view data,
                                 std::string messageId = {});

    // The dispatches after `sequence`, oldest first; none when some of them are no longer kept
    // (the client must identify anew). A sequence beyond the last one gives nothing to replay.
    [[nodiscard]] std::optional<std::vector<DispatchRecord>> after(int64_t sequence) const;

  private:
    std::string id_;
    uint64_t intents_;
    size_t replayLimit_;
    int64_t sequence_ = 0;
    std::deque<DispatchRecord> kept_;
};

}  // namespace pingbot::sandbox
