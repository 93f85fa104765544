/*
 * Keeps one websocket session with the gateway alive. An open attempt looks up the address, dials,
 * takes the Hello, sends a resume or an identify, reads one more message and then starts two
 * detached threads, a heartbeat sender and a reader. Both share State, and each holds the
 * connection and stop signal it was started with, so it can tell when it has been replaced. The
 * thread that meets a failure closes that connection and runs the reconnection loop itself, which
 * opens the next one and starts its threads. Where both locks are needed, the connection lock
 * comes before the write lock.
 */
#include "chat/gateway.hpp"

#include <simdjson.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>

#include "chat/duration_text.hpp"
#include "chat/events.hpp"
#include "chat/gateway_decode.hpp"
#include "chat/gateway_payloads.hpp"
#include "chat/rest.hpp"

namespace pingbot::chat {

namespace {

using Clock = std::chrono::steady_clock;

// Any other number lands in the default case of handleGatewayMessage, which logs a warning and
// returns the message as handled, so an unknown opcode does not end the connection.
enum Opcode : int64_t {
    opDispatch = 0,
    opHeartbeat = 1,
    opReconnect = 7,
    opInvalidSession = 9,
    opHello = 10,
    opHeartbeatAck = 11,
};

// Close code of the reconnection paths: Discord drops a session closed with 1000 or 1001, so
// closing with those before a Resume would lose the events of the gap.
constexpr int reconnectCloseCode = 1012;

// The one-shot stop signal of one connection, raised by closeGateway.
class StopSignal {
public:
    void raise() {
        {
            // Set under the lock, so a waiter that has just checked the flag and is about to sleep
            // cannot miss the change.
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
        // Gives the flag's value at the end of the wait: a signal raised before the call returns
        // true at once, a timeout returns false.
        return changed_.wait_until(guard, when, [&] { return raised_; });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool raised_ = false;
};

using Connection = std::shared_ptr<WebSocketConnection>;

}  // namespace

// Held by shared_ptr: each connection thread captures one, so the locks and counters outlast the
// Gateway object if need be.
struct Gateway::State {
    State(std::string authorizationText, const IdentifySettings& identifySettings, const SessionOptions& sessionOptions,
          const Diagnostics& diagnosticLines, EventHub& eventHub, RestClient& restClient)
        : authorization(std::move(authorizationText)),
          identify(identifySettings),
          options(sessionOptions),
          diagnostics(diagnosticLines),
          events(eventHub),
          rest(restClient) {}

    const std::string authorization;
    // The references below point to objects owned elsewhere, which must outlive the connection's
    // threads; ~Gateway waits for liveThreads to reach zero.
    const IdentifySettings& identify;
    const SessionOptions& options;
    const Diagnostics& diagnostics;
    EventHub& events;
    RestClient& rest;

    // Held exclusively for the whole of an open attempt, network reads included, and for the
    // closing of a socket. Shared holders only copy fields out.
    std::shared_mutex connectionLock;
    std::mutex writeLock;  // taken after the connection lock, never before it

    // Guarded by the connection lock.
    std::string gatewayUrl;
    Connection connection;
    // Null while no connection threads are meant to run, as during the handshake. The threads keep
    // their own pointer, so resetting this one does not take the signal from them.
    std::shared_ptr<StopSignal> stop;
    Clock::time_point lastHeartbeatAck{};

    // Atomic because the reader stores it while the heartbeat thread loads it. It survives a
    // reconnection, and openGateway resumes from it.
    std::atomic<int64_t> lastSequence{0};

    // The connection's threads are detached; the owner's destructor waits for them to end.
    std::mutex threadsLock;
    std::condition_variable threadsChanged;
    // Guarded by threadsLock. A thread that is reconnecting still counts, so the number can exceed
    // two for a while.
    int liveThreads = 0;
    bool shuttingDown = false;  // guarded by threadsLock; ends a waiting reconnection loop
};

namespace {

using State = Gateway::State;

// Heartbeats, the reader's replies and the close frame come from different threads; the write lock
// lets one of them write at a time.
Result<> writePayload(State& g, WebSocketConnection& connection, std::string_view payload) {
    std::lock_guard guard(g.writeLock);
    return connection.writeText(payload);
}

Result<> sendIdentify(State& g, WebSocketConnection& connection) {
    g.diagnostics.writeDiagnostic(levelDebug, "called");
    g.diagnostics.writeDiagnostic(levelDebug, "Identify Packet: \n{}", describeIdentify(g.identify));
    return writePayload(g, connection, identifyPayload(g.identify));
}

bool shuttingDown(State& g) {
    std::lock_guard guard(g.threadsLock);
    return g.shuttingDown;
}

// Sleeps for `wait` unless the owner is being destroyed; false when it is.
bool sleepUnlessShuttingDown(State& g, Clock::duration wait) {
    std::unique_lock guard(g.threadsLock);
    // The same condition variable also announces ended threads; the predicate sends the sleeper
    // back to sleep for those.
    return !g.threadsChanged.wait_for(guard, wait, [&] { return g.shuttingDown; });
}

// Declared ahead because the calls form a circle: handling an Op 7 closes and reconnects,
// reconnecting opens, and opening handles messages.
Result<> openGateway(const std::shared_ptr<State>& g);
bool closeConnection(State& g, int code, const WebSocketConnection* onlyThis);
void reconnectGateway(const std::shared_ptr<State>& g);

// Where a message is handled: inside openGateway (which holds the connection lock) or on the
// connection's reader thread.
enum class HandledBy { opening, reader };

// Decodes one received message and acts on its opcode.
Result<GatewayMessage> handleGatewayMessage(const std::shared_ptr<State>& g, const Connection& connection,
                                            const WebSocketMessage& received, HandledBy where) {
    auto decoded = decodeGatewayMessage(received);
    if (!decoded) {
        const auto& failure = decoded.error();
        if (failure.stage == GatewayDecodeStage::header) {
            g->diagnostics.writeDiagnostic(levelError, "error uncompressing websocket message, {}", failure.error.text);
        } else {
            g->diagnostics.writeDiagnostic(levelError, "error decoding websocket message, {}", failure.error.text);
        }
        // The reader ignores this result and reads on, while openGateway gives up its attempt.
        return fail(failure.error);
    }
    GatewayMessage& message = *decoded;
    g->diagnostics.writeDiagnostic(levelDebug, "Op: {}, Seq: {}, Type: {}, Data: {}\n\n", message.op, message.s,
                                   message.t, message.d);

    switch (message.op) {
        case opDispatch:
            // Stored before the hand-over, so a heartbeat sent while handleDispatch runs already
            // reports this message.
            g->lastSequence.store(message.s);
            g->events.handleDispatch(message);
            return message;
        // This answer is extra to the heartbeats of gatewayHeartbeat and does not move their
        // timer.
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
            if (where == HandledBy::opening) {
                // openGateway holds the connection lock that closing needs: fail this attempt
                // instead, and the reconnection loop tries again.
                return fail(ErrorKind::closed, "gateway asked for a reconnection while connecting");
            }
            g->diagnostics.writeDiagnostic(levelInfo, "Closing and reconnecting in response to Op7");
            // This runs on the reader thread, which stays here until the loop ends. Afterwards its
            // own stop signal is raised and its connection is no longer the current one, so
            // gatewayReader ends at the next message or read failure.
            if (closeConnection(*g, reconnectCloseCode, connection.get())) reconnectGateway(g);
            return message;
        case opInvalidSession: {
            g->diagnostics.writeDiagnostic(levelInfo, "sending identify packet to gateway in response to Op9");
            auto sent = sendIdentify(*g, *connection);
            if (!sent) {
                std::string url;
                // The address is only for the log line. During opening this very thread holds the
                // lock exclusively, so asking for it again would deadlock.
                if (where == HandledBy::opening) {
                    url = g->gatewayUrl;  // the connection lock is ours already
                } else {
                    std::shared_lock lock(g->connectionLock);
                    url = g->gatewayUrl;
                }
                g->diagnostics.writeDiagnostic(levelWarning, "error sending gateway identify packet, {}, {}", url,
                                               sent.error().text);
                return fail(std::move(sent).error());
            }
            return message;
        }
        // Nothing to do here: openGateway checks for this opcode and reads the interval from the
        // returned message.
        case opHello:
            return message;
        case opHeartbeatAck:
            if (where == HandledBy::opening) {
                g->lastHeartbeatAck = Clock::now();  // the connection lock is ours already
            } else {
                // Exclusive, because the heartbeat thread reads this time under the shared lock.
                std::unique_lock lock(g->connectionLock);
                g->lastHeartbeatAck = Clock::now();
            }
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
    // simdjson needs spare bytes after the text, hence the padded copy. On-demand values are read
    // from that buffer as they are asked for, so it and the parser must live until the loop is
    // done.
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
    // The loop runs through the whole object, so of repeated keys the last number wins. A null is
    // skipped like an absent key: {"heartbeat_interval":null} leaves found false and fails below
    // with "(0ms)", while 41250 gives 41250 ms.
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
    if (!found || interval <= 0) {
        return fail(ErrorKind::protocol, fmt::format("Hello carried no usable heartbeat_interval ({}ms)", interval));
    }
    return std::chrono::milliseconds(interval);
}

// Registers a detached thread of the connection so the owner can wait for it.
bool startThread(const std::shared_ptr<State>& g, std::function<void()> body) {
    {
        // Counted before the thread exists. If the thread counted itself, the destructor could see
        // zero and return just before it began.
        std::lock_guard guard(g->threadsLock);
        ++g->liveThreads;
    }
    try {
        std::thread([g, body = std::move(body)] {
            body();
            // The captured g keeps this mutex alive until the guard has let go, even if the owner
            // is destroyed at that moment.
            std::lock_guard guard(g->threadsLock);
            --g->liveThreads;
            g->threadsChanged.notify_all();
        }).detach();
        return true;
    } catch (const std::system_error& error) {
        // Takes the count back; otherwise the destructor would wait for ever for a thread that
        // never ran.
        std::lock_guard guard(g->threadsLock);
        --g->liveThreads;
        g->diagnostics.writeDiagnostic(levelError, "cannot start a gateway thread, {}", error.what());
        return false;
    }
}

// Reads until a read fails, then decides whether the failure is a real loss of the connection or
// just the result of a close made elsewhere.
void gatewayReader(const std::shared_ptr<State>& g, const Connection& connection,
                   const std::shared_ptr<StopSignal>& stop) {
    g->diagnostics.writeDiagnostic(levelInfo, "called");
    Error failure;
    for (;;) {
        auto received = connection->read();
        if (!received) {
            failure = std::move(received).error();
            break;
        }
        // A message that arrives during a close is dropped before it can advance lastSequence, so
        // a later resume still starts from the last message handled.
        if (stop->raised()) return;
        (void)handleGatewayMessage(g, connection, *received, HandledBy::reader);
    }
    std::string url;
    {
        std::shared_lock lock(g->connectionLock);
        if (g->connection != connection) return;  // closed or replaced meanwhile
        url = g->gatewayUrl;
    }
    g->diagnostics.writeDiagnostic(levelWarning, "error reading from gateway {} websocket, {}", url, failure.text);
    // The lock was released after the check above, so the heartbeat thread may have closed the
    // connection since; closeConnection checks again under its own lock and only one of the two
    // reconnects.
    if (!closeConnection(*g, reconnectCloseCode, connection.get())) return;
    g->diagnostics.writeDiagnostic(levelInfo, "calling reconnect() now");
    reconnectGateway(g);
}

void gatewayHeartbeat(const std::shared_ptr<State>& g, const Connection& connection,
                      const std::shared_ptr<StopSignal>& stop, std::chrono::milliseconds interval) {
    g->diagnostics.writeDiagnostic(levelInfo, "called");
    // The first heartbeat goes out at once, the later ones at whole intervals from this moment.
    Clock::time_point nextTick = Clock::now();
    for (;;) {
        Clock::time_point lastAck;
        std::string url;
        {
            std::shared_lock lock(g->connectionLock);
            if (stop->raised()) return;  // closed while this thread waited for the lock
            // Copied out so that the write below runs without the connection lock.
            lastAck = g->lastHeartbeatAck;
            url = g->gatewayUrl;
        }
        int64_t sequence = g->lastSequence.load();
        g->diagnostics.writeDiagnostic(levelDebug, "sending gateway websocket heartbeat seq {}", sequence);
        auto written = writePayload(*g, *connection, heartbeatPayload(sequence));
        auto sinceAck = Clock::now() - lastAck;
        // openGateway sets the ack time at the Hello, before this thread starts. With an interval
        // of 10 s and no ack at all, the beats at 0 to 40 s pass, and the one at 50 s finds
        // slightly more than 50 s gone and reconnects.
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
            // The loop runs on this thread. When it succeeds, a new heartbeat thread serves the
            // new connection and this one ends.
            if (closeConnection(*g, reconnectCloseCode, connection.get())) reconnectGateway(g);
            return;
        }
        // A periodic timer: ticks missed while busy are dropped, not bunched up.
        Clock::time_point now = Clock::now();
        // With an interval of 10 s and a write that stalls from 0 until 34 s, nextTick steps
        // through 10, 20 and 30 to 40 s, so the rhythm is kept.
        do {
            nextTick += interval;
        } while (nextTick <= now);
        // Waiting on the signal rather than sleeping ends the thread promptly on a close instead
        // of an interval later.
        if (stop->waitUntil(nextTick)) return;
    }
}

// Makes one attempt, holding the connection lock throughout. A second caller waits, then gets
// alreadyOpen if this attempt succeeded; a close waits likewise.
Result<> openGateway(const std::shared_ptr<State>& g) {
    State& s = *g;
    s.diagnostics.writeDiagnostic(levelInfo, "called");
    std::unique_lock lock(s.connectionLock);
    if (s.connection) return fail(ErrorKind::alreadyOpen, "web socket already opened");

    // The address is kept across reconnections, so the lookup is repeated only after a failed dial
    // has cleared it.
    if (s.gatewayUrl.empty()) {
        const std::string lookupUrl = s.rest.restApiBase() + "gateway";
        TRY_ASSIGN(body, s.rest.restRequest("GET", lookupUrl, std::nullopt, lookupUrl));
        TRY_ASSIGN(url, decodeGatewayUrl(body));
        // The empty test must come first, as back() on an empty string is undefined. An address
        // ending in "host" and one ending in "host/" both become "host/?v=9&encoding=json".
        if (url.empty() || url.back() != '/') url += '/';
        s.gatewayUrl = url + "?v=9&encoding=json";
    }

    s.diagnostics.writeDiagnostic(levelInfo, "connecting to gateway {}", s.gatewayUrl);
    DialOptions dialOptions;
    dialOptions.headers.emplace_back("Accept-Encoding", "zlib");
    dialOptions.handshakeTimeout = s.options.timings.handshakeTimeout;
    dialOptions.caBundlePath = s.options.caBundlePath;
    // A dialer given in the options replaces the built-in one.
    auto dialed = s.options.dialer ? s.options.dialer(s.gatewayUrl, dialOptions)
                                   : dialWebSocket(s.gatewayUrl, dialOptions);
    if (!dialed) {
        s.diagnostics.writeDiagnostic(levelError, "error connecting to gateway {}, {}", s.gatewayUrl, dialed.error().text);
        // The next attempt then asks for a new address. Cleared only after the log line above has
        // used it.
        s.gatewayUrl.clear();
        return fail(std::move(dialed).error());
    }
    Connection connection = std::move(*dialed);
    // Other threads cannot see the half-open connection: the lock is held until the handshake is
    // done or abandon has removed it.
    s.connection = connection;

    // From here on every failure closes the new socket and leaves no connection behind.
    auto abandon = [&](Error error) -> Result<> {
        (void)connection->close();
        s.connection.reset();
        return fail(std::move(error));
    };
    // The deadline is computed at each call, so the Hello and the first message each get the full
    // timeout.
    auto readBounded = [&] { return connection->read(Clock::now() + s.options.timings.firstMessageTimeout); };

    auto hello = readBounded();
    if (!hello) return abandon(std::move(hello).error());
    auto helloMessage = handleGatewayMessage(g, connection, *hello, HandledBy::opening);
    if (!helloMessage) return abandon(std::move(helloMessage).error());
    if (helloMessage->op != opHello) {
        return abandon(Error{ErrorKind::protocol, fmt::format("expecting Op 10, got Op {} instead", helloMessage->op)});
    }
    s.diagnostics.writeDiagnostic(levelInfo, "Op 10 Hello Packet received from Discord");
    // The ack clock starts here. A time left from an earlier connection could make the first
    // heartbeat see too long a gap and reconnect at once.
    s.lastHeartbeatAck = Clock::now();
    auto interval = decodeHelloInterval(helloMessage->d);
    if (!interval) return abandon(std::move(interval).error());

    const std::string sessionId = s.events.sessionId();
    const int64_t sequence = s.lastSequence.load();
    // Either value is enough for a resume. An identify is sent only with an empty session id and
    // sequence 0; after a drop at sequence 42 the resume carries 42.
    if (!sessionId.empty() || sequence != 0) {
        s.diagnostics.writeDiagnostic(levelInfo, "sending resume packet to gateway");
        auto sent = writePayload(s, *connection, resumePayload(s.authorization, sessionId, sequence));
        if (!sent) {
            return abandon(Error{sent.error().kind, fmt::format("error sending gateway resume packet, {}, {}",
                                                                s.gatewayUrl, sent.error().text)});
        }
    } else if (auto sent = sendIdentify(s, *connection); !sent) {
        return abandon(Error{sent.error().kind, fmt::format("error sending identify packet to gateway, {}, {}",
                                                            s.gatewayUrl, sent.error().text)});
    }

    // Read here, before the reader thread exists, so a connection that fails at this point fails
    // the attempt itself.
    auto first = readBounded();
    if (!first) return abandon(std::move(first).error());
    auto firstMessage = handleGatewayMessage(g, connection, *first, HandledBy::opening);
    if (!firstMessage) return abandon(std::move(firstMessage).error());
    const std::string dump = describeGatewayMessage(*firstMessage);
    // Another message only earns a warning. After an Op 9, for example, handleGatewayMessage has
    // already sent an identify, and the connection goes on.
    if (firstMessage->t != "READY" && firstMessage->t != "RESUMED") {
        s.diagnostics.writeDiagnostic(levelWarning, "Expected READY/RESUMED, instead got:\n{}\n", dump);
    }
    s.diagnostics.writeDiagnostic(levelInfo, "First Packet:\n{}\n", dump);
    s.diagnostics.writeDiagnostic(levelInfo, "We are now connected to Discord, emitting connect event");
    // Comes before the reader thread starts, so the connect event precedes what that thread hands
    // on. The connection lock is still held: nothing this call waits for may need it.
    s.events.deliverConnect();

    auto stop = std::make_shared<StopSignal>();
    s.stop = stop;
    const auto period = *interval;
    // If the heartbeat thread cannot start, the reader is not tried.
    bool started = startThread(g, [g, connection, stop, period] { gatewayHeartbeat(g, connection, stop, period); }) &&
                   startThread(g, [g, connection, stop] { gatewayReader(g, connection, stop); });
    if (!started) {
        // A heartbeat thread already started is held up at the connection lock; once it gets it,
        // it finds the signal raised and ends without sending.
        stop->raise();
        s.stop.reset();
        return abandon(Error{ErrorKind::plain, "cannot start the gateway connection's threads"});
    }
    s.diagnostics.writeDiagnostic(levelInfo, "exiting");
    return {};
}

// Closes the current connection, or with `onlyThis` only when that is still the current one
// (a reader and a heartbeat thread that both meet a failure must not close the connection the
// other one has opened since). Returns whether this call did the close.
bool closeConnection(State& g, int code, const WebSocketConnection* onlyThis) {
    g.diagnostics.writeDiagnostic(levelInfo, "called");
    {
        std::unique_lock lock(g.connectionLock);
        // The threads pass a connection they still hold a shared_ptr to, so a newer one cannot
        // have the same address.
        if (onlyThis != nullptr && g.connection.get() != onlyThis) return false;
        if (g.stop) {
            g.diagnostics.writeDiagnostic(levelInfo, "closing listening channel");
            // Raised before the socket closes, so a thread whose read or write fails because of
            // the close can tell that it was deliberate.
            g.stop->raise();
            g.stop.reset();
        }
        if (g.connection) {
            g.diagnostics.writeDiagnostic(levelInfo, "sending close frame");
            {
                // Held for the close frame alone. A frame that cannot be written is only logged,
                // and the socket is closed all the same.
                std::lock_guard guard(g.writeLock);
                if (auto written = g.connection->writeClose(code); !written) {
                    g.diagnostics.writeDiagnostic(levelInfo, "error closing websocket, {}", written.error().text);
                }
            }
            // The connection lock stays held through the pause, so a new open attempt cannot begin
            // before the old socket is closed.
            std::this_thread::sleep_for(g.options.timings.closePause);
            g.diagnostics.writeDiagnostic(levelInfo, "closing gateway websocket");
            if (auto closed = g.connection->close(); !closed) {
                g.diagnostics.writeDiagnostic(levelInfo, "error closing websocket, {}", closed.error().text);
            }
            g.connection.reset();
        }
    }
    g.diagnostics.writeDiagnostic(levelInfo, "emit disconnect event");
    // Delivered after the lock is released, so code it runs may use the connection lock. With no
    // `onlyThis` it is delivered even if no connection was open.
    g.events.deliverDisconnect();
    return true;
}

// Tries at once, then after growing waits, until a connection is open or the owner is being
// destroyed.
void reconnectGateway(const std::shared_ptr<State>& g) {
    g->diagnostics.writeDiagnostic(levelInfo, "called");
    auto wait = std::chrono::duration_cast<Clock::duration>(g->options.timings.reconnectFirstWait);
    const auto cap = std::chrono::duration_cast<Clock::duration>(g->options.timings.reconnectMaxWait);
    for (;;) {
        if (shuttingDown(*g)) return;
        g->diagnostics.writeDiagnostic(levelInfo, "trying to reconnect to gateway");
        auto opened = openGateway(g);
        if (opened) break;
        // Someone else opened a connection in the meantime, which serves as well as one of our
        // own.
        if (opened.error().kind == ErrorKind::alreadyOpen) {
            g->diagnostics.writeDiagnostic(levelInfo, "Websocket already exists, no need to reconnect");
            return;
        }
        g->diagnostics.writeDiagnostic(levelError, "error reconnecting to gateway, {}", opened.error().text);
        if (!sleepUnlessShuttingDown(*g, wait)) return;
        // With a first wait of 1 s and a maximum of 10 s the waits are 1, 2, 4, 8, 10, 10 s and so
        // on.
        wait = std::min(wait * 2, cap);
    }
    g->diagnostics.writeDiagnostic(levelInfo, "successfully reconnected to gateway");
}

}  // namespace

Gateway::Gateway(std::string authorization, const IdentifySettings& identify, const SessionOptions& options,
                 const Diagnostics& diagnostics, EventHub& events, RestClient& rest)
    : state_(std::make_shared<State>(std::move(authorization), identify, options, diagnostics, events, rest)) {}

Gateway::~Gateway() {
    {
        // Set under the lock that sleepUnlessShuttingDown waits with, so a reconnection loop about
        // to sleep cannot miss it.
        std::lock_guard guard(state_->threadsLock);
        state_->shuttingDown = true;
    }
    state_->threadsChanged.notify_all();
    // Stop and forget the connection, so its threads end quietly, without a reconnection. A
    // reconnection under way may still open one more: repeat until every thread has ended.
    auto endConnection = [&] {
        // Unlike closeConnection, this sends no close frame, makes no pause and delivers no
        // disconnect event. It waits for an open attempt under way to finish first.
        std::unique_lock lock(state_->connectionLock);
        if (state_->stop) state_->stop->raise();
        state_->stop.reset();
        if (state_->connection) (void)state_->connection->close();
        state_->connection.reset();
    };
    endConnection();
    std::unique_lock guard(state_->threadsLock);
    while (state_->liveThreads > 0) {
        // A newly opened connection does not notify, so the 50 ms limit is what brings the loop
        // round to close it.
        state_->threadsChanged.wait_for(guard, std::chrono::milliseconds(50));
        // Must be released first: openGateway takes threadsLock while it holds the connection
        // lock, so taking them here in the opposite order could deadlock.
        guard.unlock();
        endConnection();
        guard.lock();
    }
}

// The qualified name picks the free function; the bare one would find this member and call itself.
Result<> Gateway::openGateway() { return pingbot::chat::openGateway(state_); }

// Closes whatever connection is current and starts no reconnection. Write and close errors are
// logged, not returned.
Result<> Gateway::closeGateway(int code) {
    (void)closeConnection(*state_, code, nullptr);
    return {};
}

int64_t Gateway::lastSequence() const { return state_->lastSequence.load(); }

// Empty before the first lookup and after a failed dial. The call waits while an open attempt
// holds the lock.
std::string Gateway::gatewayUrl() const {
    std::shared_lock lock(state_->connectionLock);
    return state_->gatewayUrl;
}

}  // namespace pingbot::chat
