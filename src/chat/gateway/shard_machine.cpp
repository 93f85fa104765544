#include "chat/gateway/shard_machine.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/duration_text.hpp"
#include "chat/gateway/gateway_close_codes.hpp"
#include "chat/gateway/gateway_decode.hpp"
#include "chat/gateway/gateway_payloads.hpp"
#include "chat/gateway/gateway_url.hpp"
#include "websocket/websocket.hpp"

namespace pingbot::chat::gateway {

std::string_view shardStateName(ShardState state) {
    switch (state) {
        case ShardState::disconnected:
            return "disconnected";
        case ShardState::backingOff:
            return "backing off";
        case ShardState::connecting:
            return "connecting";
        case ShardState::awaitingHello:
            return "awaiting Hello";
        case ShardState::waitingForGrant:
            return "waiting for an Identify turn";
        case ShardState::identifying:
            return "identifying";
        case ShardState::resuming:
            return "resuming";
        case ShardState::active:
            return "active";
        case ShardState::closing:
            return "closing";
        case ShardState::stopped:
            return "stopped";
        case ShardState::fatallyClosed:
            return "fatally closed";
    }
    return "unknown";
}

namespace {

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
// Close code once the session is given up, or the service has refused the bot.
constexpr int finalCloseCode = 1000;
// Close code for a message over the size bound.
constexpr int tooBigCloseCode = 1009;

// Heartbeats that may go unacknowledged before the connection counts as dead: Discord's own
// advice is to reconnect after a missed ACK; five intervals leave room for a slow link (the
// check fails right after the sixth unanswered heartbeat).
constexpr int missedAcknowledgementLimit = 5;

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

constexpr std::string_view cancelledText = "the gateway connection is being closed";
constexpr std::string_view identifyAnewText = "the session cannot be resumed; identifying anew";

// "d" of an Invalid Session: true when the service would still take a Resume.
bool resumableInvalidSession(std::string_view data) {
    while (!data.empty() && (data.front() == ' ' || data.front() == '\t' || data.front() == '\n' ||
                             data.front() == '\r'))
        data.remove_prefix(1);
    return data.starts_with("true");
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

}  // namespace

ShardMachine::ShardMachine(ShardIdentity identity, const GatewayTimings& timings,
                           std::string authorization, const IdentifySettings& identify,
                           const base::Diagnostics& diagnostics, health::ShardState* health)
    : identity_(identity),
      timings_(timings),
      authorization_(std::move(authorization)),
      identify_(identify),
      diagnostics_(diagnostics),
      prefix_(identity.sharded() ? fmt::format("shard {}/{}: ", identity.id, identity.count) : ""),
      health_(health),
      backoff_(std::chrono::duration_cast<ShardClock::duration>(timings.reconnectFirstWait)) {}

IdentifySettings ShardMachine::identifySettings() const {
    IdentifySettings settings = identify_;
    if (identity_.sharded()) settings.shard = std::pair{identity_.id, identity_.count};
    return settings;
}

std::vector<ShardAction> ShardMachine::handle(const ShardEvent& event, ShardClock::time_point now) {
    Actions out;
    now_ = now;
    std::visit([&](const auto& happened) { on(happened, now, out); }, event);
    return out;
}

std::optional<ShardClock::time_point> ShardMachine::deadline() const {
    std::optional<Time> next;
    auto consider = [&](std::optional<Time> when) {
        if (when && (!next || *when < *next)) next = when;
    };
    switch (state_) {
        case ShardState::backingOff:
            consider(reconnectAt_);
            break;
        case ShardState::awaitingHello:
        case ShardState::identifying:
        case ShardState::resuming:
            consider(firstMessageBy_);
            break;
        case ShardState::waitingForGrant:
            consider(turnRetryAt_);
            break;
        case ShardState::active:
            consider(nextHeartbeat_);
            if (identifyPending_) consider(turnRetryAt_ ? turnRetryAt_ : identifyNotBefore_);
            break;
        default:
            break;
    }
    return next;
}

// The one place where the state changes; fatallyClosed is never left. The debug line names the
// phases the owner sees.
void ShardMachine::enter(ShardState next) {
    if (state_ == ShardState::fatallyClosed || state_ == next) return;
    const GatewayPhase before = phaseOf(state_);
    const GatewayPhase after = phaseOf(next);
    if (before != after) {
        diagnostics_.writeDiagnostic(base::levelDebug, "{}gateway {} -> {}", prefix_,
                                     phaseName(before), phaseName(after));
    }
    state_ = next;
    if (health_ != nullptr && before != after) health_->enterPhase(shardPhaseOf(after), now_);
}

bool ShardMachine::opening() const {
    return state_ == ShardState::awaitingHello || state_ == ShardState::waitingForGrant ||
           state_ == ShardState::identifying || state_ == ShardState::resuming;
}

// ---- opening ----------------------------------------------------------------------------------

void ShardMachine::on(const OpenAsked& event, Time now, Actions& out) {
    diagnostics_.writeDiagnostic(base::levelInfo, "{}called", prefix_);
    if (state_ == ShardState::fatallyClosed) {
        out.emplace_back(OpenFinished{
            fail(ErrorKind::refused,
                 "the gateway has refused this bot; fix its configuration and start it again")});
        return;
    }
    if (state_ != ShardState::disconnected && state_ != ShardState::stopped &&
        state_ != ShardState::backingOff) {
        out.emplace_back(OpenFinished{fail(ErrorKind::alreadyOpen, "web socket already opened")});
        return;
    }
    ownerAttempt_ = !event.retry;
    reconnecting_ = event.retry;
    beginAttempt(now, out);
}

// A session resumes where READY said to; a new one identifies at the looked-up address, which is
// looked up when there is none.
void ShardMachine::beginAttempt(Time now, Actions& out) {
    enter(ShardState::connecting);
    // The open ends within its own limits, a turn's wait and the lookup's slack.
    if (health_ != nullptr) {
        health_->attemptStarted(now, timings_.handshakeTimeout + 2 * timings_.firstMessageTimeout +
                                         timings_.identifyInterval + openSlack);
    }
    resuming_ = !sessionId_.empty() || (sequence_ != 0 && sequence_ != noSequence);
    atResumeAddress_ = resuming_ && !resumeUrl_.empty();
    identifyPending_ = false;
    identifyNotBefore_.reset();
    turnRetryAt_.reset();
    turnWanted_ = false;
    turnWaitWritten_ = false;
    if (atResumeAddress_) {
        connectionUrl_ = resumeUrl_;
        return dial(now, out);
    }
    if (gatewayUrl_.empty()) {
        out.emplace_back(LookUp{});
        return;
    }
    connectionUrl_ = gatewayUrl_;
    dial(now, out);
}

void ShardMachine::on(const LookedUp& event, Time now, Actions& out) {
    if (state_ != ShardState::connecting) return;  // closed meanwhile
    if (!event.url) {
        if (health_ != nullptr) health_->dialFailed();
        return failAttempt(event.url.error(), out);
    }
    gatewayUrl_ = gatewayAddress(*event.url);
    connectionUrl_ = gatewayUrl_;
    dial(now, out);
}

void ShardMachine::dial(Time, Actions& out) {
    diagnostics_.writeDiagnostic(base::levelInfo, "{}connecting to gateway {}", prefix_,
                                 urlForLine(connectionUrl_));
    out.emplace_back(Dial{connectionUrl_});
}

void ShardMachine::on(const Dialled& event, Time now, Actions& out) {
    if (state_ != ShardState::connecting) {
        // Closed during the dial: what was opened for the open must not outlive it.
        if (event.outcome) {
            connectionOpen_ = true;
            out.emplace_back(CloseSocket{});
        }
        return;
    }
    if (!event.outcome) {
        diagnostics_.writeDiagnostic(base::levelError, "{}error connecting to gateway {}, {}",
                                     prefix_, urlForLine(connectionUrl_),
                                     event.outcome.error().text);
        // The address that could not be dialled is not tried again: the next attempt looks the
        // gateway up anew, or resumes at the looked-up address.
        if (atResumeAddress_) {
            resumeUrl_.clear();
        } else {
            gatewayUrl_.clear();
        }
        if (health_ != nullptr) health_->dialFailed();
        return failAttempt(event.outcome.error(), out);
    }
    if (health_ != nullptr) health_->connectionOpened();
    connectionOpen_ = true;
    sessionStarted_ = false;
    firstMessageBy_ = now + timings_.firstMessageTimeout;
    enter(ShardState::awaitingHello);
}

// The first message must be Hello; its interval paces the heartbeats.
void ShardMachine::onHello(const model::GatewayMessage& message, Time now, Actions& out) {
    diagnostics_.writeDiagnostic(base::levelInfo, "{}Op 10 Hello Packet received from Discord",
                                 prefix_);
    auto interval = decodeHelloInterval(message.d());
    if (!interval) return failAttempt(interval.error(), out);
    // A Hello that asks for more heartbeats than the service's own send limit leaves room for is
    // broken like one without an interval.
    if (*interval < timings_.minHeartbeatInterval) {
        return failAttempt(
            Error{ErrorKind::protocol,
                  fmt::format("Hello's heartbeat_interval of {}ms is below the least the bot "
                              "takes, {}ms",
                              interval->count(), timings_.minHeartbeatInterval.count())},
            out);
    }
    interval_ = *interval;
    if (health_ != nullptr) health_->helloRead(interval_);
    lastAck_ = now;
    introduce(now, out);
}

// Identify, or Resume of the session kept.
void ShardMachine::introduce(Time now, Actions& out) {
    if (resuming_) {
        enter(ShardState::resuming);
        diagnostics_.writeDiagnostic(base::levelInfo, "{}sending resume packet to gateway",
                                     prefix_);
        firstMessageBy_ = now + timings_.firstMessageTimeout;
        out.emplace_back(
            Send{resumePayload(authorization_, sessionId_, sequence_), PayloadKind::resume});
        return;
    }
    enter(ShardState::waitingForGrant);
    askTurn(out);
}

void ShardMachine::askTurn(Actions& out) {
    turnWanted_ = true;
    turnRetryAt_.reset();
    out.emplace_back(AskTurn{reconnecting_ || state_ == ShardState::active});
}

// Asks for the turn of an Identify that op 9 called for, once its back-off has passed.
void ShardMachine::pollIdentify(Time now, Actions& out) {
    if (state_ != ShardState::active || !identifyPending_) return;
    const auto due = turnRetryAt_ ? turnRetryAt_ : identifyNotBefore_;
    if (turnWanted_ && !turnRetryAt_) return;  // asked; the answer is on its way
    if (due && now < *due) return;
    identifyNotBefore_.reset();
    askTurn(out);
}

void ShardMachine::on(const Turn& event, Time now, Actions& out) {
    const bool forOpen = state_ == ShardState::waitingForGrant;
    const bool forInvalidSession = state_ == ShardState::active && identifyPending_;
    if (!turnWanted_ || (!forOpen && !forInvalidSession)) {
        if (event.granted) out.emplace_back(ReturnTurn{});
        return;
    }
    if (!event.granted) {
        if (!turnWaitWritten_ && event.retryAt > now) {
            diagnostics_.writeDiagnostic(base::levelInfo, "{}waiting {} before the next Identify",
                                         prefix_, base::formatDuration(event.retryAt - now));
        }
        turnWaitWritten_ = true;
        turnRetryAt_ = std::max(event.retryAt, now);
        return;
    }
    turnWanted_ = false;
    turnWaitWritten_ = false;
    turnRetryAt_.reset();
    if (forOpen) {
        enter(ShardState::identifying);
        firstMessageBy_ = now + timings_.firstMessageTimeout;
    } else {
        identifyPending_ = false;
        identifyNotBefore_.reset();
    }
    sendIdentify(out);
}

void ShardMachine::sendIdentify(Actions& out) {
    const IdentifySettings settings = identifySettings();
    diagnostics_.writeDiagnostic(base::levelDebug, "{}called", prefix_);
    diagnostics_.writeDiagnostic(base::levelDebug, "{}Identify Packet: \n{}", prefix_,
                                 describeIdentify(settings));
    out.emplace_back(Send{identifyPayload(settings), PayloadKind::identify});
}

// The first event after Identify or Resume, whatever it is: the connection is active.
void ShardMachine::onFirstEvent(const model::GatewayMessage& message, Actions& out) {
    const std::string dump = describeGatewayMessage(message);
    if (message.t != "READY" && message.t != "RESUMED") {
        diagnostics_.writeDiagnostic(base::levelWarning,
                                     "{}Expected READY/RESUMED, instead got:\n{}\n", prefix_, dump);
    }
    diagnostics_.writeDiagnostic(base::levelInfo, "{}First Packet:\n{}\n", prefix_, dump);
    diagnostics_.writeDiagnostic(
        base::levelInfo, "{}We are now connected to Discord, emitting connect event", prefix_);
    out.emplace_back(NotifyConnected{});
}

// ---- messages ---------------------------------------------------------------------------------

void ShardMachine::on(const MessageRead& event, Time now, Actions& out) {
    if (!connectionOpen_ || state_ == ShardState::closing || state_ == ShardState::stopped ||
        state_ == ShardState::fatallyClosed)
        return;
    const model::GatewayMessage& message = event.message;
    if (state_ == ShardState::awaitingHello) {
        if (message.op == opHello) return onHello(message, now, out);
        if (message.op == opDispatch || message.op == opHeartbeat ||
            (message.op != opReconnect && message.op != opInvalidSession &&
             message.op != opHeartbeatAck)) {
            handleMessage(event, now, out);
        }
        if (state_ != ShardState::awaitingHello) return;
        return failAttempt(Error{ErrorKind::protocol,
                                 fmt::format("expecting Op 10, got Op {} instead", message.op)},
                           out);
    }
    const bool first = state_ == ShardState::identifying || state_ == ShardState::resuming;
    handleMessage(event, now, out);
    if (!first || (state_ != ShardState::identifying && state_ != ShardState::resuming)) return;
    if (turnWanted_ && !identifyPending_) {
        out.emplace_back(ReturnTurn{});
        turnWanted_ = false;
    }
    onFirstEvent(message, out);
    // The acknowledgements are counted from here: an Identify may have waited for its turn since
    // Hello, and that wait is no missed heartbeat.
    lastAck_ = now;
    nextHeartbeat_ = now;
    attempts_ = 0;
    enter(ShardState::active);
    diagnostics_.writeDiagnostic(base::levelInfo, "{}exiting", prefix_);
    if (ownerAttempt_) {
        ownerAttempt_ = false;
        out.emplace_back(OpenFinished{{}});
    }
    if (reconnecting_) {
        reconnecting_ = false;
        diagnostics_.writeDiagnostic(base::levelInfo, "{}successfully reconnected to gateway",
                                     prefix_);
    }
    heartbeat(now, out);
    pollIdentify(now, out);
}

// Acts on one message's opcode, in any state with a connection past the dial.
void ShardMachine::handleMessage(const MessageRead& event, Time now, Actions& out) {
    const model::GatewayMessage& message = event.message;
    switch (message.op) {
        case opDispatch:
            recordSequence(message);
            if (message.t == "READY" || message.t == "RESUMED") {
                sessionStarted_ = true;
                if (health_ != nullptr) health_->sessionStarted(now);
            }
            if (event.readyStart) keepSession(*event.readyStart);
            return;
        case opHeartbeat:
            diagnostics_.writeDiagnostic(base::levelInfo, "{}sending heartbeat in response to Op1",
                                         prefix_);
            out.emplace_back(Send{heartbeatPayload(sequence_), PayloadKind::heartbeatReply});
            return;
        case opReconnect:
            if (opening()) {
                return failAttempt(
                    Error{ErrorKind::closed, "gateway asked for a reconnection while connecting"},
                    out);
            }
            diagnostics_.writeDiagnostic(base::levelInfo,
                                         "{}Closing and reconnecting in response to Op7", prefix_);
            return closeConnection(reconnectCloseCode, CloseReason::resume, out);
        case opInvalidSession:
            return onInvalidSession(message, now, out);
        case opHello:
            return;
        case opHeartbeatAck:
            lastAck_ = now;
            if (health_ != nullptr) health_->heartbeatAcknowledged(now);
            if (sessionStarted_) markHealthy();
            diagnostics_.writeDiagnostic(base::levelDebug, "{}got heartbeat ACK", prefix_);
            return;
        default:
            diagnostics_.writeDiagnostic(
                base::levelWarning, "{}unknown Op: {}, Seq: {}, Type: {}, Data: {}, message: {}",
                prefix_, message.op, message.s, message.t, message.d(), message.raw);
            return;
    }
}

void ShardMachine::onInvalidSession(const model::GatewayMessage& message, Time now, Actions& out) {
    if (atResumeAddress_) {
        // A new session begins at the looked-up address, never at the resume address.
        forgetSession();
        if (opening()) {
            return failAttempt(Error(ErrorKind::closed, std::string(identifyAnewText)), out, true);
        }
        diagnostics_.writeDiagnostic(base::levelInfo, "{}{}", prefix_, identifyAnewText);
        return closeConnection(finalCloseCode, CloseReason::identifyAnew, out);
    }
    if (!resumableInvalidSession(message.d())) forgetSession();
    // The session this connection had is refused: it proves nothing healthy until a new READY.
    sessionStarted_ = false;
    ++invalidSessions_;
    diagnostics_.writeDiagnostic(
        base::levelInfo, "{}sending identify packet to gateway in response to Op9", prefix_);
    // One Identify waits at a time: a further Invalid Session meanwhile is answered by it.
    if (identifyPending_) return;
    identifyPending_ = true;
    // Refusals in a row back off, as failed connections do: a service that answers every
    // Identify with Invalid Session does not get one every five seconds for ever.
    identifyNotBefore_ = now;
    if (invalidSessions_ > 1) {
        auto wait = std::chrono::duration_cast<ShardClock::duration>(timings_.reconnectFirstWait);
        const auto cap =
            std::chrono::duration_cast<ShardClock::duration>(timings_.reconnectMaxWait);
        for (int i = 2; i < invalidSessions_ && wait < cap; ++i) wait *= 2;
        identifyNotBefore_ = now + std::min(wait, cap);
    }
    // During an open this Invalid Session is the first event: the connection stays, and the
    // Identify goes out on it in its turn once it is active.
    pollIdentify(now, out);
}

// Keeps the highest sequence number of the session; a READY begins a new session and its own
// count. A dispatch without a number changes nothing.
void ShardMachine::recordSequence(const model::GatewayMessage& message) {
    if (!message.hasSequence) return;
    if (message.t == "READY" || message.s > sequence_) sequence_ = message.s;
}

// A READY's session replaces the one before.
void ShardMachine::keepSession(const SessionStart& start) {
    sessionId_ = start.sessionId;
    resumeUrl_.clear();
    if (start.resumeGatewayUrl.empty()) return;
    const std::string looked = gatewayUrl_.empty() ? connectionUrl_ : gatewayUrl_;
    if (weakensScheme(start.resumeGatewayUrl, looked)) {
        diagnostics_.writeDiagnostic(
            base::levelWarning,
            "{}READY's resume address {} is not encrypted like the gateway's; resuming at the "
            "gateway's address instead",
            prefix_, urlForLine(start.resumeGatewayUrl));
        return;
    }
    resumeUrl_ = gatewayAddress(start.resumeGatewayUrl);
}

// A session the service will not resume: the next connection identifies, at the looked-up
// address, and heartbeats carry null until its READY.
void ShardMachine::forgetSession() {
    sessionId_.clear();
    resumeUrl_.clear();
    sequence_ = noSequence;
}

// An acknowledged heartbeat after READY or RESUMED: the next loss reconnects at once, and the
// back-off starts over.
void ShardMachine::markHealthy() {
    backoff_ = std::chrono::duration_cast<ShardClock::duration>(timings_.reconnectFirstWait);
    backoffFresh_ = true;
    invalidSessions_ = 0;
}

void ShardMachine::on(const MessageUndecodable& event, Time, Actions& out) {
    if (!connectionOpen_ || state_ == ShardState::closing || state_ == ShardState::stopped ||
        state_ == ShardState::fatallyClosed)
        return;
    if (opening() || state_ == ShardState::connecting) return failAttempt(event.error, out);
    if (!event.tooBig) return;  // the line is written; the connection stays
    diagnostics_.writeDiagnostic(base::levelWarning,
                                 "{}error reading from gateway {} websocket, {}", prefix_,
                                 urlForLine(connectionUrl_), event.error.text);
    closeConnection(tooBigCloseCode, CloseReason::resume, out);
}

// ---- failures and closes ----------------------------------------------------------------------

void ShardMachine::on(const ReadFailed& event, Time, Actions& out) {
    if (!connectionOpen_ || state_ == ShardState::closing || state_ == ShardState::stopped ||
        state_ == ShardState::fatallyClosed)
        return;
    const Error& failure = event.error;
    if (opening()) return failAttempt(failure, out);
    diagnostics_.writeDiagnostic(base::levelWarning,
                                 "{}error reading from gateway {} websocket, {}", prefix_,
                                 urlForLine(connectionUrl_), failure.text);
    const int endedWith = websocket::receivedCloseCode(failure).value_or(abnormalCloseCode);
    if (auto refusal = refusalLineOf(failure)) {
        closeConnection(finalCloseCode, CloseReason::stop, out, endedWith);
        return refuse(failure, *refusal, out);
    }
    if (auto code = websocket::receivedCloseCode(failure); code && closeEndsSession(*code))
        forgetSession();
    // A peer that breaks the WebSocket rules is worth an error line: the connection it ends is
    // closed on our side.
    if (failure.kind == ErrorKind::protocol) {
        diagnostics_.writeDiagnostic(base::levelError, "{}closed the gateway connection, {}",
                                     prefix_, failure.text);
    }
    closeConnection(reconnectCloseCode, CloseReason::resume, out, endedWith);
}

void ShardMachine::on(const WriteFailed& event, Time, Actions& out) {
    if (!connectionOpen_ || state_ == ShardState::closing || state_ == ShardState::stopped ||
        state_ == ShardState::fatallyClosed)
        return;
    const Error& error = event.error;
    const std::string url = urlForLine(connectionUrl_);
    switch (event.kind) {
        case PayloadKind::heartbeat:
            // The service's close frame fails the write too; the read that follows meets it.
            if (websocket::receivedCloseCode(error) || state_ != ShardState::active) return;
            diagnostics_.writeDiagnostic(base::levelError,
                                         "{}error sending heartbeat to gateway {}, {}", prefix_,
                                         url, error.text);
            return closeConnection(reconnectCloseCode, CloseReason::resume, out);
        case PayloadKind::heartbeatReply:
            diagnostics_.writeDiagnostic(base::levelError,
                                         "{}error sending heartbeat in response to Op1", prefix_);
            return;
        case PayloadKind::identify:
            if (opening()) {
                return failAttempt(
                    Error{error.kind,
                          fmt::format("error sending identify packet to gateway, {}, {}", url,
                                      error.text)},
                    out);
            }
            diagnostics_.writeDiagnostic(base::levelWarning,
                                         "{}error sending gateway identify packet, {}, {}", prefix_,
                                         url, error.text);
            return;
        case PayloadKind::resume:
            if (!opening()) return;
            return failAttempt(Error{error.kind, fmt::format("error sending gateway resume packet, "
                                                             "{}, {}",
                                                             url, error.text)},
                               out);
    }
}

void ShardMachine::on(const Tick&, Time now, Actions& out) {
    switch (state_) {
        case ShardState::backingOff:
            if (reconnectAt_ && now >= *reconnectAt_) startNextAttempt(now, out);
            return;
        case ShardState::awaitingHello:
        case ShardState::identifying:
        case ShardState::resuming:
            if (now >= firstMessageBy_)
                failAttempt(Error{ErrorKind::transport, "websocket: read deadline passed"}, out);
            return;
        case ShardState::waitingForGrant:
            if (turnRetryAt_ && now >= *turnRetryAt_) askTurn(out);
            return;
        case ShardState::active:
            pollIdentify(now, out);
            if (state_ == ShardState::active && now >= nextHeartbeat_) heartbeat(now, out);
            return;
        default:
            return;
    }
}

void ShardMachine::heartbeat(Time now, Actions& out) {
    diagnostics_.writeDiagnostic(base::levelDebug, "{}sending gateway websocket heartbeat seq {}",
                                 prefix_, sequence_);
    out.emplace_back(Send{heartbeatPayload(sequence_), PayloadKind::heartbeat});
    const auto sinceAck = now - lastAck_;
    if (sinceAck >= missedAcknowledgementLimit * interval_) {
        diagnostics_.writeDiagnostic(
            base::levelError, "{}haven't gotten a heartbeat ACK in {}, triggering a reconnection",
            prefix_, base::formatDuration(sinceAck));
        return closeConnection(reconnectCloseCode, CloseReason::resume, out);
    }
    // A periodic timer: ticks missed while busy are dropped, not bunched up.
    do {
        nextHeartbeat_ += interval_;
    } while (nextHeartbeat_ <= now);
}

void ShardMachine::on(const ThreadFailed&, Time, Actions& out) {
    if (!connectionOpen_ || state_ == ShardState::closing || state_ == ShardState::stopped ||
        state_ == ShardState::fatallyClosed)
        return;
    if (opening())
        return failAttempt(Error{ErrorKind::plain, "error opening the gateway connection"}, out);
    closeConnection(reconnectCloseCode, CloseReason::resume, out);
}

void ShardMachine::giveBackTurn(Actions& out) {
    if (turnWanted_) out.emplace_back(ReturnTurn{});
    turnWanted_ = false;
    turnWaitWritten_ = false;
    turnRetryAt_.reset();
}

// The service has refused the bot for good: one error line with the remedy, and the state that
// nothing leaves.
void ShardMachine::refuse(const Error& error, const std::string& line, Actions& out) {
    diagnostics_.writeDiagnostic(base::levelDebug, "{}gateway {} -> {}", prefix_,
                                 shardStateName(state_), shardStateName(ShardState::fatallyClosed));
    state_ = ShardState::fatallyClosed;
    if (health_ != nullptr) health_->enterPhase(health::ShardPhase::refused, now_);
    diagnostics_.writeDiagnostic(base::levelError, "{}{}", prefix_, line);
    Error refused = error;
    refused.kind = ErrorKind::refused;
    reconnecting_ = false;
    if (ownerAttempt_) {
        ownerAttempt_ = false;
        out.emplace_back(OpenFinished{fail(std::move(refused))});
    } else {
        out.emplace_back(Refused{std::move(refused)});
    }
}

void ShardMachine::failAttempt(Error error, Actions& out, bool identifyAnew) {
    const bool dialled = connectionOpen_;
    const auto code = websocket::receivedCloseCode(error);
    const auto refusal = refusalLineOf(error);
    if (dialled) {
        if (health_ != nullptr) health_->connectionEnded(code.value_or(abnormalCloseCode));
        // The service's close frame is answered, also during an open; nothing else is sent.
        std::optional<int> answer;
        if (code) answer = refusal ? finalCloseCode : reconnectCloseCode;
        if (identifyAnew) answer = finalCloseCode;
        out.emplace_back(CloseSocket{answer, false, false});
    }
    giveBackTurn(out);
    if (refusal) return refuse(error, *refusal, out);
    if (code && closeEndsSession(*code)) forgetSession();
    // A Resume that failed after the dial is not tried at the same place again: a failed one at
    // READY's address resumes at the looked-up address next, and one failed there identifies.
    if (dialled && resuming_ && !identifyAnew) {
        if (atResumeAddress_) {
            resumeUrl_.clear();
        } else {
            forgetSession();
        }
    }
    ++attempts_;
    if (ownerAttempt_) {
        ownerAttempt_ = false;
        enter(ShardState::disconnected);
        out.emplace_back(OpenFinished{fail(std::move(error))});
        return;
    }
    if (identifyAnew) {
        backoffFresh_ = true;  // no failure: the next attempt identifies, at once
    } else {
        diagnostics_.writeDiagnostic(base::levelError, "{}error reconnecting to gateway, {}",
                                     prefix_, error.text);
    }
    scheduleNext(out);
}

// Our close path: a close frame, the pause, the socket's close; what follows depends on why.
void ShardMachine::closeConnection(int code, CloseReason reason, Actions& out,
                                   std::optional<int> endedWith) {
    if (health_ != nullptr) health_->connectionEnded(endedWith.value_or(code));
    diagnostics_.writeDiagnostic(base::levelInfo, "{}called", prefix_);
    diagnostics_.writeDiagnostic(base::levelInfo, "{}closing listening channel", prefix_);
    diagnostics_.writeDiagnostic(base::levelInfo, "{}sending close frame", prefix_);
    afterClose_ = reason;
    identifyPending_ = false;
    giveBackTurn(out);
    enter(ShardState::closing);
    out.emplace_back(CloseSocket{code, true, true});
}

void ShardMachine::on(const SocketClosed&, Time, Actions& out) {
    connectionOpen_ = false;
    if (state_ != ShardState::closing) return;
    switch (afterClose_) {
        case CloseReason::stop:
            enter(ShardState::stopped);
            return;
        case CloseReason::resume:
            enter(ShardState::disconnected);
            diagnostics_.writeDiagnostic(base::levelInfo, "{}calling reconnect() now", prefix_);
            return scheduleReconnection(false, out);
        case CloseReason::identifyAnew:
            enter(ShardState::disconnected);
            return scheduleReconnection(true, out);
    }
}

void ShardMachine::scheduleReconnection(bool atOnce, Actions& out) {
    diagnostics_.writeDiagnostic(base::levelInfo, "{}called", prefix_);
    if (health_ != nullptr) health_->reconnectionStarted(now_);
    reconnecting_ = true;
    ownerAttempt_ = false;
    if (atOnce) backoffFresh_ = true;
    scheduleNext(out);
}

// The top of the reconnection loop. A connection that never proved healthy (it closed right
// after READY, say) counts as a failed attempt: the wait goes on growing instead of starting
// over.
void ShardMachine::scheduleNext(Actions& out) {
    enter(ShardState::backingOff);
    ShardClock::duration wait{};
    if (!backoffFresh_) {
        wait = backoff_;
        const auto cap =
            std::chrono::duration_cast<ShardClock::duration>(timings_.reconnectMaxWait);
        backoff_ = std::min(backoff_ * 2, cap);
    }
    backoffFresh_ = false;
    reconnectAt_ = now_ + wait;
    if (health_ != nullptr) health_->waitingToReconnect(now_, wait);
    if (wait == ShardClock::duration::zero()) startNextAttempt(now_, out);
}

void ShardMachine::startNextAttempt(Time now, Actions& out) {
    reconnectAt_.reset();
    diagnostics_.writeDiagnostic(base::levelInfo, "{}trying to reconnect to gateway", prefix_);
    diagnostics_.writeDiagnostic(base::levelInfo, "{}called", prefix_);
    beginAttempt(now, out);
}

void ShardMachine::on(const CloseAsked& event, Time, Actions& out) {
    // What the owner closes: nothing opens after it, and what is open now closes.
    diagnostics_.writeDiagnostic(base::levelInfo, "{}called", prefix_);
    reconnecting_ = false;
    reconnectAt_.reset();
    identifyPending_ = false;
    giveBackTurn(out);
    if (ownerAttempt_ && (opening() || state_ == ShardState::connecting)) {
        ownerAttempt_ = false;
        out.emplace_back(OpenFinished{fail(ErrorKind::cancelled, std::string(cancelledText))});
    }
    switch (state_) {
        case ShardState::fatallyClosed:
            return;
        case ShardState::closing:
            afterClose_ = CloseReason::stop;  // our close frame is out already
            return;
        case ShardState::active:
            diagnostics_.writeDiagnostic(base::levelInfo, "{}closing listening channel", prefix_);
            diagnostics_.writeDiagnostic(base::levelInfo, "{}sending close frame", prefix_);
            afterClose_ = CloseReason::stop;
            if (health_ != nullptr) health_->connectionEnded(event.code);
            enter(ShardState::closing);
            out.emplace_back(CloseSocket{event.code, true, false});
            return;
        default:
            if (connectionOpen_) {
                afterClose_ = CloseReason::stop;
                if (health_ != nullptr) health_->connectionEnded(event.code);
                enter(ShardState::closing);
                out.emplace_back(CloseSocket{std::nullopt, false, false});
                return;
            }
            enter(ShardState::stopped);
            return;
    }
}

}  // namespace pingbot::chat::gateway

namespace pingbot::chat::gateway {

GatewayPhase phaseOf(ShardState state) {
    switch (state) {
        case ShardState::disconnected:
            return GatewayPhase::closed;
        case ShardState::backingOff:
            return GatewayPhase::reconnecting;
        case ShardState::connecting:
        case ShardState::awaitingHello:
            return GatewayPhase::connecting;
        case ShardState::waitingForGrant:
        case ShardState::identifying:
            return GatewayPhase::identifying;
        case ShardState::resuming:
            return GatewayPhase::resuming;
        case ShardState::active:
            return GatewayPhase::connected;
        case ShardState::closing:
            return GatewayPhase::closing;
        case ShardState::stopped:
            return GatewayPhase::closedByUs;
        case ShardState::fatallyClosed:
            return GatewayPhase::fatallyClosed;
    }
    return GatewayPhase::closed;
}

}  // namespace pingbot::chat::gateway
