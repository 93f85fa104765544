#pragma once
// HandlerRegistry: the session's handlers, per event name in registration order, plus the
// any-event handlers that receive every delivered event and notification. A registration names
// its event by its record type, so a handler that fits no event does not compile.
//
// Locking: registration and removal take the registry's reader-writer lock exclusively; a
// delivery holds it shared (through a Listeners view) until it has started its threads.

#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "chat/model/event_kinds.hpp"

namespace pingbot::chat {

class ChatSession;

}  // namespace pingbot::chat

namespace pingbot::chat::events {

// Takes exactly the entry it was made for out of the registry; does nothing the second time, nor
// once the registry is gone.
using RemovalOperation = std::function<void()>;

template <class Record>
using EventHandler = std::function<void(ChatSession&, const Record&)>;

// A test that decides, on the delivering thread, whether a record is handed to its handler at
// all. It must be cheap and must not block: it holds up every later event while it runs. It runs
// under the registry's shared lock, so it must not register or remove handlers either.
template <class Record>
using EventPredicate = std::function<bool(ChatSession&, const Record&)>;

// What an any-event handler receives: the name the event was delivered under and its record
// (hold the pointer to keep the record beyond the call; std::get_if picks the kind).
struct AnyEvent {
    std::string name;
    std::shared_ptr<const model::EventRecord> record;
};
using AnyEventHandler = EventHandler<AnyEvent>;

class HandlerRegistry {
  public:
    // A typed handler's predicate behind one signature; false for a record of another type.
    using RecordTest = std::function<bool(ChatSession&, const model::EventRecord&)>;

    // One registered handler, shared with the threads running it so removal never pulls it from
    // under a call.
    template <class Handler>
    struct Entry {
        uint64_t id = 0;
        std::shared_ptr<const Handler> handler;
        std::shared_ptr<const RecordTest> accepts;  // null: every record is handed on

        [[nodiscard]] bool wants(ChatSession& session, const model::EventRecord& record) const {
            return !accepts || (*accepts)(session, record);
        }
    };
    // A typed handler behind one signature: it is only ever called with its own record type.
    using RecordCall = std::function<void(ChatSession&, const model::EventRecord&)>;

    HandlerRegistry();
    ~HandlerRegistry();
    HandlerRegistry(const HandlerRegistry&) = delete;
    HandlerRegistry& operator=(const HandlerRegistry&) = delete;

    // Appends a handler for the event whose record is `Record` (MESSAGE_CREATE for
    // IncomingMessage, the rate-limit notification for ThrottleNotice, ...). An empty handler
    // registers nothing; its removal operation does nothing.
    template <model::EventRecordType Record>
    RemovalOperation addHandler(EventHandler<Record> handler) {
        if (!handler) return [] {};
        RecordCall call = [handler = std::move(handler)](ChatSession& session,
                                                         const model::EventRecord& record) {
            if (const Record* own = std::get_if<Record>(&record)) handler(session, *own);
        };
        return addNamed(model::recordIndex<Record>, std::move(call), nullptr);
    }

    // The same, with a predicate that each record must pass, on the delivering thread, before a
    // thread is taken for the handler; an empty predicate passes every record.
    template <model::EventRecordType Record>
    RemovalOperation addHandler(EventPredicate<Record> predicate, EventHandler<Record> handler) {
        if (!predicate) return addHandler<Record>(std::move(handler));
        if (!handler) return [] {};
        RecordCall call = [handler = std::move(handler)](ChatSession& session,
                                                         const model::EventRecord& record) {
            if (const Record* own = std::get_if<Record>(&record)) handler(session, *own);
        };
        auto test = std::make_shared<const RecordTest>(
            [predicate = std::move(predicate)](ChatSession& session,
                                               const model::EventRecord& record) {
                const Record* own = std::get_if<Record>(&record);
                return own != nullptr && predicate(session, *own);
            });
        return addNamed(model::recordIndex<Record>, std::move(call), std::move(test));
    }

    RemovalOperation addAnyEventHandler(AnyEventHandler handler);

    // The handlers a delivery starts, seen under the registry's lock held shared for as long as
    // the view lives. `named` is empty for a name nobody registers under.
    class Listeners {
      public:
        std::span<const Entry<AnyEventHandler>> anyEvent;
        std::span<const Entry<RecordCall>> named;
        [[nodiscard]] bool empty() const { return anyEvent.empty() && named.empty(); }

      private:
        friend class HandlerRegistry;
        explicit Listeners(std::shared_lock<std::shared_mutex> lock) : lock_(std::move(lock)) {}
        std::shared_lock<std::shared_mutex> lock_;
    };

    // `index` is the record's place in EventRecord (npos: only the any-event handlers).
    [[nodiscard]] Listeners listeners(size_t index) const;

  private:
    struct Table;
    RemovalOperation addNamed(size_t index, RecordCall call,
                              std::shared_ptr<const RecordTest> accepts);

    std::shared_ptr<Table> table_;
};

}  // namespace pingbot::chat::events
