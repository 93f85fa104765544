#pragma once
// Event delivery: turns each gateway dispatch into handler calls. handleDispatch decodes "d" by
// the event's kind, brings the cache up to date and hands every registered handler's call to a
// thread of its own (a worker of the hub's HandlerPool; beyond its limit a call waits its turn),
// never waiting for one; deliverEvent does the same for one named event or notification. Handler
// code never runs on the delivering thread; only a handler's predicate does, to spare a hand-off
// for records it does not want.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/diagnostics.hpp"
#include "chat/events/event_cache.hpp"
#include "chat/events/event_timings.hpp"
#include "chat/events/handler_pool.hpp"
#include "chat/events/handler_registry.hpp"
#include "chat/model/event_kinds.hpp"
#include "chat/model/gateway_message.hpp"
#include "chat/model/records.hpp"
#include "chat/model/throttle_notice.hpp"

namespace pingbot::chat {

// The one place where the events layer knows the session above it: handlers receive the session
// they were registered on, so it is named here and only ever passed on by reference, never used.
class ChatSession;

}  // namespace pingbot::chat

namespace pingbot::chat::events {

using MessageHandler = EventHandler<model::IncomingMessage>;
using MessagePredicate = EventPredicate<model::IncomingMessage>;

class EventHub {
  public:
    // Runs one handler call on a thread of its own. May throw (std::system_error when no thread
    // can be started); the hub then writes an error line and goes on with the next handler.
    using ThreadStarter = std::function<void(std::function<void()> call)>;

    EventHub(ChatSession& session, const base::Diagnostics& diagnostics, EventTimings timings = {});
    ~EventHub();
    EventHub(const EventHub&) = delete;
    EventHub& operator=(const EventHub&) = delete;

    // A MESSAGE_CREATE handler; the result removes exactly this entry.
    RemovalOperation addMessageHandler(MessageHandler handler);
    // The same, for the messages that pass `predicate` (see EventPredicate) only; the others
    // never leave the delivering thread.
    RemovalOperation addMessageHandler(MessagePredicate predicate, MessageHandler handler);

    HandlerRegistry& registry() { return registry_; }
    EventCache& cache() { return cache_; }
    [[nodiscard]] const EventCache& cache() const { return cache_; }

    // The dispatch steps for one "op" 0 message, on the thread that read it: decode by "t",
    // deliver, then the raw-dispatch notification. Every failure ends in a diagnostic line. The
    // decoded record (none when "t" is not a known kind), so that the session can hand READY's
    // session to the gateway, which keeps it. `decoded`, when given, is the record already
    // decoded from "d" (of the kind "t" names) while the message was read.
    std::shared_ptr<const model::EventRecord> handleDispatch(
        const model::GatewayMessage& message,
        std::shared_ptr<model::EventRecord> decoded = nullptr);

    // The delivery steps for one event or notification: under the registry's shared lock, the
    // cache is updated, then the any-event handlers and the handlers
    // registered under `name` are started, each on a thread of its own. Named handlers are
    // started only when the record is of the kind `name` stands for and passes their predicate.
    void deliverEvent(std::string_view name, std::shared_ptr<const model::EventRecord> record);
    template <model::EventRecordType Record>
    void deliverEvent(Record record) {
        deliverEvent(model::eventNameOf<Record>,
                     std::make_shared<const model::EventRecord>(std::in_place_type<Record>,
                                                                std::move(record)));
    }

    // The notifications of the client itself; their records are only made when someone listens.
    void deliverConnect();
    void deliverDisconnect();
    void deliverRateLimit(const model::ThrottleNotice& notice);

    // The bot's own user from the last READY; a consistent copy.
    [[nodiscard]] std::optional<model::ChatUser> ownUser() const { return cache_.ownUser(); }

    // Replaces how handler threads are started (tests count or refuse starts). Set it before
    // the first delivery.
    void setThreadStarter(ThreadStarter starter) { threadStarter_ = std::move(starter); }

    // The workers that handler calls run on by default.
    [[nodiscard]] const HandlerPool& handlerPool() const { return pool_; }

  private:
    // Delivers a notification whose record is made by `makeRecord` only when a handler listens.
    template <class MakeRecord>
    void deliverWhenHeard(size_t index, MakeRecord&& makeRecord);
    void startHandlers(const HandlerRegistry::Listeners& listeners, std::string_view name,
                       size_t index, const std::shared_ptr<const model::EventRecord>& record);
    template <class Call>
    void startThread(std::string_view name, Call&& call);
    // Writes the missing Message Content intent line for the first message that shows it.
    void checkMessageContent(const model::IncomingMessage& message);

    ChatSession& session_;
    const base::Diagnostics& diagnostics_;
    HandlerRegistry registry_;
    EventCache cache_;
    HandlerPool pool_;
    ThreadStarter threadStarter_;
    std::atomic<bool> contentIntentReported_{false};
};

}  // namespace pingbot::chat::events
