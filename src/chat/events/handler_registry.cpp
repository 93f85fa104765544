#include "chat/events/handler_registry.hpp"

#include <algorithm>
#include <array>
#include <mutex>

namespace pingbot::chat::events {

struct HandlerRegistry::Table {
    // The platform's reader-writer lock lets readers overtake a waiting writer, so a steady
    // stream of deliveries could hold a registration off for ever. Both sides pass this gate
    // first, and a writer keeps it while it waits, so deliveries that come later queue behind it.
    mutable std::mutex gate;
    mutable std::shared_mutex lock;

    std::unique_lock<std::shared_mutex> lockExclusive() const {
        std::lock_guard pass(gate);
        return std::unique_lock(lock);
    }
    std::shared_lock<std::shared_mutex> lockShared() const {
        std::lock_guard pass(gate);
        return std::shared_lock(lock);
    }

    uint64_t nextId = 1;
    std::vector<Entry<AnyEventHandler>> anyEvent;
    std::array<std::vector<Entry<RecordCall>>, std::variant_size_v<model::EventRecord>> named;
};

namespace {

// Takes the entry with `id` out of `entries` if it is still there.
template <class Handler>
void eraseEntry(std::vector<HandlerRegistry::Entry<Handler>>& entries, uint64_t id) {
    auto found = std::find_if(entries.begin(), entries.end(),
                              [id](const auto& entry) { return entry.id == id; });
    if (found != entries.end()) entries.erase(found);
}

}  // namespace

HandlerRegistry::HandlerRegistry() : table_(std::make_shared<Table>()) {}
HandlerRegistry::~HandlerRegistry() = default;

RemovalOperation HandlerRegistry::addNamed(size_t index, RecordCall call,
                                           std::shared_ptr<const RecordTest> accepts) {
    auto lock = table_->lockExclusive();
    uint64_t id = table_->nextId++;
    table_->named[index].push_back(
        {id, std::make_shared<const RecordCall>(std::move(call)), std::move(accepts)});
    return [weak = std::weak_ptr<Table>(table_), index, id] {
        if (auto table = weak.lock()) {
            auto lock = table->lockExclusive();
            eraseEntry(table->named[index], id);
        }
    };
}

RemovalOperation HandlerRegistry::addAnyEventHandler(AnyEventHandler handler) {
    if (!handler) return [] {};
    auto lock = table_->lockExclusive();
    uint64_t id = table_->nextId++;
    table_->anyEvent.push_back(
        {id, std::make_shared<const AnyEventHandler>(std::move(handler)), nullptr});
    return [weak = std::weak_ptr<Table>(table_), id] {
        if (auto table = weak.lock()) {
            auto lock = table->lockExclusive();
            eraseEntry(table->anyEvent, id);
        }
    };
}

HandlerRegistry::Listeners HandlerRegistry::listeners(size_t index) const {
    Listeners view(table_->lockShared());
    view.anyEvent = table_->anyEvent;
    if (index < table_->named.size()) view.named = table_->named[index];
    return view;
}

}  // namespace pingbot::chat::events
