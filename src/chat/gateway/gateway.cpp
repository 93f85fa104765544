#include "chat/gateway/gateway.hpp"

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
#include "chat/model/api_version.hpp"
#include "websocket/websocket_connection.hpp"

namespace pingbot::chat::gateway {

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

// Heartbeats that may go unacknowledged before the connection counts as dead: Discord's own
// advice is to reconnect after a missed ACK; five intervals leave room for a slow link (the
// check fails right after the sixth unanswered heartbeat).
constexpr int missedAcknowledgementLimit = 5;

// Close code for a message over the size bound.
constexpr int tooBigCloseCode = 1009;
// The code a connection that ended without a close frame counts under, as WebSocket peers
// report it.
constexpr int abnormalCloseCode = 1006;
// How much longer than its own time limits an open may take before its loop counts as stuck:
// the gateway lookup goes through REST, whose limits the gateway does not know.
constexpr auto openSlack = std::chrono::seconds(30);

// The health side's name of a phase.
health::ShardPhase shardPhaseOf(GatewayPhase phase) {
    switch (phase) {
        case GatewayPhase::connecting:
        case GatewayPhase::identifying:
        case GatewayPhase::resuming:
            return health::ShardPhase::connecting;
        case GatewayPhase::connected:
            return health::ShardPhase::connected;
        case GatewayPhase::closed:
        case GatewayPhase::closing:
        case GatewayPhase::reconnecting:
            return health::ShardPhase::reconnecting;
        case GatewayPhase::closedByUs:
            return health::ShardPhase::closed;
        case GatewayPhase::fatallyClosed:
            return health::ShardPhase::refused;
    }
    return health::ShardPhase::reconnecting;
}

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

using Connection = std::shared_ptr<websocket::WebSocketConnection>;

// "url" + "/" when it has none + the query every gateway address is dialled with.
std::string gatewayAddress(std::string url) {
    if (url.empty() || url.back() != '/') url += '/';
    return url + fmt::format("?v={}&encoding=json", model::discordApiVersion);
}

}  // namespace

struct Gateway::State {
    State(GatewaySettings gatewaySettings, const IdentifySettings& identifySettings,
          const base::Diagnostics& diagnosticLines, GatewayHooks sessionHooks)
        : settings(std::move(gatewaySettings)),
          identify(identifySettings),
          diagnostics(diagnosticLines),
          hooks(std::move(sessionHooks)),
          shard(settings.shard ? settings.shard : std::make_shared<health::ShardState>(0, 1)) {
        threads.backoff =
            std::chrono::duration_cast<Clock::duration>(settings.timings.reconnectFirstWait);
    }

    const GatewaySettings settings;
    const IdentifySettings& identify;
    const base::Diagnostics& diagnostics;
    const GatewayHooks hooks;
    const std::shared_ptr<health::ShardState> shard;  // told what happens to the connection
    std::function<void(const Error&)> onRefused;      // set before the first open

    std::atomic<GatewayPhase> phase{GatewayPhase::closed};

    // closeGateway waits for it only so long (by trying), never long for an open stalled in a
    // lookup or a dial.
    std::shared_mutex connectionLock;
    std::mutex writeLock;  // taken after the connection lock, never before it

    // Guarded by the connection lock.
    std::string gatewayUrl;        // the looked-up address, query included
    std::string connectionUrl;     // where the current connection was dialled
    bool atResumeAddress = false;  // the current connection was dialled at READY's resume address
    Connection connection;
    std::shared_ptr<StopSignal> stop;
    Clock::time_point lastHeartbeatAck{};

    std::atomic<int64_t> lastSequence{0};

    // READY's session: what the next open resumes, and where. Empty until the first READY, and
    // again once the service has refused the session.
    struct KeptSession {
        mutable std::mutex lock;
        std::string id;         // "session_id"; guarded by lock
        std::string resumeUrl;  // "resume_gateway_url"; guarded by lock
    } kept;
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

    // The bookkeeping of the threads: the connection's threads are detached, and the owner's
    // destructor waits for them to end; the reconnection loop's waits and back-off.
    struct Threads {
        std::mutex lock;
        std::condition_variable changed;
        // Guarded by lock.
        int live = 0;
        bool shuttingDown = false;  // ends a waiting reconnection loop for good
        uint64_t closeGeneration =
            0;  // counts closeGateway calls: each ends the waits begun before it
        Clock::duration backoff{};  // the wait before the next attempt that follows a failure
        bool backoffFresh = false;  // the last connection proved healthy: reconnect at once
    } threads;
};

namespace {

using State = Gateway::State;

// The one place where the phase changes; fatallyClosed is never left. False when it was.
bool enterPhase(State& gateway, GatewayPhase next) {
    GatewayPhase current = gateway.phase.load();
    do {
        if (current == GatewayPhase::fatallyClosed) return false;
    } while (!gateway.phase.compare_exchange_weak(current, next));
    gateway.shard->enterPhase(shardPhaseOf(next), Clock::now());
    if (current != next) {
        gateway.diagnostics.writeDiagnostic(base::levelDebug, "gateway {} -> {}",
                                            phaseName(current), phaseName(next));
    }
    return true;
}

// The service has refused the bot for good: one error line with the remedy, and the phase that
// nothing leaves. True for the call that made the change.
bool enterRefused(State& gateway, const std::string& line) {
    GatewayPhase current = gateway.phase.exchange(GatewayPhase::fatallyClosed);
    if (current == GatewayPhase::fatallyClosed) return false;
    gateway.shard->enterPhase(health::ShardPhase::refused, Clock::now());
    gateway.diagnostics.writeDiagnostic(base::levelDebug, "gateway {} -> {}", phaseName(current),
                                        phaseName(GatewayPhase::fatallyClosed));
    gateway.diagnostics.writeDiagnostic(base::levelError, "{}", line);
    return true;
}

// The error line of the refusal, if any, that an open or read error stands for: a refusing
// close code, or a gateway lookup whose token was rejected.
std::optional<std::string> refusalLineOf(const Error& error) {
    if (auto code = websocket::receivedCloseCode(error)) {
        if (const RefusingClose* close = refusingCloseOf(*code)) return refusingCloseLine(*close);
        return std::nullopt;
    }
    if (error.kind != ErrorKind::refused) return std::nullopt;
    const auto* lookup = std::any_cast<RejectedLookup>(&error.detail);
    return rejectedLookupLine(lookup != nullptr ? lookup->status : "401 Unauthorized");
}

// A session the service will not resume: the next connection identifies, at the looked-up
// address, and heartbeats carry null until its READY.
void forgetSession(State& gateway) {
    {
        std::lock_guard guard(gateway.kept.lock);
        gateway.kept.id.clear();
        gateway.kept.resumeUrl.clear();
    }
    gateway.lastSequence.store(noSequence);
}

// A READY's session replaces the one before.
void keepSession(State& gateway, SessionStart start) {
    std::lock_guard guard(gateway.kept.lock);
    gateway.kept.id = std::move(start.sessionId);
    gateway.kept.resumeUrl = std::move(start.resumeGatewayUrl);
}

// The session to resume, and where (empty when there is none).
SessionStart currentSession(State& gateway) {
    std::lock_guard guard(gateway.kept.lock);
    return SessionStart{gateway.kept.id, gateway.kept.resumeUrl};
}

// Keeps the highest sequence number of the session; a READY begins a new session and its own
// count. A dispatch without a number changes nothing.
void recordSequence(State& gateway, const model::GatewayMessage& message) {
    if (!message.hasSequence) return;
    if (message.t == "READY") {
        gateway.lastSequence.store(message.s);
        return;
    }
    int64_t seen = gateway.lastSequence.load();
    while (message.s > seen && !gateway.lastSequence.compare_exchange_weak(seen, message.s)) {
    }
}

Result<> writePayload(State& gateway, websocket::WebSocketConnection& connection,
                      std::string_view payload) {
    std::lock_guard guard(gateway.writeLock);
    return connection.writeText(payload);
}

// Waits until `when`; false when the wait was cut short: by the connection's stop signal on a
// connection thread, or by closeGateway (and the owner's end) during an open.
bool waitUnlessCancelled(State& gateway, Clock::time_point when, StopSignal* stop,
                         uint64_t generation) {
    if (stop != nullptr) return !stop->waitUntil(when);
    std::unique_lock guard(gateway.threads.lock);
    return !gateway.threads.changed.wait_until(guard, when, [&] {
        return gateway.threads.shuttingDown || gateway.threads.closeGeneration != generation;
    });
}

// The time the next Identify may go out, taken for the caller: never two Identify payloads less
// than identifyInterval apart on any connection, since Discord resets the token of a bot that
// identifies too often. A slot that goes unused stays taken.
Clock::time_point takeIdentifySlot(State& gateway) {
    std::lock_guard guard(gateway.identifyLock);
    const Clock::time_point now = Clock::now();
    Clock::time_point slot =
        gateway.nextIdentifySlot ? std::max(now, *gateway.nextIdentifySlot) : now;
    gateway.nextIdentifySlot = slot + gateway.settings.timings.identifyInterval;
    if (slot > now) {
        gateway.diagnostics.writeDiagnostic(base::levelInfo, "waiting {} before the next Identify",
                                            base::formatDuration(slot - now));
    }
    return slot;
}

Result<> writeIdentify(State& gateway, websocket::WebSocketConnection& connection) {
    gateway.diagnostics.writeDiagnostic(base::levelDebug, "called");
    gateway.diagnostics.writeDiagnostic(base::levelDebug, "Identify Packet: \n{}",
                                        describeIdentify(gateway.identify));
    PINGBOT_TRY(writePayload(gateway, connection, identifyPayload(gateway.identify)));
    gateway.shard->identifySent();
    return {};
}

// Identify in its slot, waiting for it here (inside an open, which reads nothing meanwhile).
Result<> sendIdentify(State& gateway, websocket::WebSocketConnection& connection,
                      uint64_t generation) {
    const Clock::time_point slot = takeIdentifySlot(gateway);
    if (slot > Clock::now() && !waitUnlessCancelled(gateway, slot, nullptr, generation)) {
        return fail(ErrorKind::closed, std::string(cancelledText));
    }
    return writeIdentify(gateway, connection);
}

bool shuttingDown(State& gateway) {
    std::lock_guard guard(gateway.threads.lock);
    return gateway.threads.shuttingDown;
}

uint64_t closeGeneration(State& gateway) {
    std::lock_guard guard(gateway.threads.lock);
    return gateway.threads.closeGeneration;
}

// An acknowledged heartbeat after READY or RESUMED: the next loss reconnects at once, and the
// back-off starts over.
void markHealthy(State& gateway) {
    std::lock_guard guard(gateway.threads.lock);
    gateway.threads.backoff =
        std::chrono::duration_cast<Clock::duration>(gateway.settings.timings.reconnectFirstWait);
    gateway.threads.backoffFresh = true;
}

Result<> openGateway(const std::shared_ptr<State>& gateway, uint64_t generation);
bool startThread(const std::shared_ptr<State>& gateway, std::function<void()> body);
// `endedWith`: the close code the connection ended with, when not `code` (the service's, or
// abnormalCloseCode); it is what the health side counts.
bool closeConnection(State& gateway, int code, const websocket::WebSocketConnection* onlyThis,
                     std::optional<std::chrono::milliseconds> lockWait = std::nullopt,
                     int endedWith = 0);
// `atOnce`: the first attempt goes without a wait (the connection was not lost, but left).
void reconnectGateway(const std::shared_ptr<State>& gateway, bool atOnce = false);

// Where a message is handled: inside openGateway (which holds the connection lock) or on the
// connection's reader thread (which has the connection's stop signal).
struct Handling {
    enum Where { opening, reader } where;
    std::shared_ptr<StopSignal> stop;  // the reader's
    uint64_t generation = 0;           // the open's
};

// "d" of an Invalid Session: true when the service would still take a Resume.
bool resumableInvalidSession(std::string_view data) {
    while (!data.empty() && (data.front() == ' ' || data.front() == '\t' || data.front() == '\n' ||
                             data.front() == '\r'))
        data.remove_prefix(1);
    return data.starts_with("true");
}

// Decodes one received message and acts on its opcode.
Result<model::GatewayMessage> handleGatewayMessage(const std::shared_ptr<State>& gateway,
                                                   const Connection& connection,
                                                   websocket::WebSocketMessage received,
                                                   const Handling& handling) {
    std::shared_ptr<model::EventRecord> record;  // decoded with the message when it can be
    auto decoded =
        decodeGatewayMessage(std::move(received), websocket::maxIncomingMessageBytes, &record);
    if (!decoded) {
        const auto& failure = decoded.error();
        if (failure.stage == GatewayDecodeStage::tooBig) {
            gateway->diagnostics.writeDiagnostic(
                base::levelError, "gateway message too big, closing the connection with {}, {}",
                tooBigCloseCode, failure.error.text);
            return fail(Error(ErrorKind::protocol, failure.error.text, MessageTooBig{}));
        }
        if (failure.stage == GatewayDecodeStage::header) {
            gateway->diagnostics.writeDiagnostic(
                base::levelError, "error uncompressing websocket message, {}", failure.error.text);
        } else {
            gateway->diagnostics.writeDiagnostic(
                base::levelError, "error decoding websocket message, {}", failure.error.text);
        }
        return fail(failure.error);
    }
    model::GatewayMessage& message = *decoded;
    gateway->diagnostics.writeDiagnostic(base::levelDebug,
                                         "Op: {}, Seq: {}, Type: {}, Data: {}\n\n", message.op,
                                         message.s, message.t, message.d());
    const bool opening = handling.where == Handling::opening;

    switch (message.op) {
        case opDispatch:
            recordSequence(*gateway, message);
            if (message.t == "READY" || message.t == "RESUMED") {
                gateway->sessionStarted.store(true);
                gateway->shard->sessionStarted(Clock::now());
            }
            if (auto start = gateway->hooks.dispatch(message, std::move(record)))
                keepSession(*gateway, std::move(*start));
            return message;
        case opHeartbeat: {
            gateway->diagnostics.writeDiagnostic(base::levelInfo,
                                                 "sending heartbeat in response to Op1");
            auto written =
                writePayload(*gateway, *connection, heartbeatPayload(gateway->lastSequence.load()));
            if (!written) {
                gateway->diagnostics.writeDiagnostic(base::levelError,
                                                     "error sending heartbeat in response to Op1");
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
            gateway->diagnostics.writeDiagnostic(base::levelInfo,
                                                 "Closing and reconnecting in response to Op7");
            if (closeConnection(*gateway, reconnectCloseCode, connection.get()))
                reconnectGateway(gateway);
            return message;
        case opInvalidSession: {
            bool atResumeAddress = false;
            if (opening) {
                atResumeAddress = gateway->atResumeAddress;
            } else {
                std::shared_lock lock(gateway->connectionLock);
                atResumeAddress = gateway->atResumeAddress;
            }
            if (atResumeAddress) {
                // A new session begins at the looked-up address, never at the resume address.
                forgetSession(*gateway);
                if (opening)
                    return fail(
                        Error(ErrorKind::closed, std::string(identifyAnewText), IdentifyAnew{}));
                gateway->diagnostics.writeDiagnostic(base::levelInfo, "{}", identifyAnewText);
                if (closeConnection(*gateway, finalCloseCode, connection.get()))
                    reconnectGateway(gateway, true);
                return message;
            }
            if (!resumableInvalidSession(message.d())) forgetSession(*gateway);
            gateway->diagnostics.writeDiagnostic(
                base::levelInfo, "sending identify packet to gateway in response to Op9");
            auto reportFailure = [gateway](const Error& error, bool lockHeld) {
                std::string url;
                if (lockHeld) {
                    url = gateway->connectionUrl;
                } else {
                    std::shared_lock lock(gateway->connectionLock);
                    url = gateway->connectionUrl;
                }
                gateway->diagnostics.writeDiagnostic(
                    base::levelWarning, "error sending gateway identify packet, {}, {}", url,
                    error.text);
            };
            if (opening) {
                auto sent = sendIdentify(*gateway, *connection, handling.generation);
                if (!sent && sent.error().text != cancelledText) reportFailure(sent.error(), true);
                if (!sent) return fail(std::move(sent).error());
                return message;
            }
            // The reader goes on reading (heartbeat ACKs, pings) while the Identify waits for its
            // slot on a thread of its own, which the connection's close ends. One is enough: a
            // further Invalid Session meanwhile is answered by the Identify already waiting.
            if (gateway->identifyWaiting.exchange(true)) return message;
            const Clock::time_point slot = takeIdentifySlot(*gateway);
            if (slot <= Clock::now()) {
                gateway->identifyWaiting.store(false);
                auto sent = writeIdentify(*gateway, *connection);
                if (!sent) {
                    reportFailure(sent.error(), false);
                    return fail(std::move(sent).error());
                }
                return message;
            }
            const bool started = startThread(
                gateway, [gateway, connection, stop = handling.stop, slot, reportFailure] {
                    const bool stopped = stop->waitUntil(slot);
                    gateway->identifyWaiting.store(false);
                    if (stopped) return;
                    if (auto sent = writeIdentify(*gateway, *connection); !sent)
                        reportFailure(sent.error(), false);
                });
            if (!started) gateway->identifyWaiting.store(false);
            return message;
        }
        case opHello:
            return message;
        case opHeartbeatAck:
            if (opening) {
                gateway->lastHeartbeatAck = Clock::now();  // the connection lock is ours already
            } else {
                std::unique_lock lock(gateway->connectionLock);
                gateway->lastHeartbeatAck = Clock::now();
            }
            gateway->shard->heartbeatAcknowledged(Clock::now());
            if (gateway->sessionStarted.load()) markHealthy(*gateway);
            gateway->diagnostics.writeDiagnostic(base::levelDebug, "got heartbeat ACK");
            return message;
        default:
            gateway->diagnostics.writeDiagnostic(
                base::levelWarning, "unknown Op: {}, Seq: {}, Type: {}, Data: {}, message: {}",
                message.op, message.s, message.t, message.d(), message.raw);
            return message;
    }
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
bool startThread(const std::shared_ptr<State>& gateway, std::function<void()> body) {
    {
        std::lock_guard guard(gateway->threads.lock);
        ++gateway->threads.live;
    }
    try {
        std::thread([gateway, body = std::move(body)] {
            try {
                body();  // the connection threads handle their own failures; this is the last stop
            } catch (...) {
                gateway->diagnostics.writeDiagnostic(
                    base::levelError, "a gateway thread failed, {}", exceptionText());
            }
            std::lock_guard guard(gateway->threads.lock);
            --gateway->threads.live;
            gateway->threads.changed.notify_all();
        }).detach();
        return true;
    } catch (const std::system_error& error) {
        std::lock_guard guard(gateway->threads.lock);
        --gateway->threads.live;
        gateway->diagnostics.writeDiagnostic(base::levelError, "cannot start a gateway thread, {}",
                                             error.what());
        return false;
    }
}

// Runs the body of a connection thread. An exception (out of memory, say) must not end the
// process or leave the bot deaf: it is reported, and the connection is replaced.
template <class Body>
void runConnectionThread(const std::shared_ptr<State>& gateway, const Connection& connection,
                         std::string_view name, Body&& body) {
    try {
        body();
        return;
    } catch (...) {
        gateway->diagnostics.writeDiagnostic(base::levelError,
                                             "the gateway {} thread failed, {}; reconnecting", name,
                                             exceptionText());
    }
    try {
        if (closeConnection(*gateway, reconnectCloseCode, connection.get()))
            reconnectGateway(gateway);
    } catch (...) {
        gateway->diagnostics.writeDiagnostic(
            base::levelError, "the gateway {} thread cannot reconnect, {}", name, exceptionText());
    }
}

void gatewayReader(const std::shared_ptr<State>& gateway, const Connection& connection,
                   const std::shared_ptr<StopSignal>& stop) {
    gateway->diagnostics.writeDiagnostic(base::levelInfo, "called");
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
        auto handled = handleGatewayMessage(gateway, connection, std::move(*received), handling);
        if (!handled && std::any_cast<MessageTooBig>(&handled.error().detail) != nullptr) {
            failure = std::move(handled).error();
            closeCode = tooBigCloseCode;
            break;
        }
    }
    std::string url;
    {
        std::shared_lock lock(gateway->connectionLock);
        if (gateway->connection != connection) return;  // closed or replaced meanwhile
        url = gateway->connectionUrl;
    }
    gateway->diagnostics.writeDiagnostic(
        base::levelWarning, "error reading from gateway {} websocket, {}", url, failure.text);
    if (auto refusal = refusalLineOf(failure)) {
        if (!closeConnection(*gateway, finalCloseCode, connection.get())) return;
        if (enterRefused(*gateway, *refusal) && gateway->onRefused) gateway->onRefused(failure);
        return;
    }
    if (auto code = websocket::receivedCloseCode(failure); code && closeEndsSession(*code))
        forgetSession(*gateway);
    // A peer that breaks the WebSocket rules, or sends more than the bot will hold, is worth an
    // error line: the connection it ends is closed on our side.
    if (failure.kind == ErrorKind::protocol && closeCode != tooBigCloseCode) {
        gateway->diagnostics.writeDiagnostic(base::levelError, "closed the gateway connection, {}",
                                             failure.text);
    }
    const int endedWith = websocket::receivedCloseCode(failure).value_or(
        closeCode == tooBigCloseCode ? 0 : abnormalCloseCode);
    if (!closeConnection(*gateway, closeCode, connection.get(), std::nullopt, endedWith)) return;
    gateway->diagnostics.writeDiagnostic(base::levelInfo, "calling reconnect() now");
    reconnectGateway(gateway);
}

void gatewayHeartbeat(const std::shared_ptr<State>& gateway, const Connection& connection,
                      const std::shared_ptr<StopSignal>& stop, std::chrono::milliseconds interval) {
    gateway->diagnostics.writeDiagnostic(base::levelInfo, "called");
    Clock::time_point nextTick = Clock::now();
    for (;;) {
        Clock::time_point lastAck;
        std::string url;
        {
            std::shared_lock lock(gateway->connectionLock);
            if (stop->raised()) return;  // closed while this thread waited for the lock
            lastAck = gateway->lastHeartbeatAck;
            url = gateway->connectionUrl;
        }
        int64_t sequence = gateway->lastSequence.load();
        gateway->diagnostics.writeDiagnostic(
            base::levelDebug, "sending gateway websocket heartbeat seq {}", sequence);
        // Told before the write, so that an ACK read at once never comes before it.
        gateway->shard->heartbeatSent(Clock::now());
        auto written = writePayload(*gateway, *connection, heartbeatPayload(sequence));
        auto sinceAck = Clock::now() - lastAck;
        // The service's close frame fails the write too; the reader meets the same close and
        // acts on it (a reconnection, or the end for a refusing code), so this thread leaves it.
        if (!written && websocket::receivedCloseCode(written.error())) return;
        if (!written || sinceAck > missedAcknowledgementLimit * interval) {
            if (stop->raised()) return;  // closeGateway is at work on this connection
            if (!written) {
                gateway->diagnostics.writeDiagnostic(base::levelError,
                                                     "error sending heartbeat to gateway {}, {}",
                                                     url, written.error().text);
            } else {
                gateway->diagnostics.writeDiagnostic(
                    base::levelError,
                    "haven't gotten a heartbeat ACK in {}, triggering a reconnection",
                    base::formatDuration(sinceAck));
            }
            if (closeConnection(*gateway, reconnectCloseCode, connection.get()))
                reconnectGateway(gateway);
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

Result<> openGateway(const std::shared_ptr<State>& gateway, uint64_t generation);

// An exception during an open fails that attempt; a connection it left half-opened (no threads
// yet) is closed.
Result<> openGatewaySafely(const std::shared_ptr<State>& gateway, uint64_t generation) {
    try {
        return openGateway(gateway, generation);
    } catch (...) {
        Error error{ErrorKind::plain, "error opening the gateway connection, " + exceptionText()};
        try {
            std::unique_lock lock(gateway->connectionLock);
            if (gateway->connection && !gateway->stop) {
                (void)gateway->connection->close();
                gateway->connection.reset();
            }
            enterPhase(*gateway, GatewayPhase::closed);
        } catch (...) {
        }
        return fail(std::move(error));
    }
}

// What one open works with, step by step, under the connection lock.
struct OpenAttempt {
    SessionStart session;  // the session to resume; empty to identify
    int64_t sequence = 0;  // the last sequence number of that session
    bool resuming = false;
    std::string resumeUrl;  // READY's address, when resuming there
    std::string url;        // the address dialled
    Connection connection;
};

// A session resumes where READY said to; a new one identifies at the looked-up address, which is
// looked up when there is none.
Result<OpenAttempt> planAttempt(State& state) {
    OpenAttempt attempt;
    attempt.session = currentSession(state);
    attempt.sequence = state.lastSequence.load();
    attempt.resuming = !attempt.session.sessionId.empty() ||
                       (attempt.sequence != 0 && attempt.sequence != noSequence);
    if (attempt.resuming) attempt.resumeUrl = attempt.session.resumeGatewayUrl;
    if (!attempt.resumeUrl.empty()) {
        attempt.url = gatewayAddress(attempt.resumeUrl);
        return attempt;
    }
    if (state.gatewayUrl.empty()) {
        auto looked = state.hooks.lookupGatewayUrl();
        if (!looked) return fail(std::move(looked).error());
        state.gatewayUrl = gatewayAddress(std::move(*looked));
    }
    attempt.url = state.gatewayUrl;
    return attempt;
}

Result<Connection> dialGateway(State& state, const std::string& url) {
    websocket::DialOptions dialOptions;
    dialOptions.headers.emplace_back("Accept-Encoding", "zlib");
    dialOptions.handshakeTimeout = state.settings.timings.handshakeTimeout;
    dialOptions.writeTimeout = state.settings.timings.gatewayWriteTimeout;
    dialOptions.caBundlePath = state.settings.caBundlePath;
    auto dialed = state.settings.dialer ? state.settings.dialer(url, dialOptions)
                                        : websocket::dialWebSocket(url, dialOptions);
    if (!dialed) return fail(std::move(dialed).error());
    return Connection(std::move(*dialed));
}

// The address that could not be dialled is not tried again: the next attempt looks the gateway
// up anew, or resumes at the looked-up address.
void forgetFailedAddress(State& state, const OpenAttempt& attempt) {
    if (attempt.resumeUrl.empty()) {
        state.gatewayUrl.clear();
    } else {
        std::lock_guard guard(state.kept.lock);
        state.kept.resumeUrl.clear();
    }
}

// Identify, or Resume of the attempt's session. Errors name the address.
Result<> introduce(State& state, const OpenAttempt& attempt, uint64_t generation) {
    if (attempt.resuming) {
        enterPhase(state, GatewayPhase::resuming);
        state.diagnostics.writeDiagnostic(base::levelInfo, "sending resume packet to gateway");
        auto sent = writePayload(state, *attempt.connection,
                                 resumePayload(state.settings.authorization,
                                               attempt.session.sessionId, attempt.sequence));
        if (!sent) {
            return fail(
                Error{sent.error().kind, fmt::format("error sending gateway resume packet, {}, {}",
                                                     attempt.url, sent.error().text)});
        }
        state.shard->resumeSent();
        return {};
    }
    enterPhase(state, GatewayPhase::identifying);
    if (auto sent = sendIdentify(state, *attempt.connection, generation); !sent) {
        return fail(
            Error{sent.error().kind, fmt::format("error sending identify packet to gateway, {}, {}",
                                                 attempt.url, sent.error().text)});
    }
    return {};
}

// One message of an open, with the time limit such reads have.
Result<model::GatewayMessage> readDuringOpen(const std::shared_ptr<State>& gateway,
                                             const Connection& connection, uint64_t generation) {
    auto received = connection->read(Clock::now() + gateway->settings.timings.firstMessageTimeout);
    if (!received) return fail(std::move(received).error());
    return handleGatewayMessage(gateway, connection, std::move(*received),
                                Handling{Handling::opening, nullptr, generation});
}

// The first message must be Hello; its interval paces the heartbeats.
Result<std::chrono::milliseconds> readHello(const std::shared_ptr<State>& gateway,
                                            const Connection& connection, uint64_t generation) {
    auto hello = readDuringOpen(gateway, connection, generation);
    if (!hello) return fail(std::move(hello).error());
    if (hello->op != opHello) {
        return fail(Error{ErrorKind::protocol,
                          fmt::format("expecting Op 10, got Op {} instead", hello->op)});
    }
    gateway->diagnostics.writeDiagnostic(base::levelInfo,
                                         "Op 10 Hello Packet received from Discord");
    gateway->lastHeartbeatAck = Clock::now();
    return decodeHelloInterval(hello->d());
}

// The first event after Identify or Resume, handled in full (a READY reaches event delivery and
// gives the session), whatever it is; then the connect notification.
Result<> readFirstEvent(const std::shared_ptr<State>& gateway, const Connection& connection,
                        uint64_t generation) {
    auto first = readDuringOpen(gateway, connection, generation);
    if (!first) return fail(std::move(first).error());
    const std::string dump = describeGatewayMessage(*first);
    if (first->t != "READY" && first->t != "RESUMED") {
        gateway->diagnostics.writeDiagnostic(base::levelWarning,
                                             "Expected READY/RESUMED, instead got:\n{}\n", dump);
    }
    gateway->diagnostics.writeDiagnostic(base::levelInfo, "First Packet:\n{}\n", dump);
    gateway->diagnostics.writeDiagnostic(base::levelInfo,
                                         "We are now connected to Discord, emitting connect event");
    if (gateway->hooks.connected) gateway->hooks.connected();
    return {};
}

// The heartbeat thread first, then the reader.
bool startConnectionThreads(const std::shared_ptr<State>& gateway, const Connection& connection,
                            const std::shared_ptr<StopSignal>& stop,
                            std::chrono::milliseconds period) {
    return startThread(gateway,
                       [gateway, connection, stop, period] {
                           runConnectionThread(gateway, connection, "heartbeat", [&] {
                               gatewayHeartbeat(gateway, connection, stop, period);
                           });
                       }) &&
           startThread(gateway, [gateway, connection, stop] {
               runConnectionThread(gateway, connection, "reader",
                                   [&] { gatewayReader(gateway, connection, stop); });
           });
}

// Looks up, dials, reads Hello, identifies or resumes, handles the first event and starts the
// connection's threads, all under the connection lock.
Result<> openGateway(const std::shared_ptr<State>& gateway, uint64_t generation) {
    State& state = *gateway;
    state.diagnostics.writeDiagnostic(base::levelInfo, "called");
    std::unique_lock lock(state.connectionLock);
    if (state.connection) return fail(ErrorKind::alreadyOpen, "web socket already opened");
    if (state.phase.load() == GatewayPhase::fatallyClosed) {
        return fail(ErrorKind::refused,
                    "the gateway has refused this bot; fix its configuration and start it again");
    }
    enterPhase(state, GatewayPhase::connecting);
    const auto& timings = state.settings.timings;
    state.shard->attemptStarted(Clock::now(), timings.handshakeTimeout +
                                                  2 * timings.firstMessageTimeout +
                                                  timings.identifyInterval + openSlack);

    // A refusal ends every attempt from here on; any other failure leaves the phase closed.
    auto failed = [&](Error error) -> Result<> {
        if (auto refusal = refusalLineOf(error)) {
            enterRefused(state, *refusal);
            error.kind = ErrorKind::refused;
        } else {
            if (auto code = websocket::receivedCloseCode(error); code && closeEndsSession(*code))
                forgetSession(state);
            enterPhase(state, GatewayPhase::closed);
        }
        return fail(std::move(error));
    };

    auto planned = planAttempt(state);
    if (!planned) {
        state.shard->dialFailed();
        return failed(std::move(planned).error());
    }
    OpenAttempt& attempt = *planned;
    state.diagnostics.writeDiagnostic(base::levelInfo, "connecting to gateway {}", attempt.url);
    auto dialed = dialGateway(state, attempt.url);
    if (!dialed) {
        state.diagnostics.writeDiagnostic(base::levelError, "error connecting to gateway {}, {}",
                                          attempt.url, dialed.error().text);
        forgetFailedAddress(state, attempt);
        state.shard->dialFailed();
        return failed(std::move(dialed).error());
    }
    state.shard->connectionOpened();
    attempt.connection = std::move(*dialed);
    const Connection& connection = attempt.connection;
    state.connection = connection;
    state.connectionUrl = attempt.url;
    state.atResumeAddress = !attempt.resumeUrl.empty();
    state.sessionStarted.store(false);
    {
        std::lock_guard guard(state.openingLock);
        state.opening = connection;
    }
    struct ForgetOpening {
        State& state;
        ~ForgetOpening() {
            std::lock_guard guard(state.openingLock);
            state.opening.reset();
        }
    } forgetOpening{state};
    // A closeGateway that came first closes nothing of ours: give up now.
    if (closeGeneration(state) != generation) (void)connection->close();

    // From here on every failure closes the new socket and leaves no connection behind. The
    // service's close frame is not answered during an open.
    auto abandon = [&](Error error) -> Result<> {
        (void)connection->close();
        state.connection.reset();
        state.shard->connectionEnded(
            websocket::receivedCloseCode(error).value_or(abnormalCloseCode));
        return failed(std::move(error));
    };
    auto interval = readHello(gateway, connection, generation);
    if (!interval) return abandon(std::move(interval).error());
    state.shard->helloRead(*interval);
    if (auto introduced = introduce(state, attempt, generation); !introduced)
        return abandon(std::move(introduced).error());
    if (auto first = readFirstEvent(gateway, connection, generation); !first)
        return abandon(std::move(first).error());

    // closeGateway has been called meanwhile: what was opened for it must not outlive it.
    if (closeGeneration(state) != generation)
        return abandon(Error{ErrorKind::closed, std::string(cancelledText)});

    // The acknowledgements are counted from here: an Identify may have waited for its slot
    // since Hello, and that wait is no missed heartbeat.
    state.lastHeartbeatAck = Clock::now();
    auto stop = std::make_shared<StopSignal>();
    state.stop = stop;
    if (!startConnectionThreads(gateway, connection, stop, *interval)) {
        stop->raise();
        state.stop.reset();
        return abandon(Error{ErrorKind::plain, "cannot start the gateway connection's threads"});
    }
    enterPhase(state, GatewayPhase::connected);
    state.diagnostics.writeDiagnostic(base::levelInfo, "exiting");
    return {};
}

// Takes the lock within `limit`, trying every few milliseconds: a reader-writer lock's timed
// wait is no option here, since the thread checkers do not follow it.
bool tryLockFor(std::unique_lock<std::shared_mutex>& lock, std::chrono::milliseconds limit) {
    const Clock::time_point deadline = Clock::now() + limit;
    while (!lock.try_lock()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Closes the current connection, or with `onlyThis` only when that is still the current one
// (a reader and a heartbeat thread that both meet a failure must not close the connection the
// other one has opened since). Returns whether this call did the close.
bool closeConnection(State& gateway, int code, const websocket::WebSocketConnection* onlyThis,
                     std::optional<std::chrono::milliseconds> lockWait, int endedWith) {
    gateway.diagnostics.writeDiagnostic(base::levelInfo, "called");
    {
        std::unique_lock lock(gateway.connectionLock, std::defer_lock);
        if (!lockWait) {
            lock.lock();
        } else if (!tryLockFor(lock, *lockWait)) {
            // An open is stalled (a lookup or dial that has not timed out yet); it has been told
            // to give up, and nothing it opens from now on survives.
            gateway.diagnostics.writeDiagnostic(base::levelInfo,
                                                "an open is still under way, not waiting for it");
            return false;
        }
        if (onlyThis != nullptr && gateway.connection.get() != onlyThis) return false;
        if (gateway.stop) {
            gateway.diagnostics.writeDiagnostic(base::levelInfo, "closing listening channel");
            gateway.stop->raise();
            gateway.stop.reset();
        }
        if (gateway.connection) {
            gateway.shard->connectionEnded(endedWith != 0 ? endedWith : code);
            enterPhase(gateway, GatewayPhase::closing);
            gateway.diagnostics.writeDiagnostic(base::levelInfo, "sending close frame");
            {
                std::lock_guard guard(gateway.writeLock);
                if (auto written = gateway.connection->writeClose(code); !written) {
                    gateway.diagnostics.writeDiagnostic(
                        base::levelInfo, "error closing websocket, {}", written.error().text);
                }
            }
            std::this_thread::sleep_for(gateway.settings.timings.closePause);
            gateway.diagnostics.writeDiagnostic(base::levelInfo, "closing gateway websocket");
            if (auto closed = gateway.connection->close(); !closed) {
                gateway.diagnostics.writeDiagnostic(base::levelInfo, "error closing websocket, {}",
                                                    closed.error().text);
            }
            gateway.connection.reset();
            enterPhase(gateway, GatewayPhase::closed);
        }
    }
    gateway.diagnostics.writeDiagnostic(base::levelInfo, "emit disconnect event");
    if (gateway.hooks.disconnected) gateway.hooks.disconnected();
    return true;
}

void reconnectGateway(const std::shared_ptr<State>& gateway, bool atOnce) {
    gateway->diagnostics.writeDiagnostic(base::levelInfo, "called");
    if (atOnce) {
        std::lock_guard guard(gateway->threads.lock);
        gateway->threads.backoffFresh = true;
    }
    const uint64_t generation = closeGeneration(*gateway);
    gateway->shard->reconnectionStarted(Clock::now());
    const auto cap =
        std::chrono::duration_cast<Clock::duration>(gateway->settings.timings.reconnectMaxWait);
    for (;;) {
        if (!enterPhase(*gateway, GatewayPhase::reconnecting)) return;
        // A connection that never proved healthy (it closed right after READY, say) counts as
        // a failed attempt: the wait goes on growing instead of starting over.
        Clock::duration wait{};
        {
            std::unique_lock guard(gateway->threads.lock);
            if (!gateway->threads.backoffFresh) {
                wait = gateway->threads.backoff;
                gateway->threads.backoff = std::min(gateway->threads.backoff * 2, cap);
            }
            gateway->threads.backoffFresh = false;
        }
        gateway->shard->waitingToReconnect(Clock::now(), wait);
        // Cut short by closeGateway, which names the phase itself.
        if (wait > Clock::duration::zero() &&
            !waitUnlessCancelled(*gateway, Clock::now() + wait, nullptr, generation))
            return;
        if (shuttingDown(*gateway) || closeGeneration(*gateway) != generation) return;
        gateway->diagnostics.writeDiagnostic(base::levelInfo, "trying to reconnect to gateway");
        auto opened = openGatewaySafely(gateway, generation);
        if (opened) break;
        if (opened.error().kind == ErrorKind::alreadyOpen) {
            gateway->diagnostics.writeDiagnostic(base::levelInfo,
                                                 "Websocket already exists, no need to reconnect");
            return;
        }
        if (std::any_cast<IdentifyAnew>(&opened.error().detail) != nullptr) {
            std::lock_guard guard(gateway->threads.lock);
            gateway->threads.backoffFresh =
                true;  // no failure: the next attempt identifies, at once
            continue;
        }
        if (opened.error().kind == ErrorKind::refused) {
            if (gateway->onRefused) gateway->onRefused(opened.error());
            return;
        }
        // An attempt that closeGateway cut short is no failure worth a line.
        if (opened.error().text == cancelledText || closeGeneration(*gateway) != generation) return;
        gateway->diagnostics.writeDiagnostic(base::levelError, "error reconnecting to gateway, {}",
                                             opened.error().text);
    }
    gateway->diagnostics.writeDiagnostic(base::levelInfo, "successfully reconnected to gateway");
}

}  // namespace

Gateway::Gateway(GatewaySettings settings, const IdentifySettings& identify,
                 const base::Diagnostics& diagnostics, GatewayHooks hooks)
    : state_(
          std::make_shared<State>(std::move(settings), identify, diagnostics, std::move(hooks))) {}

Gateway::~Gateway() {
    {
        std::lock_guard guard(state_->threads.lock);
        state_->threads.shuttingDown = true;
    }
    state_->threads.changed.notify_all();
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
    std::unique_lock guard(state_->threads.lock);
    while (state_->threads.live > 0) {
        state_->threads.changed.wait_for(guard, std::chrono::milliseconds(50));
        guard.unlock();
        endConnection();
        guard.lock();
    }
}

Result<> Gateway::openGateway() { return openGatewaySafely(state_, closeGeneration(*state_)); }

Result<> Gateway::closeGateway(int code) {
    {
        std::lock_guard guard(state_->threads.lock);
        ++state_->threads.closeGeneration;
    }
    state_->threads.changed.notify_all();  // ends the waits of a reconnection and of an Identify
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

void Gateway::setRefusedHandler(std::function<void(const Error&)> handler) {
    state_->onRefused = std::move(handler);
}

GatewayPhase Gateway::phase() const { return state_->phase.load(); }

int64_t Gateway::lastSequence() const { return state_->lastSequence.load(); }

std::string Gateway::sessionId() const { return currentSession(*state_).sessionId; }

std::string Gateway::gatewayUrl() const {
    std::shared_lock lock(state_->connectionLock);
    return state_->gatewayUrl;
}

}  // namespace pingbot::chat::gateway
