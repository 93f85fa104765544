/*
 * Picks READY out of the delivered records and stores its user and, when enabled, the record
 * itself under the exclusive lock. Readers share the lock and leave with a copy or a shared
 * pointer, which stays valid after the next READY replaces the cached one.
 */
#include "chat/events/event_cache.hpp"

#include <mutex>

namespace pingbot::chat::events {

void EventCache::setEnabled(bool enabled) {
    std::unique_lock lock(lock_);
    enabled_.store(enabled, std::memory_order_relaxed);
    if (!enabled) lastReady_.reset();
}

Result<> EventCache::update(const std::shared_ptr<const model::EventRecord>& record) {
    if (!record) return {};
    const auto* ready = std::get_if<model::ReadyRecord>(record.get());
    if (ready == nullptr) return {};
    if (!ready->user) return fail(ErrorKind::plain, "READY carries no user");

    std::unique_lock lock(lock_);
    ownUser_ = *ready->user;
    // Tested under the lock that setEnabled holds, so no record is kept once the cache has been
    // switched off.
    if (enabled()) {
        lastReady_ =
            std::shared_ptr<const model::ReadyRecord>(record, ready);  // shares the record's life
    }
    return {};
}

std::optional<model::ChatUser> EventCache::ownUser() const {
    std::shared_lock lock(lock_);
    return ownUser_;
}

std::shared_ptr<const model::ReadyRecord> EventCache::lastReady() const {
    std::shared_lock lock(lock_);
    return lastReady_;
}

}  // namespace pingbot::chat::events
