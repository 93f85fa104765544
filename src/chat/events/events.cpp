/*
 * Turns a gateway message into handler calls. handleDispatch finds the kind by the message's type,
 * decodes the data unless that was done before, and passes the record to deliverEvent, which
 * updates the cache before startHandlers queues the calls. Client notifications and raw dispatches
 * take a shorter path through deliverWhenHeard, which leaves the cache alone and builds a record
 * only for listeners. The calls share one immutable record, and exceptions derived from
 * std::exception that come from starting a call, like anything a handler throws, end as diagnostic
 * lines.
 */
#include "chat/events/events.hpp"

#include <chrono>
#include <exception>

#include "chat/events/dispatch_time.hpp"
#include "chat/events/message_content_check.hpp"

namespace pingbot::chat::events {

namespace {

// Runs one handler call; what it throws becomes an error line, never the end of the process.
template <class Call>
void callHandler(const base::Diagnostics& diagnostics, std::string_view name, Call&& call) {
    try {
        call();
    } catch (const std::exception& error) {
        diagnostics.writeDiagnostic(base::levelError, "error in {} handler, {}", name,
                                    error.what());
    } catch (...) {
        diagnostics.writeDiagnostic(base::levelError, "error in {} handler, unknown exception",
                                    name);
    }
}

// Asks a handler's predicate on the delivering thread; one that throws declines the record, with
// an error line, and the delivery goes on.
template <class Entry>
bool acceptedBy(const Entry& entry, ChatSession& session, const model::EventRecord& record,
                const base::Diagnostics& diagnostics, std::string_view name) {
    bool accepted = false;
    // If the predicate throws, the assignment is never reached and the answer stays false.
    callHandler(diagnostics, name, [&] { accepted = entry.wants(session, record); });
    return accepted;
}

}  // namespace

// The default starter captures `this` to reach the pool, which works because the hub cannot be
// copied and so keeps its address.
EventHub::EventHub(ChatSession& session, const base::Diagnostics& diagnostics, EventTimings timings)
    : session_(session),
      diagnostics_(diagnostics),
      pool_(timings.handlerIdleLimit),
      threadStarter_([this](std::function<void()> call) { pool_.run(std::move(call)); }) {}

EventHub::~EventHub() = default;

RemovalOperation EventHub::addMessageHandler(MessageHandler handler) {
    return registry_.addHandler<model::IncomingMessage>(std::move(handler));
}

RemovalOperation EventHub::addMessageHandler(MessagePredicate predicate, MessageHandler handler) {
    return registry_.addHandler<model::IncomingMessage>(std::move(predicate), std::move(handler));
}

void EventHub::checkMessageContent(const model::IncomingMessage& message) {
    // Nearly every message has text: that test alone spares the copy of the own user.
    if (!message.content.empty() || contentIntentReported_.load(std::memory_order_relaxed)) return;
    auto own = cache_.ownUser();
    // Before the first READY there is no own id to compare with; the flag stays unset, so a later
    // message can still be reported.
    if (!own || !looksStrippedOfContent(message, own->id)) return;
    if (contentIntentReported_.exchange(true)) return;  // one line per process, whoever is first
    diagnostics_.writeDiagnostic(base::levelError, "{}", missingContentIntentText);
}

std::shared_ptr<const model::EventRecord> EventHub::handleDispatch(
    const model::GatewayMessage& message, std::shared_ptr<model::EventRecord> decoded) {
    // Stays null for an unknown type, and that null is also what the caller gets back.
    std::shared_ptr<const model::EventRecord> record;
    if (const model::EventKind* kind = model::findEventKind(message.t)) {
        if (!decoded) {
            decoded = std::make_shared<model::EventRecord>();
            // Read where it lies in the message, with the message's own spare bytes behind it.
            model::JsonText data(message.d(), message.dCapacity());
            // A failed decode does not end the delivery: the record goes on as the decoder left
            // it, and the index check in startHandlers decides whether named handlers see it.
            if (auto result = kind->decode(data, *decoded); !result) {
                diagnostics_.writeDiagnostic(base::levelError, "error unmarshalling {} event, {}",
                                             kind->name, result.error().text);
            }
        }
        // Has to come before the move below, which empties `decoded`.
        if (const auto* message = std::get_if<model::IncomingMessage>(decoded.get()))
            checkMessageContent(*message);
        record = std::move(decoded);
        deliverEvent(kind->name, record);
    } else {
        // This branch skips deliverEvent, so neither the cache nor the any-event handlers see an
        // unknown type through it; the raw-dispatch step below still runs.
        diagnostics_.writeDiagnostic(base::levelWarning,
                                     "unknown event: Op: {}, Seq: {}, Type: {}, Data: {}",
                                     message.op, message.s, message.t, message.d());
    }
    // The copy of the message is only made for someone who listens to every dispatch.
    deliverWhenHeard(model::recordIndex<model::RawDispatch>, [&] {
        // The record is shared, not moved, because it is returned afterwards; a raw-dispatch
        // listener finds it null when the type was unknown.
        return std::make_shared<const model::EventRecord>(std::in_place_type<model::RawDispatch>,
                                                          model::RawDispatch{message, record});
    });
    return record;
}

void EventHub::deliverEvent(std::string_view name,
                            std::shared_ptr<const model::EventRecord> record) {
    if (!record) return;
    size_t index = model::indexOfEventName(name);
    auto listeners = registry_.listeners(index);

    // Done before any handler starts, so that a READY handler asking for the own user already
    // finds the new one. A failure only costs a debug line; the handlers are started all the same.
    if (auto updated = cache_.update(record); !updated) {
        diagnostics_.writeDiagnostic(base::levelDebug, "error dispatching internal event, {}",
                                     updated.error().text);
    }
    startHandlers(listeners, name, index, record);
}

template <class MakeRecord>
void EventHub::deliverWhenHeard(size_t index, MakeRecord&& makeRecord) {
    auto listeners = registry_.listeners(index);
    if (listeners.empty()) return;
    // `makeRecord` runs here, before the function returns, so the callers' lambdas may capture
    // their arguments by reference.
    startHandlers(listeners, model::eventNames[index], index, makeRecord());
}

void EventHub::deliverConnect() {
    deliverWhenHeard(model::recordIndex<model::ConnectNotice>, [] {
        return std::make_shared<const model::EventRecord>(model::ConnectNotice{});
    });
}

void EventHub::deliverDisconnect() {
    deliverWhenHeard(model::recordIndex<model::DisconnectNotice>, [] {
        return std::make_shared<const model::EventRecord>(model::DisconnectNotice{});
    });
}

void EventHub::deliverRateLimit(const model::ThrottleNotice& notice) {
    deliverWhenHeard(model::recordIndex<model::ThrottleNotice>,
                     [&] { return std::make_shared<const model::EventRecord>(notice); });
}

template <class Call>
void EventHub::startThread(std::string_view name, Call&& call) {
    try {
        // The conversion to std::function is inside the try as well, so running out of memory
        // while wrapping the call is handled like a thread that cannot start. The loops in
        // startHandlers then go on with the next entry.
        threadStarter_(std::function<void()>(std::forward<Call>(call)));
    } catch (const std::exception& error) {
        diagnostics_.writeDiagnostic(base::levelError,
                                     "error starting a handler thread for {} event, {}", name,
                                     error.what());
    }
}

void EventHub::startHandlers(const HandlerRegistry::Listeners& listeners, std::string_view name,
                             size_t index,
                             const std::shared_ptr<const model::EventRecord>& record) {
    // Bound to locals so that the calls capture the session and the diagnostics, not `this`. Pool
    // threads are detached and a call may outlast the hub, so both objects must outlive every
    // started call.
    ChatSession& session = session_;
    const base::Diagnostics& diagnostics = diagnostics_;

    if (!listeners.anyEvent.empty()) {
        // One event object serves all these handlers. It owns a copy of the name, since the view
        // passed in may be gone by the time a handler runs.
        auto event = std::make_shared<const AnyEvent>(AnyEvent{std::string(name), record});
        for (const auto& entry : listeners.anyEvent) {
            startThread(name, [&session, &diagnostics, handler = entry.handler, event] {
                callHandler(diagnostics, event->name, [&] { (*handler)(session, *event); });
            });
        }
    }

    // A record of another kind than the name's never reaches that name's handlers.
    if (index != record->index()) return;
    // The calls below keep this view instead of `name`, as the text in the table does not depend
    // on the caller's buffer.
    std::string_view staticName = model::eventNames[index];
    for (const auto& entry : listeners.named) {
        if (!acceptedBy(entry, session, *record, diagnostics, staticName)) continue;
        // Taken anew for each handler, after its predicate and before the hand-off. If the call
        // then waits 30 ms for a free worker, those 30 ms count in a latency measured from here,
        // while the time spent in the predicate does not.
        const auto handedOver = std::chrono::steady_clock::now();
        startThread(name, [&session, &diagnostics, handler = entry.handler, record, staticName,
                           handedOver] {
            // Lives on the handler's thread around the whole call and restores the old value at
            // the end, so a reused worker does not carry this time into its next call. Any-event
            // calls set no such time.
            const DispatchTimeScope timed(handedOver);
            callHandler(diagnostics, staticName, [&] { (*handler)(session, *record); });
        });
    }
}

}  // namespace pingbot::chat::events
