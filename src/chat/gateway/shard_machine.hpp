#pragma once
// One shard's side of the gateway protocol as a machine without I/O, locks or threads: events go
// in with the time they happened, actions come out for the driver (Shard) to carry out. The
// machine owns the session (id, resume address, sequence number), the back-off and every rule of
// the protocol: when to identify or resume and where, which closes refuse the bot, when a
// connection counts as healthy, and what is answered with which close code. Its state changes in
// enter() alone; it writes its diagnostic lines itself, named by shard when sharded.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/diagnostics.hpp"
#include "base/result.hpp"
#include "chat/gateway/gateway_phase.hpp"
#include "chat/gateway/gateway_settings.hpp"
#include "chat/gateway/identify_settings.hpp"
#include "chat/model/gateway_message.hpp"
#include "health/shard_state.hpp"

namespace pingbot::chat::gateway {

using ShardClock = std::chrono::steady_clock;

enum class ShardState {
    disconnected,     // no connection and none asked for (attempts() says how many failed)
    backingOff,       // waiting before the next attempt of a reconnection
    connecting,       // looking the gateway up and dialling it
    awaitingHello,    // dialled; the first message must be Hello
    waitingForGrant,  // Hello read; the Identify waits for its turn in the identify queue
    identifying,      // Identify sent; waiting for the first event
    resuming,         // Resume sent; waiting for the first event
    active,           // the first event has come; heartbeats run
    closing,          // our close frame is out (or the socket is being closed); the pause
    stopped,          // closed because the owner asked; a new open may follow
    fatallyClosed,    // the service refused the bot; nothing leaves this state
};

[[nodiscard]] std::string_view shardStateName(ShardState state);

// Why a connection ends, as the machine decides what comes next.
enum class CloseReason {
    resume,        // the session stays: the next connection resumes it
    identifyAnew,  // the session is gone: the next connection identifies
    stop,          // the owner asked, or the service refused the bot: nothing follows
};

// Which payload a Send carries, so that a failed write is reported as what it was.
enum class PayloadKind { heartbeat, heartbeatReply, identify, resume };

// ---- events -----------------------------------------------------------------------------------

// The owner's open: one attempt, its outcome told in OpenFinished; with `retry`, no outcome is
// told and failed attempts back off and try again, as after a loss.
struct OpenAsked {
    bool retry = false;
};
struct LookedUp {             // the answer to LookUp
    Result<std::string> url;  // the lookup's "url", or its error
};
struct Dialled {       // the answer to Dial
    Result<> outcome;  // the dial's error, if any
};
struct MessageRead {                         // a decoded message of the current connection
    model::GatewayMessage message;           // op, s, t and d
    std::optional<SessionStart> readyStart;  // what event delivery took from a READY
};
struct MessageUndecodable {  // a message that could not be decoded (the driver wrote the line)
    Error error;
    bool tooBig = false;  // over the size bound: the connection must close with 1009
};
struct ReadFailed {  // read() failed for good: the peer's close frame, the stream's end, ...
    Error error;
};
struct WriteFailed {
    PayloadKind kind;
    Error error;
};
struct Tick {};  // a deadline passed (see deadline()); also a read that timed out
struct Turn {    // the identify queue's answer to AskTurn
    bool granted = false;
    ShardClock::time_point retryAt{};  // when not granted: ask again then
};
struct CloseAsked {  // the owner closes with this code; no open begins after it
    int code = 1000;
};
struct SocketClosed {};  // the driver has carried out a CloseSocket
struct ThreadFailed {    // an exception on the shard's thread (the driver wrote the line)
};

using ShardEvent =
    std::variant<OpenAsked, LookedUp, Dialled, MessageRead, MessageUndecodable, ReadFailed,
                 WriteFailed, Tick, Turn, CloseAsked, SocketClosed, ThreadFailed>;

// ---- actions ----------------------------------------------------------------------------------

struct LookUp {};  // answer with LookedUp
struct Dial {      // answer with Dialled
    std::string url;
};
struct Send {
    std::string payload;
    PayloadKind kind;
};
struct AskTurn {  // ask the identify queue for this shard's turn; answer with Turn
    bool reconnection = false;
};
struct ReturnTurn {};  // a turn granted but not used: give it back
// The one close path: a close frame with `code` when there is one, a pause when asked, the
// socket's close; then answer with SocketClosed.
struct CloseSocket {
    std::optional<int> code;
    bool pause = false;
    bool notify = false;  // the disconnect notification follows the close
};
struct NotifyConnected {};
// The owner's open (or the first of a reconnection) has an outcome.
struct OpenFinished {
    Result<> outcome;
};
// The service refused the bot after the first open: the owner ends the process.
struct Refused {
    Error error;
};

using ShardAction = std::variant<LookUp, Dial, Send, AskTurn, ReturnTurn, CloseSocket,
                                 NotifyConnected, OpenFinished, Refused>;

// Where a shard stands on Discord's side.
struct ShardIdentity {
    int id = 0;
    int count = 1;
    [[nodiscard]] bool sharded() const { return count > 1; }
};

class ShardMachine {
  public:
    // `health`: told of the machine's transitions on its virtual time; null: nobody is told.
    ShardMachine(ShardIdentity identity, const GatewayTimings& timings, std::string authorization,
                 const IdentifySettings& identify, const base::Diagnostics& diagnostics,
                 health::ShardState* health = nullptr);

    // Feeds one event that happened at `now`; the actions to carry out, in order.
    [[nodiscard]] std::vector<ShardAction> handle(const ShardEvent& event,
                                                  ShardClock::time_point now);

    // The next time a Tick is due (a heartbeat, the first message's limit, a turn to ask for,
    // the end of a back-off); none when the machine waits for events alone.
    [[nodiscard]] std::optional<ShardClock::time_point> deadline() const;

    [[nodiscard]] ShardState state() const { return state_; }
    // A connection is open (dialled and not yet closed): the driver reads from it.
    [[nodiscard]] bool connectionOpen() const { return connectionOpen_; }
    [[nodiscard]] int attempts() const { return attempts_; }
    [[nodiscard]] int64_t lastSequence() const { return sequence_; }
    [[nodiscard]] const std::string& sessionId() const { return sessionId_; }
    [[nodiscard]] const std::string& gatewayUrl() const { return gatewayUrl_; }
    [[nodiscard]] const std::string& resumeUrl() const { return resumeUrl_; }
    [[nodiscard]] ShardClock::duration backoff() const { return backoff_; }
    [[nodiscard]] const ShardIdentity& identity() const { return identity_; }
    // The Identify this shard sends: the session's settings, with "shard" when sharded.
    [[nodiscard]] IdentifySettings identifySettings() const;
    // "shard 3/16: " for a sharded session, else "": the start of each of its lines.
    [[nodiscard]] const std::string& linePrefix() const { return prefix_; }

  private:
    using Actions = std::vector<ShardAction>;
    using Time = ShardClock::time_point;

    void enter(ShardState next);
    void on(const OpenAsked&, Time now, Actions& out);
    void on(const LookedUp& event, Time now, Actions& out);
    void on(const Dialled& event, Time now, Actions& out);
    void on(const MessageRead& event, Time now, Actions& out);
    void on(const MessageUndecodable& event, Time now, Actions& out);
    void on(const ReadFailed& event, Time now, Actions& out);
    void on(const WriteFailed& event, Time now, Actions& out);
    void on(const Tick&, Time now, Actions& out);
    void on(const Turn& event, Time now, Actions& out);
    void on(const CloseAsked& event, Time now, Actions& out);
    void on(const SocketClosed&, Time now, Actions& out);
    void on(const ThreadFailed&, Time now, Actions& out);

    [[nodiscard]] bool opening() const;
    void beginAttempt(Time now, Actions& out);
    void dial(Time now, Actions& out);
    void onHello(const model::GatewayMessage& message, Time now, Actions& out);
    void introduce(Time now, Actions& out);
    void sendIdentify(Actions& out);
    void onFirstEvent(const model::GatewayMessage& message, Actions& out);
    void handleMessage(const MessageRead& event, Time now, Actions& out);
    void onInvalidSession(const model::GatewayMessage& message, Time now, Actions& out);
    void heartbeat(Time now, Actions& out);
    void recordSequence(const model::GatewayMessage& message);
    void keepSession(const SessionStart& start);
    void forgetSession();
    void markHealthy();
    // An attempt fails: the owner is told, or the reconnection backs off and tries again.
    void failAttempt(Error error, Actions& out, bool identifyAnew = false);
    // The connection ends (our close path), and what follows it. `endedWith`: the close code the
    // health side counts, when not `code` (the service's, or 1006 for no close frame).
    void closeConnection(int code, CloseReason reason, Actions& out,
                         std::optional<int> endedWith = std::nullopt);
    void refuse(const Error& error, const std::string& line, Actions& out);
    void scheduleReconnection(bool atOnce, Actions& out);
    void scheduleNext(Actions& out);
    void startNextAttempt(Time now, Actions& out);
    void askTurn(Actions& out);
    void pollIdentify(Time now, Actions& out);
    void giveBackTurn(Actions& out);

    const ShardIdentity identity_;
    const GatewayTimings& timings_;
    const std::string authorization_;
    const IdentifySettings& identify_;
    const base::Diagnostics& diagnostics_;
    const std::string prefix_;
    health::ShardState* const health_;

    ShardState state_ = ShardState::disconnected;
    bool connectionOpen_ = false;
    bool ownerAttempt_ = false;  // the attempt under way is the owner's open
    bool reconnecting_ = false;  // a reconnection runs (its attempts back off)
    CloseReason afterClose_ = CloseReason::stop;
    bool closeForOwner_ = false;  // the close under way is the owner's

    // The session and where it lives.
    std::string gatewayUrl_;  // the looked-up address, query included; "" until looked up
    std::string sessionId_;
    std::string resumeUrl_;  // READY's address, query included; "" when none or refused
    int64_t sequence_ = 0;

    // The attempt under way.
    std::string connectionUrl_;
    bool resuming_ = false;
    bool atResumeAddress_ = false;
    bool turnWanted_ = false;       // a turn was asked for and not yet used
    bool turnWaitWritten_ = false;  // the line about the wait for it is out
    Time firstMessageBy_{};
    std::chrono::milliseconds interval_{0};

    // The active connection.
    bool sessionStarted_ = false;  // READY or RESUMED on this connection
    Time lastAck_{};
    Time nextHeartbeat_{};
    bool identifyPending_ = false;  // an Identify after op 9 waits for its turn
    std::optional<Time> identifyNotBefore_;
    std::optional<Time> turnRetryAt_;
    int invalidSessions_ = 0;  // op 9 in a row without a healthy connection

    // The reconnection loop.
    int attempts_ = 0;
    ShardClock::duration backoff_{};
    bool backoffFresh_ = false;  // the last connection proved healthy: reconnect at once
    std::optional<Time> reconnectAt_;
    Time now_{};  // the time of the event being handled
};

// The phase the owner sees for a state.
[[nodiscard]] GatewayPhase phaseOf(ShardState state);

}  // namespace pingbot::chat::gateway
