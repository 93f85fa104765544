/*
 * Runs one gateway connection on its own thread around a state machine: events go in through feed,
 * actions come out, and execute carries them out and feeds the results back. The thread takes
 * queued actions first, then reads, then waits for the machine's deadline. An owner that closes
 * runs the resulting actions itself from a private queue, so it need not wait for a blocked read.
 * lock_ guards the shared state but is released around network calls and hooks, so connection_ is
 * compared with a saved copy afterwards.
 */
#include "chat/gateway/shard.hpp"

#include <exception>

#include "chat/gateway/gateway_decode.hpp"
#include "websocket/websocket_connection.hpp"

namespace pingbot::chat::gateway {

namespace {

// Merges lambdas into one callable for std::visit. A lambda for the exact type wins over a generic
// one, so the generic one in execute takes what has no handler, and a new action type without a
// handler would be dropped silently.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};

// The text of an exception caught at the top of the shard's thread.
std::string exceptionText() {
    // Rethrows the exception being handled to learn its type, so this may run only inside a catch
    // block; elsewhere the bare throw would terminate the process.
    try {
        throw;
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "unknown exception";
    }
}

// Close code for a message over the size bound.
constexpr int tooBigCloseCode = 1009;

}  // namespace

// The thread enters run() at once, so what run() uses must be constructed before it. Members are
// initialised in the order the class declares them, not the order listed here, so thread_ has to
// stay declared after them.
Shard::Shard(ShardIdentity identity, const GatewaySettings& settings,
             const IdentifySettings& identify, const base::Diagnostics& diagnostics,
             const ShardHooks& hooks, IdentifyQueue& queue)
    : identity_(identity),
      settings_(settings),
      diagnostics_(diagnostics),
      hooks_(hooks),
      queue_(queue),
      health_(settings.shard ? settings.shard
                             : std::make_shared<health::ShardState>(identity.id, identity.count)),
      machine_(identity, settings.timings, settings.authorization, identify, diagnostics,
               health_.get()),
      thread_([this] { run(); }) {}

// ending_ is set under the lock, so the thread cannot miss it between its check and its wait. The
// close precedes the joins because either thread may be blocked on that socket.
Shard::~Shard() {
    {
        std::lock_guard guard(lock_);
        ending_ = true;
        if (connection_) (void)connection_->close();
    }
    changed_.notify_all();
    thread_.join();
    if (closeWriter_.joinable()) closeWriter_.join();
}

// Blocks until an outcome is set or a later open raises openSerial_, in which case a call left
// without an outcome returns cancelled. The wait has no timeout, and a hook on the shard's thread
// must not call this: it would block the thread that carries out the open.
Result<> Shard::open() {
    std::unique_lock lock(lock_);
    const uint64_t serial = ++openSerial_;
    openOutcome_.reset();
    feed(OpenAsked{}, pending_);
    changed_.wait(lock, [&] { return openOutcome_.has_value() || openSerial_ != serial; });
    if (!openOutcome_) return fail(ErrorKind::cancelled, "another open took over");
    Result<> outcome = std::move(*openOutcome_);
    openOutcome_.reset();
    return outcome;
}

void Shard::start() {
    std::lock_guard guard(lock_);
    feed(OpenAsked{true}, pending_);
}

// First half of a close, run on the owner's thread from a local queue, even while the shard's
// thread sits in a read. True means a close frame is being written, and the caller leaves
// closePause before finishClose, which closes the socket and joins the writer.
bool Shard::beginClose(int code) {
    std::unique_lock lock(lock_);
    std::deque<ShardAction> own;
    feed(CloseAsked{code}, own);
    bool frameSent = false;
    while (!own.empty()) {
        ShardAction action = std::move(own.front());
        own.pop_front();
        const auto* close = std::get_if<CloseSocket>(&action);
        if (close == nullptr || !close->pause) {
            execute(lock, action, own);
            continue;
        }
        // The close frame now; the socket's close after the pause, in finishClose. The frame is
        // written on a thread of its own: a peer that reads nothing (its socket full of pongs)
        // must not hold the owner past the pause, and the socket's close ends that write.
        Connection connection = connection_;
        // Kept for finishClose. Without a connection or a code no frame goes out, so there is
        // nothing to pause for.
        ownClose_ = connection;
        if (!connection || !close->code) continue;
        // The thread holds its own copies of the handle, code and prefix, so it never needs lock_.
        closeWriter_ =
            std::thread([this, connection, code = *close->code, prefix = machine_.linePrefix()] {
                if (auto written = connection->writeClose(code); !written) {
                    diagnostics_.writeDiagnostic(base::levelInfo, "{}error closing websocket, {}",
                                                 prefix, written.error().text);
                }
            });
        frameSent = true;
    }
    return frameSent;
}

// Second half of a close. The disconnect notification is left out when `notify` is false, and also
// when an open is still under way after closeWaitForOpen.
void Shard::finishClose(bool notify) {
    std::unique_lock lock(lock_);
    std::deque<ShardAction> own;
    if (ownClose_) {
        Connection connection = std::move(ownClose_);
        ownClose_.reset();
        // The socket's close may take time, and a reader returning from its read needs lock_ to go
        // on.
        lock.unlock();
        diagnostics_.writeDiagnostic(base::levelInfo, "{}closing gateway websocket",
                                     machine_.linePrefix());
        if (auto closed = connection->close(); !closed) {
            diagnostics_.writeDiagnostic(base::levelInfo, "{}error closing websocket, {}",
                                         machine_.linePrefix(), closed.error().text);
        }
        lock.lock();
        // Joined only after the socket's close: joining earlier could hang on a write to a peer
        // that reads nothing.
        if (closeWriter_.joinable()) {
            lock.unlock();
            closeWriter_.join();
            lock.lock();
        }
        if (connection_ == connection) connection_.reset();
        feed(SocketClosed{}, own);
        changed_.notify_all();
    }
    while (!own.empty()) {
        ShardAction action = std::move(own.front());
        own.pop_front();
        execute(lock, action, own);
    }
    // A lookup or dial under way cannot be cut short; it is told to give up, and nothing it
    // opens from now on survives. A close of the shard's own (op 7, say) ends within its pause.
    const bool gaveWay = changed_.wait_for(lock, settings_.timings.closeWaitForOpen,
                                           [&] { return !busy_ && !machine_.connectionOpen(); });
    const std::string prefix = machine_.linePrefix();
    lock.unlock();
    if (!gaveWay) {
        diagnostics_.writeDiagnostic(base::levelInfo,
                                     "{}an open is still under way, not waiting for it", prefix);
        return;
    }
    if (!notify) return;
    diagnostics_.writeDiagnostic(base::levelInfo, "{}emit disconnect event", prefix);
    if (hooks_.gateway.disconnected) hooks_.gateway.disconnected();
}

// The pause is slept without lock_, so the shard's thread can go on reading. With the default
// timings it lasts 1 s, and finishClose may then wait up to 1.5 s for an open to give way.
void Shard::close(int code) {
    if (beginClose(code)) std::this_thread::sleep_for(settings_.timings.closePause);
    finishClose(true);
}

ShardState Shard::state() const {
    std::lock_guard guard(lock_);
    return machine_.state();
}

int64_t Shard::lastSequence() const {
    std::lock_guard guard(lock_);
    return machine_.lastSequence();
}

std::string Shard::sessionId() const {
    std::lock_guard guard(lock_);
    return machine_.sessionId();
}

std::string Shard::gatewayUrl() const {
    std::lock_guard guard(lock_);
    return machine_.gatewayUrl();
}

// ---- the shard's thread -----------------------------------------------------------------------

void Shard::run() {
    // The lock is held from the check of ending_ until a wait begins, so no notification is lost
    // in between.
    std::unique_lock lock(lock_);
    while (!ending_) {
        try {
            step(lock);
        } catch (...) {
            // An exception (out of memory, say) must not end the process or leave the shard
            // deaf: it is reported, and the connection is replaced.
            if (!lock.owns_lock()) lock.lock();
            diagnostics_.writeDiagnostic(base::levelError,
                                         "{}the gateway reader thread failed, {}; reconnecting",
                                         machine_.linePrefix(), exceptionText());
            readEnded_ = true;
            feed(ThreadFailed{}, pending_);
        }
    }
}

// Does one thing per call: the oldest queued action, else a read, else a wait. Actions go first
// because a read may last until the deadline and would hold them up.
void Shard::step(std::unique_lock<std::mutex>& lock) {
    if (!pending_.empty()) {
        ShardAction action = std::move(pending_.front());
        pending_.pop_front();
        execute(lock, action, pending_);
        return;
    }
    if (connection_ && machine_.connectionOpen() && !readEnded_) return readOnce(lock);
    const auto deadline = machine_.deadline();
    if (!deadline) {
        changed_.wait(lock);
        return;
    }
    changed_.wait_until(lock, *deadline);
    // The wait can end early, by a notification or spuriously, so the time is checked again before
    // a Tick is fed.
    if (!ending_ && pending_.empty() && Clock::now() >= *deadline) feed(Tick{}, pending_);
}

// The read is bounded by the machine's deadline, which lets one thread both read and keep the
// timers. The handle is copied because connection_ may be reset while the lock is free.
void Shard::readOnce(std::unique_lock<std::mutex>& lock) {
    Connection connection = connection_;
    const auto deadline = machine_.deadline();
    lock.unlock();
    auto received = connection->read(deadline);
    lock.lock();
    if (connection != connection_) return;  // closed or replaced meanwhile
    if (!received) {
        // A read that ran into its deadline leaves the connection as it was.
        if (received.error().kind == ErrorKind::transport && deadline &&
            Clock::now() >= *deadline) {
            feed(Tick{}, pending_);
            return;
        }
        readEnded_ = true;
        if (hooks_.observer != nullptr) {
            hooks_.observer->disconnected(identity_.id,
                                          websocket::receivedCloseCode(received.error()));
        }
        feed(ReadFailed{std::move(received).error()}, pending_);
        return;
    }
    handleReceived(lock, connection, std::move(*received));
    // Reads that keep succeeding never run into their deadline, so without this check a busy
    // connection would get no Tick.
    if (connection == connection_ && deadline && Clock::now() >= *deadline) feed(Tick{}, pending_);
}

// Entered and left with lock_ held, but decoding and dispatch run without it, so a slow handler
// does not hold up state() or the start of a close. Delivery is decided by the state from before
// decoding.
void Shard::handleReceived(std::unique_lock<std::mutex>& lock, const Connection& from,
                           websocket::WebSocketMessage message) {
    const std::string prefix = machine_.linePrefix();
    const ShardState state = machine_.state();
    lock.unlock();
    std::shared_ptr<model::EventRecord> record;  // decoded with the message when it can be
    auto decoded =
        decodeGatewayMessage(std::move(message), websocket::maxIncomingMessageBytes, &record);
    if (!decoded) {
        const auto& failure = decoded.error();
        const bool tooBig = failure.stage == GatewayDecodeStage::tooBig;
        if (tooBig) {
            diagnostics_.writeDiagnostic(
                base::levelError, "{}gateway message too big, closing the connection with {}, {}",
                prefix, tooBigCloseCode, failure.error.text);
        } else if (failure.stage == GatewayDecodeStage::header) {
            diagnostics_.writeDiagnostic(base::levelError,
                                         "{}error uncompressing websocket message, {}", prefix,
                                         failure.error.text);
        } else {
            diagnostics_.writeDiagnostic(base::levelError, "{}error decoding websocket message, {}",
                                         prefix, failure.error.text);
        }
        lock.lock();
        if (from == connection_) feed(MessageUndecodable{failure.error, tooBig}, pending_);
        return;
    }
    model::GatewayMessage& read = *decoded;
    diagnostics_.writeDiagnostic(base::levelDebug, "{}Op: {}, Seq: {}, Type: {}, Data: {}\n\n",
                                 prefix, read.op, read.s, read.t, read.d());
    std::optional<SessionStart> start;
    // Nothing more is delivered once the connection is being closed.
    const bool delivering = state != ShardState::closing && state != ShardState::stopped &&
                            state != ShardState::fatallyClosed;
    // Runs on the shard's thread, so no further message is read until the handler returns. A
    // READY's session comes back in `start` and reaches the machine together with the message.
    if (read.op == 0 && delivering && hooks_.gateway.dispatch)
        start = hooks_.gateway.dispatch(read, std::move(record));
    lock.lock();
    // The event may have been delivered already, but a message from a connection since dropped
    // must not reach the machine.
    if (from != connection_) return;
    if (read.op == 11 && hooks_.observer != nullptr) {
        hooks_.observer->heartbeatAcknowledged(
            identity_.id,
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - heartbeatSentAt_));
    }
    feed(MessageRead{std::move(read), std::move(start)}, pending_);
}

// Needs lock_ held. Appends the machine's actions to `into`, which is pending_ for the shard's
// thread and a local queue for a closing owner, and settles turn requests, returned turns and
// early outcomes on the spot.
void Shard::feed(const ShardEvent& event, std::deque<ShardAction>& into) {
    bool queued = false;
    for (ShardAction& action : machine_.handle(event, Clock::now())) {
        // What needs no I/O is done at once, so that an owner never waits for a read; an open's
        // outcome waits for the close before it.
        auto* finished = std::get_if<OpenFinished>(&action);
        // An outcome that follows a CloseSocket from the same event is queued behind it and set by
        // execute, so open() does not return before that socket is closed.
        if (finished != nullptr && !queued) {
            openOutcome_ = std::move(finished->outcome);
            changed_.notify_all();
            continue;
        }
        if (std::holds_alternative<ReturnTurn>(action)) {
            queue_.giveBack(identity_.id);
            continue;
        }
        if (auto* ask = std::get_if<AskTurn>(&action)) {
            // The queue is called with lock_ held, so it must neither block nor call back into
            // this shard. The answer is fed at once, so its actions land ahead of those left in
            // this loop.
            const IdentifyTurn turn = queue_.request(identity_.id, ask->reconnection, Clock::now());
            feed(Turn{turn.granted, turn.retryAt}, into);
            continue;
        }
        into.push_back(std::move(action));
        queued = true;
    }
    // Sent even when nothing was queued, since the event may have changed the deadline or state
    // that a waiting thread looks at.
    changed_.notify_all();
}

// Entered and left with lock_ held. Callers move `action` out of its queue first, so follow-ups
// appended to `into` cannot invalidate it.
void Shard::execute(std::unique_lock<std::mutex>& lock, const ShardAction& action,
                    std::deque<ShardAction>& into) {
    std::visit(Overloaded{
                   [&](const LookUp&) {
                       // Marks the stretch where the lock is free but a lookup is under way, as
                       // Dial does below; finishClose waits for it to end.
                       busy_ = true;
                       lock.unlock();
                       Result<std::string> url = hooks_.gateway.lookupGatewayUrl
                                                     ? hooks_.gateway.lookupGatewayUrl()
                                                     : fail(ErrorKind::plain, "no gateway lookup");
                       lock.lock();
                       busy_ = false;
                       feed(LookedUp{std::move(url)}, into);
                   },
                   [&](const Dial& dialling) {
                       busy_ = true;
                       lock.unlock();
                       auto dialled = dial(dialling.url);
                       lock.lock();
                       busy_ = false;
                       if (!dialled) {
                           if (hooks_.observer != nullptr)
                               hooks_.observer->dialFailed(identity_.id, dialled.error());
                           feed(Dialled{fail(std::move(dialled).error())}, into);
                           return;
                       }
                       connection_ = std::move(*dialled);
                       readEnded_ = false;
                       feed(Dialled{{}}, into);
                   },
                   [&](const Send& sending) {
                       // A copy, because a closing owner may reset connection_ while the write
                       // runs without the lock.
                       Connection connection = connection_;
                       if (!connection) return;
                       if (sending.kind == PayloadKind::heartbeat) {
                           heartbeatSentAt_ = Clock::now();
                           // Told before the write, so that an ACK read at once never comes
                           // before it.
                           health_->heartbeatSent(heartbeatSentAt_);
                       }
                       if (hooks_.observer != nullptr && sending.kind == PayloadKind::identify)
                           hooks_.observer->identified(identity_.id);
                       if (hooks_.observer != nullptr && sending.kind == PayloadKind::resume)
                           hooks_.observer->resumed(identity_.id);
                       lock.unlock();
                       auto written = connection->writeText(sending.payload);
                       lock.lock();
                       if (written && sending.kind == PayloadKind::identify)
                           health_->identifySent();
                       if (written && sending.kind == PayloadKind::resume) health_->resumeSent();
                       // A failure on a connection that has since been dropped or replaced is not
                       // reported, so it cannot end the new one.
                       if (!written && connection == connection_)
                           feed(WriteFailed{sending.kind, std::move(written).error()}, into);
                   },
                   [&](const CloseSocket& close) { closeSocket(lock, close, into); },
                   [&](const NotifyConnected&) {
                       if (hooks_.observer != nullptr) hooks_.observer->connected(identity_.id);
                       lock.unlock();
                       if (hooks_.gateway.connected) hooks_.gateway.connected();
                       lock.lock();
                   },
                   [&](const OpenFinished& finished) {
                       openOutcome_ = finished.outcome;
                       changed_.notify_all();
                   },
                   [&](const Refused& refused) {
                       lock.unlock();
                       if (hooks_.refused) hooks_.refused(refused.error);
                       lock.lock();
                   },
                   [&](const auto&) {},
               },
               action);
}

// The one close path of the shard's own closes: the close frame, the pause, the socket's close,
// and the disconnect notification when the connection had been told as connected.
void Shard::closeSocket(std::unique_lock<std::mutex>& lock, const CloseSocket& close,
                        std::deque<ShardAction>& into) {
    Connection connection = connection_;
    const std::string prefix = machine_.linePrefix();
    lock.unlock();
    if (connection) {
        if (close.code) {
            if (auto written = connection->writeClose(*close.code); !written) {
                diagnostics_.writeDiagnostic(base::levelInfo, "{}error closing websocket, {}",
                                             prefix, written.error().text);
            }
        }
        if (close.pause) {
            std::this_thread::sleep_for(settings_.timings.closePause);
            diagnostics_.writeDiagnostic(base::levelInfo, "{}closing gateway websocket", prefix);
        }
        if (auto closed = connection->close(); !closed && close.pause) {
            diagnostics_.writeDiagnostic(base::levelInfo, "{}error closing websocket, {}", prefix,
                                         closed.error().text);
        }
    }
    if (close.notify) {
        diagnostics_.writeDiagnostic(base::levelInfo, "{}emit disconnect event", prefix);
        if (hooks_.gateway.disconnected) hooks_.gateway.disconnected();
    }
    lock.lock();
    if (connection_ == connection) connection_.reset();
    // Fed last, even when there was no connection, so the machine's next actions come after the
    // socket's close and the disconnect notification.
    feed(SocketClosed{}, into);
}

// Reads only settings_, so execute can call it without lock_ while the handshake takes its time,
// by default up to 45 s.
Result<Shard::Connection> Shard::dial(const std::string& url) const {
    websocket::DialOptions options;
    options.headers.emplace_back("Accept-Encoding", "zlib");
    options.handshakeTimeout = settings_.timings.handshakeTimeout;
    options.writeTimeout = settings_.timings.gatewayWriteTimeout;
    options.caBundlePath = settings_.caBundlePath;
    auto dialled =
        settings_.dialer ? settings_.dialer(url, options) : websocket::dialWebSocket(url, options);
    if (!dialled) return fail(std::move(dialled).error());
    return Connection(std::move(*dialled));
}

}  // namespace pingbot::chat::gateway
