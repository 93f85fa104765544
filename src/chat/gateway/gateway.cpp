#include "chat/gateway/gateway.hpp"

#include <simdjson.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <system_error>
#include <thread>

#include "base/duration_text.hpp"
#include "chat/gateway/gateway_close_codes.hpp"
#include "chat/gateway/gateway_decode.hpp"
#include "chat/gateway/gateway_payloads.hpp"
#include "websocket/websocket_connection.hpp"

namespace pingbot::chat {

std::string_view phaseName(GatewayPhase phase) {
    switch (phase) {
        case GatewayPhase::closed:
            return "closed";
        case GatewayPhase::connecting:
            return "connecting";
        case GatewayPhase::identifying:
            return "identifying";
        case GatewayPhase::resuming:
            return "resuming";
        case GatewayPhase::connected:
            return "connected";
        case GatewayPhase::closing:
            return "closing";
        case GatewayPhase::reconnecting:
            return "reconnecting";
        case GatewayPhase::closedByUs:
            return "closed by us";
        case GatewayPhase::fatallyClosed:
            return "fatally closed";
    }
    return "unknown";
}

namespace {

using Clock = std::chrono::steady_clock;

enum Opcode : int64_t {
    opDispatch = 0,
    opHeartbeat = 1,
    opReconnect = 7,
    opInvalidSession = 9,
    opHello = 10,
    opHeartbeatAck = 11,
};

// Close code of the reconnection paths: Discord drops a session closed with 1000 or 1001, so
// closing with those before a Resume would lose the events of the gap. It is also the answer to
// the service's own close frame on those paths.
constexpr int reconnectCloseCode = 1012;
// Close code once the service has refused the bot: there is no session left to keep.
constexpr int finalCloseCode = 1000;

constexpr std::string_view cancelledText = "the gateway connection is being closed";

// The longest heartbeat interval taken from a Hello (Discord's is about 41 s): anything longer
// is a broken Hello, and the bound keeps the missed-acknowledgement arithmetic far from overflow.
constexpr std::chrono::milliseconds maxHeartbeatInterval = std::chrono::hours(1);

// Close code for a message over the size bound.
constexpr int tooBigCloseCode = 1009;

// The detail of the error of a message over the size bound: the connection must close.
struct MessageTooBig {};

// The detail of an open that met Invalid Session at READY's resume address: a new session is
// identified at the looked-up address instead, by the next attempt, at once.
struct IdentifyAnew {};
constexpr std::string_view identifyAnewText = "the session cannot be resumed; identifying anew";

// The one-shot stop signal of one connection, raised by closeGateway.
class StopSignal {
public:
    void raise() {
        {
            std::lock_guard guard(lock_);
            raised_ = true;
        }
        changed_.notify_all();
    }
    [[nodiscard]] bool raised() {
        std::lock_guard guard(lock_);
        return raised_;
    }
    // Waits until `when` or the signal; true when the signal was raised.
    bool waitUntil(Clock::time_point when) {
        std::unique_lock guard(lock_);
        return changed_.wait_until(guard, when, [&] { return raised_; });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool raised_ = false;
};

using Connection = std::shared_ptr<WebSocketConnection>;

// "url" + "/" when it has none + the query every gateway address is dialled with.
std::string gatewayAddress(std::string url) {
    if (url.empty() || url.back() != '/') url += '/';
    return url + "?v=9&encoding=json";
}

}  // namespace

struct Gateway::State {
    State(GatewaySettings gatewaySettings, const IdentifySettings& identifySettings,
          const Diagnostics& diagnosticLines, GatewayHooks sessionHooks)
        : settings(std::move(gatewaySettings)),
          identify(identifySettings),
          diagnostics(diagnosticLines),
          hooks(std::move(sessionHooks)),
          backoff(std::chrono::duration_cast<Clock::duration>(settings.timings.reconnectFirstWait)) {}

    const GatewaySettings settings;
    const IdentifySettings& identify;
    const Diagnostics& diagnostics;
    const GatewayHooks hooks;
    std::function<void(const Error&)> onRefused;  // set before the first open

    std::atomic<GatewayPhase> phase{GatewayPhase::closed};

    // Timed, so that closeGateway never waits long for an open stalled in a lookup or a dial.
    std::shared_timed_mutex connectionLock;
    std::mutex writeLock;  // taken after the connection lock, never before it

    // Guarded by the connection lock.
    std::string gatewayUrl;     // the looked-up address, query included
    std::string connectionUrl;  // where the current connection was dialled
    bool atResumeAddress = false;  // the current connection was dialled at READY's resume address
    Connection connection;
    std::shared_ptr<StopSignal> stop;
    Clock::time_point lastHeartbeatAck{};

    std::atomic<int64_t> lastSequence{0};

    // READY's session: what the next open resumes, and where. Empty until the first READY, and
    // again once the service has refused the session.
    mutable std::mutex sessionLock;
    std::string sessionId;         // guarded by sessionLock
    std::string resumeGatewayUrl;  // guarded by sessionLock
    // READY or RESUMED has arrived on the current connection; an acknowledged heartbeat after it
    // proves the connection healthy.
    std::atomic<bool> sessionStarted{false};
    // An Identify of the current connection waits for its slot on a thread of its own.
    std::atomic<bool> identifyWaiting{false};

    // The connection an open is working on, before it becomes `connection`: closeGateway closes
    // it, which ends the open's reads at once.
    std::mutex openingLock;
    Connection opening;  // guarded by openingLock

    // When the next Identify may go out, on any connection.
    std::mutex identifyLock;
    std::optional<Clock::time_point> nextIdentifySlot;

    // The connection's threads are detached; the owner's destructor waits for them to end.
    std::mutex threadsLock;
    std::condition_variable threadsChanged;
    // Guarded by threadsLock.
    int liveThreads = 0;
    bool shuttingDown = false;     // ends a waiting reconnection loop for good
    uint64_t closeGeneration = 0;  // counts closeGateway calls: each ends the waits begun before it
    Clock::duration backoff;       // the wait before the next attempt that follows a failure
    bool backoffFresh = false;     // the last connection proved healthy: reconnect at once
};

namespace {

using State = Gateway::State;

// The one place where the phase changes; fatallyClosed is never left. False when it was.
bool enterPhase(State& g, GatewayPhase next) {
    GatewayPhase current = g.phase.load();
    do {
        if (current == GatewayPhase::fatallyClosed) return false;
    } while (!g.phase.compare_exchange_weak(current, next));
    if (current != next) {
        g.diagnostics.writeDiagnostic(levelDebug, "gateway {} -> {}", phaseName(current), phaseName(next));
    }
    return true;
}

// The service has refused the bot for good: one error line with the remedy, and the phase that
// nothing leaves. True for the call that made the change.
bool enterRefused(State& g, const RefusingClose& refusal) {
    GatewayPhase current = g.phase.exchange(GatewayPhase::fatallyClosed);
    if (current == GatewayPhase::fatallyClosed) return false;
    g.diagnostics.writeDiagnostic(levelDebug, "gateway {} -> {}", phaseName(current),
                                  phaseName(GatewayPhase::fatallyClosed));
    g.diagnostics.writeDiagnostic(levelError, "{}", refusingCloseLine(refusal));
    return true;
}

// What refusal, if any, an open or read error stands for: a refusing close code, or a gateway
// lookup whose token was rejected.
const RefusingClose* refusalOf(const Error& error) {
    if (auto code = receivedCloseCode(error)) return refusingCloseOf(*code);
    if (error.kind == ErrorKind::refused) return refusingCloseOf(authenticationFailedCode);
    return nullptr;
}

// A session the service will not resume: the next connection identifies, at the looked-up
// address, and heartbeats carry null until its READY.
void forgetSession(State& g) {
    {
        std::lock_guard guard(g.sessionLock);
        g.sessionId.clear();
        g.resumeGatewayUrl.clear();
    }
    g.lastSequence.store(noSequence);
}

// A READY's session replaces the one before.
void keepSession(State& g, SessionStart start) {
    std::lock_guard guard(g.sessionLock);
    g.sessionId = std::move(start.sessionId);
    g.resumeGatewayUrl = std::move(start.resumeGatewayUrl);
}

// The session to resume, and where (empty when there is none).
SessionStart currentSession(State& g) {
    std::lock_guard guard(g.sessionLock);
    return SessionStart{g.sessionId, g.resumeGatewayUrl};
}

// Keeps the highest sequence number of the session; a READY begins a new session and its own
// count. A dispatch without a number changes nothing.
void recordSequence(State& g, const GatewayMessage& message) {
    if (!message.hasSequence) return;
    if (message.t == "READY") {
        g.lastSequence.store(message.s);
        return;
    }
    int64_t seen = g.lastSequence.load();
    while (message.s > seen && !g.lastSequence.compare_exchange_weak(seen, message.s)) {
    }
}

Result<> writePayload(State& g, WebSocketConnection& connection, std::string_view payload) {
    std::lock_guard guard(g.writeLock);
    return connection.writeText(payload);
}

// Waits until `when`; false when the wait was cut short: by the connection's stop signal on a
// connection thread, or by closeGateway (and the owner's end) during an open.
bool waitUnlessCancelled(State& g, Clock::time_point when, StopSignal* stop, uint64_t generation) {
    if (stop != nullptr) return !stop->waitUntil(when);
    std::unique_lock guard(g.threadsLock);
    return !g.threadsChanged.wait_until(guard, when,
                                        [&] { return g.shuttingDown || g.closeGeneration != generation; });
}

// The time the next Identify may go out, taken for the caller: never two Identify payloads less
// than identifyInterval apart on any connection, since Discord resets the token of a bot that
// identifies too often. A slot that goes unused stays taken.
Clock::time_point takeIdentifySlot(State& g) {
    std::lock_guard guard(g.identifyLock);
    const Clock::time_point now = Clock::now();
    Clock::time_point slot = g.nextIdentifySlot ? std::max(now, *g.nextIdentifySlot) : now;
    g.nextIdentifySlot = slot + g.settings.timings.identifyInterval;
    if (slot > now) {
        g.diagnostics.writeDiagnostic(levelInfo, "waiting {} before the next Identify", formatDuration(slot - now));
    }
    return slot;
}

Result<> writeIdentify(State& g, WebSocketConnection& connection) {
    g.diagnostics.writeDiagnostic(levelDebug, "called");
    g.diagnostics.writeDiagnostic(levelDebug, "Identify Packet: \n{}", describeIdentify(g.identify));
    return writePayload(g, connection, identifyPayload(g.identify));
}

// Identify in its slot, waiting for it here (inside an open, which reads nothing meanwhile).
Result<> sendIdentify(State& g, WebSocketConnection& connection, uint64_t generation) {
    const Clock::time_point slot = takeIdentifySlot(g);
    if (slot > Clock::now() && !waitUnlessCancelled(g, slot, nullptr, generation)) {
        return fail(ErrorKind::closed, std::string(cancelledText));
    }
    return writeIdentify(g, connection);
}

bool shuttingDown(State& g) {
    std::lock_guard guard(g.threadsLock);
    return g.shuttingDown;
}

uint64_t closeGeneration(State& g) {
    std::lock_guard guard(g.threadsLock);
    return g.closeGeneration;
}

// An acknowledged heartbeat after READY or RESUMED: the next loss reconnects at once, and the
// back-off starts over.
void markHealthy(State& g) {
    std::lock_guard guard(g.threadsLock);
    g.backoff = std::chrono::duration_cast<Clock::duration>(g.settings.timings.reconnectFirstWait);
    g.backoffFresh = true;
}

Result<> openGateway(const std::shared_ptr<State>& g, uint64_t generation);
bool startThread(const std::shared_ptr<State>& g, std::function<void()> body);
bool closeConnection(State& g, int code, const WebSocketConnection* onlyThis,
                     std::optional<std::chrono::milliseconds> lockWait = std::nullopt);
// `atOnce`: the first attempt goes without a wait (the connection was not lost, but left).
void reconnectGateway(const std::shared_ptr<State>& g, bool atOnce = false);

// Where a message is handled: inside openGateway (which holds the connection lock) or on the
// connection's reader thread (which has the connection's stop signal).
struct Handling {
    enum Where { opening, reader } where;
    std::shared_ptr<StopSignal> stop;  // the reader's
    uint64_t generation = 0;     // the open's
};

// "d" of an Invalid Session: true when the service would still take a Resume.
bool resumableInvalidSession(std::string_view data) {
    while (!data.empty() && (data.front() == ' ' || data.front() == '\t' || data.front() == '\n' || data.front() == '\r'))
        data.remove_prefix(1);
    return data.starts_with("true");
}

// Decodes one received message and acts on its opcode.
Result<GatewayMessage> handleGatewayMessage(const std::shared_ptr<State>& g, const Connection& connection,
                                            WebSocketMessage received, const Handling& handling) {
    auto decoded = decodeGatewayMessage(std::move(received), maxIncomingMessageBytes);
    if (!decoded) {
        const auto& failure = decoded.error();
        if (failure.stage == GatewayDecodeStage::tooBig) {
            g->diagnostics.writeDiagnostic(levelError, "gateway message too big, closing the connection with {}, {}",
                                           tooBigCloseCode, failure.error.text);
            return fail(Error(ErrorKind::protocol, failure.error.text, MessageTooBig{}));
        }
        if (failure.stage == GatewayDecodeStage::header) {
            g->diagnostics.writeDiagnostic(levelError, "error uncompressing websocket message, {}", failure.error.text);
        } else {
            g->diagnostics.writeDiagnostic(levelError, "error decoding websocket message, {}", failure.error.text);
        }
        return fail(failure.error);
    }
    GatewayMessage& message = *decoded;
    g->diagnostics.writeDiagnostic(levelDebug, "Op: {}, Seq: {}, Type: {}, Data: {}\n\n", message.op, message.s,
                                   message.t, message.d);
    const bool opening = handling.where == Handling::opening;

    switch (message.op) {
        case opDispatch:
            recordSequence(*g, message);
            if (message.t == "READY" || message.t == "RESUMED") g->sessionStarted.store(true);
            if (auto start = g->hooks.dispatch(message)) keepSession(*g, std::move(*start));
            return message;
        case opHeartbeat: {
            g->diagnostics.writeDiagnostic(levelInfo, "sending heartbeat in response to Op1");
            auto written = writePayload(*g, *connection, heartbeatPayload(g->lastSequence.load()));
            if (!written) {
                g->diagnostics.writeDiagnostic(levelError, "error sending heartbeat in response to Op1");
                return fail(std::move(written).error());
            }
            return message;
        }
        case opReconnect:
            if (opening) {
                // openGateway holds the connection lock that closing needs: fail this attempt
                // instead, and the reconnection loop tries again.
                return fail(ErrorKind::closed, "gateway asked for a reconnection while connecting");
            }
            g->diagnostics.writeDiagnostic(levelInfo, "Closing and reconnecting in response to Op7");
            if (closeConnection(*g, reconnectCloseCode, connection.get())) reconnectGateway(g);
            return message;
        case opInvalidSession: {
            bool atResumeAddress = false;
            if (opening) {
                atResumeAddress = g->atResumeAddress;
            } else {
                std::shared_lock lock(g->connectionLock);
                atResumeAddress = g->atResumeAddress;
            }
            if (atResumeAddress) {
                // A new session begins at the looked-up address, never at the resume address.
                forgetSession(*g);
                if (opening) return fail(Error(ErrorKind::closed, std::string(identifyAnewText), IdentifyAnew{}));
                g->diagnostics.writeDiagnostic(levelInfo, "{}", identifyAnewText);
                if (closeConnection(*g, finalCloseCode, connection.get())) reconnectGateway(g, true);
                return message;
            }
            if (!resumableInvalidSession(message.d)) forgetSession(*g);
            g->diagnostics.writeDiagnostic(levelInfo, "sending identify packet to gateway in response to Op9");
            auto reportFailure = [g](const Error& error, bool lockHeld) {
                std::string url;
                if (lockHeld) {
                    url = g->connectionUrl;
                } else {
                    std::shared_lock lock(g->connectionLock);
                    url = g->connectionUrl;
                }
                g->diagnostics.writeDiagnostic(levelWarning, "error sending gateway identify packet, {}, {}", url,
                                               error.text);
            };
            if (opening) {
                auto sent = sendIdentify(*g, *connection, handling.generation);
                if (!sent && sent.error().text != cancelledText) reportFailure(sent.error(), true);
                if (!sent) return fail(std::move(sent).error());
                return message;
            }
            // The reader goes on reading (heartbeat ACKs, pings) while the Identify waits for its
            // slot on a thread of its own, which the connection's close ends. One is enough: a
            // further Invalid Session meanwhile is answered by the Identify already waiting.
            if (g->identifyWaiting.exchange(true)) return message;
            const Clock::time_point slot = takeIdentifySlot(*g);
            if (slot <= Clock::now()) {
                g->identifyWaiting.store(false);
                auto sent = writeIdentify(*g, *connection);
                if (!sent) {
                    reportFailure(sent.error(), false);
                    return fail(std::move(sent).error());
                }
                return message;
            }
            const bool started = startThread(g, [g, connection, stop = handling.stop, slot, reportFailure] {
                const bool stopped = stop->waitUntil(slot);
                g->identifyWaiting.store(false);
                if (stopped) return;
                if (auto sent = writeIdentify(*g, *connection); !sent) reportFailure(sent.error(), false);
            });
            if (!started) g->identifyWaiting.store(false);
            return message;
        }
        case opHello:
            return message;
        case opHeartbeatAck:
            if (opening) {
                g->lastHeartbeatAck = Clock::now();  // the connection lock is ours already
            } else {
                std::unique_lock lock(g->connectionLock);
                g->lastHeartbeatAck = Clock::now();
            }
            if (g->sessionStarted.load()) markHealthy(*g);
            g->diagnostics.writeDiagnostic(levelDebug, "got heartbeat ACK");
            return message;
        default:
            g->diagnostics.writeDiagnostic(levelWarning, "unknown Op: {}, Seq: {}, Type: {}, Data: {}, message: {}",
                                           message.op, message.s, message.t, message.d, message.raw);
            return message;
    }
}

// "heartbeat_interval" of a Hello's "d", in milliseconds; it must be a positive integer.
Result<std::chrono::milliseconds> decodeHelloInterval(const std::string& data) {
    simdjson::padded_string padded(data);
    simdjson::ondemand::parser parser;
    simdjson::ondemand::document document;
    auto unmarshalError = [](simdjson::error_code code) {
        return fail(ErrorKind::parse, std::string("error unmarshalling helloOp, ") + simdjson::error_message(code));
    };
    if (auto code = parser.iterate(padded).get(document)) return unmarshalError(code);
    simdjson::ondemand::object object;
    if (auto code = document.get_object().get(object)) return unmarshalError(code);
    int64_t interval = 0;
    bool found = false;
    for (auto field : object) {
        std::string_view key;
        if (auto code = field.unescaped_key().get(key)) return unmarshalError(code);
        if (key != "heartbeat_interval") continue;
        simdjson::ondemand::value value;
        if (auto code = field.value().get(value)) return unmarshalError(code);
        bool null = false;
        if (auto code = value.is_null().get(null)) return unmarshalError(code);
        if (null) continue;
        if (auto code = value.get_int64().get(interval)) return unmarshalError(code);
        found = true;
    }
    if (!found || interval <= 0 || interval > maxHeartbeatInterval.count()) {
        return fail(ErrorKind::protocol, fmt::format("Hello carried no usable heartbeat_interval ({}ms)", interval));
    }
    return std::chrono::milliseconds(interval);
}

// The text of an exception caught at the top of a thread of ours.
std::string exceptionText() {
    try {
        throw;
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "unknown exception";
    }
}

// Registers a detached thread of the connection so the owner can wait for it.
bool startThread(const std::shared_ptr<State>& g, std::function<void()> body) {
    {
        std::lock_guard guard(g->threadsLock);
        ++g->liveThreads;
    }
    try {
        std::thread([g, body = std::move(body)] {
            try {
                body();  // the connection threads handle their own failures; this is the last stop
            } catch (...) {
                g->diagnostics.writeDiagnostic(levelError, "a gateway thread failed, {}", exceptionText());
            }
            std::lock_guard guard(g->threadsLock);
            --g->liveThreads;
            g->threadsChanged.notify_all();
        }).detach();
        return true;
    } catch (const std::system_error& error) {
        std::lock_guard guard(g->threadsLock);
        --g->liveThreads;
        g->diagnostics.writeDiagnostic(levelError, "cannot start a gateway thread, {}", error.what());
        return false;
    }
}

// Runs the body of a connection thread. An exception (out of memory, say) must not end the
// process or leave the bot deaf: it is reported, and the connection is replaced.
template <class Body>
void runConnectionThread(const std::shared_ptr<State>& g, const Connection& connection, std::string_view name,
                         Body&& body) {
    try {
        body();
        return;
    } catch (...) {
        g->diagnostics.writeDiagnostic(levelError, "the gateway {} thread failed, {}; reconnecting", name,
                                       exceptionText());
    }
    try {
        if (closeConnection(*g, reconnectCloseCode, connection.get())) reconnectGateway(g);
    } catch (...) {
        g->diagnostics.writeDiagnostic(levelError, "the gateway {} thread cannot reconnect, {}", name, exceptionText());
    }
}

void gatewayReader(const std::shared_ptr<State>& g, const Connection& connection,
                   const std::shared_ptr<StopSignal>& stop) {
    g->diagnostics.writeDiagnostic(levelInfo, "called");
    const Handling handling{Handling::reader, stop, 0};
    Error failure;
    int closeCode = reconnectCloseCode;
    for (;;) {
        auto received = connection->read();
        if (!received) {
            failure = std::move(received).error();
            break;
        }
        if (stop->raised()) return;
        auto handled = handleGatewayMessage(g, connection, std::move(*received), handling);
        if (!handled && std::any_cast<MessageTooBig>(&handled.error().detail) != nullptr) {
            failure = std::move(handled).error();
            closeCode = tooBigCloseCode;
            break;
        }
    }
    std::string url;
    {
        std::shared_lock lock(g->connectionLock);
        if (g->connection != connection) return;  // closed or replaced meanwhile
        url = g->connectionUrl;
    }
    g->diagnostics.writeDiagnostic(levelWarning, "error reading from gateway {} websocket, {}", url, failure.text);
    if (const RefusingClose* refusal = refusalOf(failure)) {
        if (!closeConnection(*g, finalCloseCode, connection.get())) return;
        if (enterRefused(*g, *refusal) && g->onRefused) g->onRefused(failure);
        return;
    }
    if (auto code = receivedCloseCode(failure); code && closeEndsSession(*code)) forgetSession(*g);
    // A peer that breaks the WebSocket rules, or sends more than the bot will hold, is worth an
    // error line: the connection it ends is closed on our side.
    if (failure.kind == ErrorKind::protocol && closeCode != tooBigCloseCode) {
        g->diagnostics.writeDiagnostic(levelError, "closed the gateway connection, {}", failure.text);
    }
    if (!closeConnection(*g, closeCode, connection.get())) return;
    g->diagnostics.writeDiagnostic(levelInfo, "calling reconnect() now");
    reconnectGateway(g);
}

void gatewayHeartbeat(const std::shared_ptr<State>& g, const Connection& connection,
                      const std::shared_ptr<StopSignal>& stop, std::chrono::milliseconds interval) {
    g->diagnostics.writeDiagnostic(levelInfo, "called");
    Clock::time_point nextTick = Clock::now();
    for (;;) {
        Clock::time_point lastAck;
        std::string url;
        {
            std::shared_lock lock(g->connectionLock);
            if (stop->raised()) return;  // closed while this thread waited for the lock
            lastAck = g->lastHeartbeatAck;
            url = g->connectionUrl;
        }
        int64_t sequence = g->lastSequence.load();
        g->diagnostics.writeDiagnostic(levelDebug, "sending gateway websocket heartbeat seq {}", sequence);
        auto written = writePayload(*g, *connection, heartbeatPayload(sequence));
        auto sinceAck = Clock::now() - lastAck;
        // The service's close frame fails the write too; the reader meets the same close and
        // acts on it (a reconnection, or the end for a refusing code), so this thread leaves it.
        if (!written && receivedCloseCode(written.error())) return;
        if (!written || sinceAck > 5 * interval) {
            if (stop->raised()) return;  // closeGateway is at work on this connection
            if (!written) {
                g->diagnostics.writeDiagnostic(levelError, "error sending heartbeat to gateway {}, {}", url,
                                               written.error().text);
            } else {
                g->diagnostics.writeDiagnostic(levelError,
                                               "haven't gotten a heartbeat ACK in {}, triggering a reconnection",
                                               formatDuration(sinceAck));
            }
            if (closeConnection(*g, reconnectCloseCode, connection.get())) reconnectGateway(g);
            return;
        }
        // A periodic timer: ticks missed while busy are dropped, not bunched up.
        Clock::time_point now = Clock::now();
        do {
            nextTick += interval;
        } while (nextTick <= now);
        if (stop->waitUntil(nextTick)) return;
    }
}

Result<> openGatewayUnguarded(const std::shared_ptr<State>& g, uint64_t generation);

// An exception during an open fails that attempt; a connection it left half-opened (no threads
// yet) is closed.
Result<> openGateway(const std::shared_ptr<State>& g, uint64_t generation) {
    try {
        return openGatewayUnguarded(g, generation);
    } catch (...) {
        Error error{ErrorKind::plain, "error opening the gateway connection, " + exceptionText()};
        try {
            std::unique_lock lock(g->connectionLock);
            if (g->connection && !g->stop) {
                (void)g->connection->close();
                g->connection.reset();
            }
            enterPhase(*g, GatewayPhase::closed);
        } catch (...) {
        }
        return fail(std::move(error));
    }
}

Result<> openGatewayUnguarded(const std::shared_ptr<State>& g, uint64_t generation) {
    State& s = *g;
    s.diagnostics.writeDiagnostic(levelInfo, "called");
    std::unique_lock lock(s.connectionLock);
    if (s.connection) return fail(ErrorKind::alreadyOpen, "web socket already opened");
    if (s.phase.load() == GatewayPhase::fatallyClosed) {
        return fail(ErrorKind::refused, "the gateway has refused this bot; fix its configuration and start it again");
    }
    enterPhase(s, GatewayPhase::connecting);

    // A refusal ends every attempt from here on; any other failure leaves the phase closed.
    auto failed = [&](Error error) -> Result<> {
        if (const RefusingClose* refusal = refusalOf(error)) {
            enterRefused(s, *refusal);
            error.kind = ErrorKind::refused;
        } else {
            if (auto code = receivedCloseCode(error); code && closeEndsSession(*code)) forgetSession(s);
            enterPhase(s, GatewayPhase::closed);
        }
        return fail(std::move(error));
    };

    // A session resumes where READY said to; a new one identifies at the looked-up address.
    const SessionStart session = currentSession(s);
    const std::string& sessionId = session.sessionId;
    const int64_t sequence = s.lastSequence.load();
    const bool resuming = !sessionId.empty() || (sequence != 0 && sequence != noSequence);
    const std::string resumeUrl = resuming ? session.resumeGatewayUrl : std::string();
    std::string url;
    if (!resumeUrl.empty()) {
        url = gatewayAddress(resumeUrl);
    } else {
        if (s.gatewayUrl.empty()) {
            auto looked = s.hooks.lookupGatewayUrl();
            if (!looked) return failed(std::move(looked).error());
            s.gatewayUrl = gatewayAddress(std::move(*looked));
        }
        url = s.gatewayUrl;
    }

    s.diagnostics.writeDiagnostic(levelInfo, "connecting to gateway {}", url);
    DialOptions dialOptions;
    dialOptions.headers.emplace_back("Accept-Encoding", "zlib");
    dialOptions.handshakeTimeout = s.settings.timings.handshakeTimeout;
    dialOptions.writeTimeout = s.settings.timings.gatewayWriteTimeout;
    dialOptions.caBundlePath = s.settings.caBundlePath;
    auto dialed = s.settings.dialer ? s.settings.dialer(url, dialOptions) : dialWebSocket(url, dialOptions);
    if (!dialed) {
        s.diagnostics.writeDiagnostic(levelError, "error connecting to gateway {}, {}", url, dialed.error().text);
        // The next attempt looks the address up again, or resumes at the looked-up one.
        if (resumeUrl.empty()) {
            s.gatewayUrl.clear();
        } else {
            std::lock_guard guard(s.sessionLock);
            s.resumeGatewayUrl.clear();
        }
        return failed(std::move(dialed).error());
    }
    Connection connection = std::move(*dialed);
    s.connection = connection;
    s.connectionUrl = url;
    s.atResumeAddress = !resumeUrl.empty();
    s.sessionStarted.store(false);
    {
        std::lock_guard guard(s.openingLock);
        s.opening = connection;
    }
    struct ForgetOpening {
        State& s;
        ~ForgetOpening() {
            std::lock_guard guard(s.openingLock);
            s.opening.reset();
        }
    } forgetOpening{s};
    // A closeGateway that came first closes nothing of ours: give up now.
    if (closeGeneration(s) != generation) {
        (void)connection->close();
    }

    // From here on every failure closes the new socket and leaves no connection behind. The
    // service's close frame is not answered during an open.
    auto abandon = [&](Error error) -> Result<> {
        (void)connection->close();
        s.connection.reset();
        return failed(std::move(error));
    };
    auto readBounded = [&] { return connection->read(Clock::now() + s.settings.timings.firstMessageTimeout); };
    const Handling handling{Handling::opening, nullptr, generation};

    auto hello = readBounded();
    if (!hello) return abandon(std::move(hello).error());
    auto helloMessage = handleGatewayMessage(g, connection, std::move(*hello), handling);
    if (!helloMessage) return abandon(std::move(helloMessage).error());
    if (helloMessage->op != opHello) {
        return abandon(Error{ErrorKind::protocol, fmt::format("expecting Op 10, got Op {} instead", helloMessage->op)});
    }
    s.diagnostics.writeDiagnostic(levelInfo, "Op 10 Hello Packet received from Discord");
    s.lastHeartbeatAck = Clock::now();
    auto interval = decodeHelloInterval(helloMessage->d);
    if (!interval) return abandon(std::move(interval).error());

    if (resuming) {
        enterPhase(s, GatewayPhase::resuming);
        s.diagnostics.writeDiagnostic(levelInfo, "sending resume packet to gateway");
        auto sent = writePayload(s, *connection, resumePayload(s.settings.authorization, sessionId, sequence));
        if (!sent) {
            return abandon(
                Error{sent.error().kind, fmt::format("error sending gateway resume packet, {}, {}", url, sent.error().text)});
        }
    } else {
        enterPhase(s, GatewayPhase::identifying);
        if (auto sent = sendIdentify(s, *connection, generation); !sent) {
            return abandon(Error{sent.error().kind,
                                 fmt::format("error sending identify packet to gateway, {}, {}", url, sent.error().text)});
        }
    }

    auto first = readBounded();
    if (!first) return abandon(std::move(first).error());
    auto firstMessage = handleGatewayMessage(g, connection, std::move(*first), handling);
    if (!firstMessage) return abandon(std::move(firstMessage).error());
    const std::string dump = describeGatewayMessage(*firstMessage);
    if (firstMessage->t != "READY" && firstMessage->t != "RESUMED") {
        s.diagnostics.writeDiagnostic(levelWarning, "Expected READY/RESUMED, instead got:\n{}\n", dump);
    }
    s.diagnostics.writeDiagnostic(levelInfo, "First Packet:\n{}\n", dump);
    s.diagnostics.writeDiagnostic(levelInfo, "We are now connected to Discord, emitting connect event");
    if (s.hooks.connected) s.hooks.connected();

    // closeGateway has been called meanwhile: what was opened for it must not outlive it.
    if (closeGeneration(s) != generation) return abandon(Error{ErrorKind::closed, std::string(cancelledText)});

    // The acknowledgements are counted from here: an Identify may have waited for its slot
    // since Hello, and that wait is no missed heartbeat.
    s.lastHeartbeatAck = Clock::now();
    auto stop = std::make_shared<StopSignal>();
    s.stop = stop;
    const auto period = *interval;
    bool started = startThread(g,
                               [g, connection, stop, period] {
                                   runConnectionThread(g, connection, "heartbeat",
                                                       [&] { gatewayHeartbeat(g, connection, stop, period); });
                               }) &&
                   startThread(g, [g, connection, stop] {
                       runConnectionThread(g, connection, "reader", [&] { gatewayReader(g, connection, stop); });
                   });
    if (!started) {
        stop->raise();
        s.stop.reset();
        return abandon(Error{ErrorKind::plain, "cannot start the gateway connection's threads"});
    }
    enterPhase(s, GatewayPhase::connected);
    s.diagnostics.writeDiagnostic(levelInfo, "exiting");
    return {};
}

// Closes the current connection, or with `onlyThis` only when that is still the current one
// (a reader and a heartbeat thread that both meet a failure must not close the connection the
// other one has opened since). Returns whether this call did the close.
bool closeConnection(State& g, int code, const WebSocketConnection* onlyThis,
                     std::optional<std::chrono::milliseconds> lockWait) {
    g.diagnostics.writeDiagnostic(levelInfo, "called");
    {
        std::unique_lock lock(g.connectionLock, std::defer_lock);
        if (!lockWait) {
            lock.lock();
        } else if (!lock.try_lock_for(*lockWait)) {
            // An open is stalled (a lookup or dial that has not timed out yet); it has been told
            // to give up, and nothing it opens from now on survives.
            g.diagnostics.writeDiagnostic(levelInfo, "an open is still under way, not waiting for it");
            return false;
        }
        if (onlyThis != nullptr && g.connection.get() != onlyThis) return false;
        if (g.stop) {
            g.diagnostics.writeDiagnostic(levelInfo, "closing listening channel");
            g.stop->raise();
            g.stop.reset();
        }
        if (g.connection) {
            enterPhase(g, GatewayPhase::closing);
            g.diagnostics.writeDiagnostic(levelInfo, "sending close frame");
            {
                std::lock_guard guard(g.writeLock);
                if (auto written = g.connection->writeClose(code); !written) {
                    g.diagnostics.writeDiagnostic(levelInfo, "error closing websocket, {}", written.error().text);
                }
            }
            std::this_thread::sleep_for(g.settings.timings.closePause);
            g.diagnostics.writeDiagnostic(levelInfo, "closing gateway websocket");
            if (auto closed = g.connection->close(); !closed) {
                g.diagnostics.writeDiagnostic(levelInfo, "error closing websocket, {}", closed.error().text);
            }
            g.connection.reset();
            enterPhase(g, GatewayPhase::closed);
        }
    }
    g.diagnostics.writeDiagnostic(levelInfo, "emit disconnect event");
    if (g.hooks.disconnected) g.hooks.disconnected();
    return true;
}

void reconnectGateway(const std::shared_ptr<State>& g, bool atOnce) {
    g->diagnostics.writeDiagnostic(levelInfo, "called");
    if (atOnce) {
        std::lock_guard guard(g->threadsLock);
        g->backoffFresh = true;
    }
    const uint64_t generation = closeGeneration(*g);
    const auto cap = std::chrono::duration_cast<Clock::duration>(g->settings.timings.reconnectMaxWait);
    for (;;) {
        if (!enterPhase(*g, GatewayPhase::reconnecting)) return;
        // A connection that never proved healthy (it closed right after READY, say) counts as
        // a failed attempt: the wait goes on growing instead of starting over.
        Clock::duration wait{};
        {
            std::unique_lock guard(g->threadsLock);
            if (!g->backoffFresh) {
                wait = g->backoff;
                g->backoff = std::min(g->backoff * 2, cap);
            }
            g->backoffFresh = false;
        }
        // Cut short by closeGateway, which names the phase itself.
        if (wait > Clock::duration::zero() && !waitUnlessCancelled(*g, Clock::now() + wait, nullptr, generation)) return;
        if (shuttingDown(*g) || closeGeneration(*g) != generation) return;
        g->diagnostics.writeDiagnostic(levelInfo, "trying to reconnect to gateway");
        auto opened = openGateway(g, generation);
        if (opened) break;
        if (opened.error().kind == ErrorKind::alreadyOpen) {
            g->diagnostics.writeDiagnostic(levelInfo, "Websocket already exists, no need to reconnect");
            return;
        }
        if (std::any_cast<IdentifyAnew>(&opened.error().detail) != nullptr) {
            std::lock_guard guard(g->threadsLock);
            g->backoffFresh = true;  // no failure: the next attempt identifies, at once
            continue;
        }
        if (opened.error().kind == ErrorKind::refused) {
            if (g->onRefused) g->onRefused(opened.error());
            return;
        }
        // An attempt that closeGateway cut short is no failure worth a line.
        if (opened.error().text == cancelledText || closeGeneration(*g) != generation) return;
        g->diagnostics.writeDiagnostic(levelError, "error reconnecting to gateway, {}", opened.error().text);
    }
    g->diagnostics.writeDiagnostic(levelInfo, "successfully reconnected to gateway");
}

}  // namespace

Gateway::Gateway(GatewaySettings settings, const IdentifySettings& identify, const Diagnostics& diagnostics,
                 GatewayHooks hooks)
    : state_(std::make_shared<State>(std::move(settings), identify, diagnostics, std::move(hooks))) {}

Gateway::~Gateway() {
    {
        std::lock_guard guard(state_->threadsLock);
        state_->shuttingDown = true;
    }
    state_->threadsChanged.notify_all();
    // Stop and forget the connection, so its threads end quietly, without a reconnection. A
    // reconnection under way may still open one more: repeat until every thread has ended.
    auto endConnection = [&] {
        std::unique_lock lock(state_->connectionLock);
        if (state_->stop) state_->stop->raise();
        state_->stop.reset();
        if (state_->connection) (void)state_->connection->close();
        state_->connection.reset();
    };
    endConnection();
    std::unique_lock guard(state_->threadsLock);
    while (state_->liveThreads > 0) {
        state_->threadsChanged.wait_for(guard, std::chrono::milliseconds(50));
        guard.unlock();
        endConnection();
        guard.lock();
    }
}

Result<> Gateway::openGateway() { return pingbot::chat::openGateway(state_, closeGeneration(*state_)); }

Result<> Gateway::closeGateway(int code) {
    {
        std::lock_guard guard(state_->threadsLock);
        ++state_->closeGeneration;
    }
    state_->threadsChanged.notify_all();  // ends the waits of a reconnection and of an Identify
    Connection opening;
    {
        std::lock_guard guard(state_->openingLock);
        opening = state_->opening;
    }
    if (opening) (void)opening->close();  // ends the reads of an open under way
    (void)closeConnection(*state_, code, nullptr, state_->settings.timings.closeWaitForOpen);
    enterPhase(*state_, GatewayPhase::closedByUs);
    return {};
}

void Gateway::setRefusedHandler(std::function<void(const Error&)> handler) { state_->onRefused = std::move(handler); }

GatewayPhase Gateway::phase() const { return state_->phase.load(); }

int64_t Gateway::lastSequence() const { return state_->lastSequence.load(); }

std::string Gateway::sessionId() const { return currentSession(*state_).sessionId; }

std::string Gateway::gatewayUrl() const {
    std::shared_lock lock(state_->connectionLock);
    return state_->gatewayUrl;
}

}  // namespace pingbot::chat
