#pragma once
// EventCache: what the client keeps from the dispatches, under a reader-writer lock of its own.
// READY gives the bot its own user, `ownUser`, whether the cache is on or off; with the cache on
// the whole READY record is kept as well. Nothing else is kept, so the cache never grows.

#include <atomic>
#include <memory>
#include <optional>
#include <shared_mutex>

#include "base/result.hpp"
#include "chat/model/event_kinds.hpp"
#include "chat/model/records.hpp"

namespace pingbot::chat::events {

class EventCache {
  public:
    // The cache is on unless switched off; switching it off drops the kept READY record.
    void setEnabled(bool enabled);
    [[nodiscard]] bool enabled() const { return enabled_.load(std::memory_order_relaxed); }

    // Brings the cache up to date with one delivered record. Fails (and keeps `ownUser`) for a
    // READY without a "user"; records of other kinds leave the cache as it is.
    [[nodiscard]] Result<> update(const std::shared_ptr<const model::EventRecord>& record);

    // The user of the last READY, absent before the first; a consistent copy.
    [[nodiscard]] std::optional<model::ChatUser> ownUser() const;
    // The last READY record while the cache is on; null otherwise.
    [[nodiscard]] std::shared_ptr<const model::ReadyRecord> lastReady() const;

  private:
    mutable std::shared_mutex lock_;
    std::atomic<bool> enabled_{true};
    std::optional<model::ChatUser> ownUser_;
    std::shared_ptr<const model::ReadyRecord> lastReady_;
};

}  // namespace pingbot::chat::events
