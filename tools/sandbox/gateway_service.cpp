/*
 * Plays the server side of a chat gateway over WebSocket: hello, identify, resume, heartbeats and
 * numbered dispatches, with faults on request. A `Link` stands for a connection and a `Slot` for a
 * session that can outlive it; while bound, the two point at each other. Clients come in through
 * opened() and received(), and a watcher thread polls for connections that have gone and hands
 * them to ended(). `lock_` guards the maps, and each slot's own lock keeps its dispatches in
 * order. Where both are held the slot's lock is taken first, so code holding `lock_` must release
 * it before locking a slot.
 */
#include "gateway_service.hpp"

#include <fmt/format.h>

#include <functional>
#include <random>
#include <vector>

#include "gateway_session.hpp"
#include "json_text.hpp"
#include "payload_texts.hpp"
#include "zlib_message.hpp"

namespace pingbot::sandbox {

namespace {

constexpr size_t sessionLimit = 32;  // sessions without a connection beyond this are forgotten
// Also the longest the watcher sleeps between two looks for connections that have gone.
constexpr auto watchPeriod = std::chrono::milliseconds(10);
// A ping flood writes this many frames at a time: few system calls, and still a small write.
constexpr uint64_t pingsPerWrite = 16;
constexpr std::string_view floodPingPayload = "flood";
// And a text flood this many dispatches.
constexpr uint64_t dispatchesPerWrite = 16;
// How long a flood waits for room in the socket before it looks whether it should stop.
constexpr auto floodWritableWait = std::chrono::milliseconds(100);

// Two 64-bit numbers, each padded to 16 hex digits, give an id of 32 characters. The generator is
// shared by all callers and is not safe to use from several threads at once, hence the lock.
std::string newSessionId() {
    static std::mutex lock;
    static std::mt19937_64 random{std::random_device{}()};
    std::lock_guard guard(lock);
    return fmt::format("{:016x}{:016x}", random(), random());
}

// The first 8 of the 32 digits, enough to tell sessions apart in the transcript.
std::string shortId(const std::string& sessionId) { return sessionId.substr(0, 8); }

// A flood takes its locks again and again at once: whoever else waits for one goes first, or a
// mutex that is not fair would leave them waiting until the flood is over.
void giveWay(const std::atomic<int>& waiting) {
    while (waiting.load() > 0) std::this_thread::yield();
}

// What a flood's sender returns when the socket had no room: none once the connection has gone,
// else no frames this time.
std::optional<uint64_t> noRoom(testing::ServerConnection& connection) {
    // A limit of zero makes this a look, not a wait. The 0 returned below keeps the flood's loop
    // going, which then checks its deadline and the stop flag again.
    if (connection.waitForDisconnect(std::chrono::milliseconds(0))) return std::nullopt;
    return 0;
}

// Counts a wait for a lock or a write that a flood gives way to.
class Waiting {
  public:
    // Counts from here to the end of the scope, so where the object is declared decides what a
    // flood gives way to: in send() the whole write, in Slot::take() only the wait for the lock.
    explicit Waiting(std::atomic<int>& count) : count_(count) { ++count_; }
    ~Waiting() { --count_; }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;

  private:
    std::atomic<int>& count_;
};

}  // namespace

// One live WebSocket connection.
struct GatewayService::Link {
    int index = 0;
    std::shared_ptr<testing::ServerConnection> connection;
    std::atomic<bool> acks{true};
    std::atomic<int> writers{0};    // writes waiting, which a flood on the link lets go first
    bool sandboxClosed = false;     // guarded by the service's lock
    std::shared_ptr<Slot> session;  // guarded by the service's lock
};

// One session and the connection it is bound to.
struct GatewayService::Slot {
    // `made` stays 0 until identify() enters the slot in `sessions_` and gives it the next number,
    // by which the oldest session is found later.
    explicit Slot(GatewaySession s, uint64_t n) : session(std::move(s)), made(n) {}
    std::mutex lock;  // orders the session's dispatches
    GatewaySession session;
    uint64_t made;                // guarded by the service's lock
    std::shared_ptr<Link> link;   // guarded by `lock`
    bool valid = true;            // guarded by `lock`
    std::atomic<int> waiting{0};  // for `lock`, which a text flood lets go first

    // Locks the session and counts the caller as waiting until it has the lock; the count drops on
    // return, while the lock goes on with the caller. Code that competes with a text flood should
    // lock through this, or the flood will not give way to it.
    std::unique_lock<std::mutex> take() {
        Waiting counted(waiting);
        return std::unique_lock(lock);
    }
};

GatewayService::GatewayService(GatewaySettings settings, ChatStore& store,
                               const SandboxClock& clock, Recorder& recorder,
                               Transcript& transcript)
    : settings_(std::move(settings)),
      store_(store),
      clock_(clock),
      recorder_(recorder),
      transcript_(transcript) {
    server_ = listen("main");
    if (settings_.resumeListener) resumeServer_ = listen("resume");
    // Started last, because the watcher reads `server_` and `resumeServer_` without a lock.
    watcher_ = std::thread([this] { watchConnections(); });
}

GatewayService::~GatewayService() {
    // This only tells the floods to end after the write at hand; they are joined when `floods_` is
    // destroyed.
    floods_.stop();
    {
        // The watcher tests `stopping_` under this lock, so setting it here cannot fall between
        // its test and its wait.
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    changed_.notify_all();
    // The watcher calls into both servers on every round, so it must have ended before they are
    // destroyed.
    watcher_.join();
    resumeServer_.reset();
    server_.reset();
    // A live connection's link and its session point at each other: let go of both.
    for (const auto& [id, slot] : sessions_) {
        std::lock_guard guard(slot->lock);
        slot->link.reset();
    }
    for (const auto& [key, link] : live_) link->session.reset();
}

// Starts one server whose callbacks lead into this object. `listener` is only a label, copied into
// the callback so that the recorder and the transcript can tell which address a connection came in
// at; both servers treat clients alike and share the same sessions.
std::unique_ptr<testing::WebSocketServer> GatewayService::listen(std::string listener) {
    testing::WebSocketServerOptions options;
    options.tls = settings_.tls;
    // The recorder keeps what is read; the server keeping every frame as well would grow without
    // bound (the pongs after a ping flood run into millions).
    options.keepRecords = false;
    options.onConnection = [this, listener](const std::shared_ptr<testing::ServerConnection>& c) {
        opened(c, listener);
    };
    options.onMessage = [this](testing::ServerConnection& c, const testing::ClientMessage& m) {
        received(c, m);
    };
    return std::make_unique<testing::WebSocketServer>(std::move(options));
}

std::string GatewayService::url() const {
    return fmt::format("{}://{}:{}", settings_.tls ? "wss" : "ws", settings_.host, server_->port());
}

// The address that READY gives the client for resuming. Without a resume listener it is the main
// one, so a client can follow it either way.
std::string GatewayService::resumeUrl() const {
    if (!resumeServer_) return url();
    return fmt::format("{}://{}:{}", settings_.tls ? "wss" : "ws", settings_.host,
                       resumeServer_->port());
}

bool GatewayService::send(Link& link, std::string_view payload, int64_t op, std::string_view name,
                          int64_t sequence, std::string messageId) {
    // Recorded before the write, so an entry shows that a frame was due to go out, not that the
    // client got it; the result tells whether the write worked.
    recorder_.addSent(SentRecord{link.index, clock_.millisecondsNow(), op, std::string(name),
                                 sequence, std::move(messageId)});
    Waiting counted(link.writers);
    // Each payload is compressed as a message of its own and goes out as a binary frame; without
    // compression it is a text frame.
    if (settings_.compress) return link.connection->sendBinary(zlibMessage(payload));
    return link.connection->sendText(payload);
}

// Starts a close but does not take the connection out of `live_`: the watcher does that once the
// peer has gone. It takes `lock_` itself, so it must not be called with that lock held.
void GatewayService::closeWith(Link& link, int code, const std::string& reason) {
    {
        std::lock_guard guard(lock_);
        // Set before the close frame goes out, as the watcher may see the connection end at once
        // and ended() reads this flag.
        link.sandboxClosed = true;
    }
    recorder_.noteSandboxClose(link.index, code);
    transcript_.event(fmt::format("connection {}: the sandbox closes it with code {}{}", link.index,
                                  code, reason.empty() ? "" : " (" + reason + ")"));
    Waiting counted(link.writers);
    (void)link.connection->sendClose(code, reason);
}

void GatewayService::opened(const std::shared_ptr<testing::ServerConnection>& connection,
                            const std::string& listener) {
    auto link = std::make_shared<Link>();
    link->connection = connection;
    // A new connection takes over the current setting, so a fault that stops ACKs for new
    // connections still holds after the client reconnects.
    link->acks.store(acksForNewConnections_.load());
    const auto& request = connection->request();
    link->index = recorder_.openConnection(clock_.millisecondsNow(), listener, request.target,
                                           request.headers);
    {
        std::lock_guard guard(lock_);
        // Entered before Hello is sent, because received() drops messages from a connection it
        // cannot find here. The link shares ownership of the connection, so the raw pointer used
        // as key stays valid as long as the entry does.
        live_[connection.get()] = link;
    }
    transcript_.event(fmt::format("connection {} opened{}", link->index,
                                  listener == "main" ? "" : " at the " + listener + " address"));
    send(*link, helloPayload(settings_.heartbeatInterval.count()), opHello);
}

// Handles one client message: finds its link, records the frame, then acts on the opcode. A
// payload that is no JSON object, or has no integer `op`, is recorded with op -1 and closes the
// connection with 4002.
void GatewayService::received(testing::ServerConnection& connection,
                              const testing::ClientMessage& message) {
    std::shared_ptr<Link> link;
    bool identified = false;
    {
        std::lock_guard guard(lock_);
        auto found = live_.find(&connection);
        if (found == live_.end()) return;
        link = found->second;
        // Noted under the lock, since `session` may be changed by a fault or by a resume on
        // another connection; the lock is released before anything is sent.
        identified = link->session != nullptr;
    }
    auto payload = JsonObject::parse(message.bytes);
    int64_t op = -1;
    bool decoded = false;
    if (payload) {
        if (auto value = payload->integer("op")) {
            op = *value;
            decoded = true;
        }
    }
    // Recorded before it is judged, so that refused messages show up too, and with the time it
    // arrived rather than the time it is handled.
    recorder_.addFrame(FrameRecord{link->index, clock_.millisecondsAt(message.time),
                                   message.kind == websocket::MessageKind::text ? "text" : "binary",
                                   op, message.bytes, std::nullopt});
    if (!decoded) return closeWith(*link, 4002, "Error while decoding payload.");

    switch (op) {
        case opHeartbeat:
            // Heartbeats are answered whether or not the client has identified. With ACKs stopped
            // the connection stays open and silent, which leaves it to the client to notice.
            if (link->acks.load()) send(*link, heartbeatAckPayload(), opHeartbeatAck);
            return;
        case opIdentify:
        case opResume: {
            auto data = payload->object("d");
            if (!data) return closeWith(*link, 4002, "Error while decoding payload.");
            std::string token = data->text("token").value_or("");
            // Checked before anything else about the request: a second identify with a wrong token
            // is closed with 4004, not 4005.
            if (token != settings_.authorization) {
                transcript_.event(fmt::format("connection {}: {} with a wrong token", link->index,
                                              op == opIdentify ? "identify" : "resume"));
                return closeWith(*link, 4004, "Authentication failed.");
            }
            if (op == opIdentify) {
                if (identified) return closeWith(*link, 4005, "Already authenticated.");
                std::optional<int64_t> intents = data->integer("intents");
                // A client that sends no intents gets all 64 bits set and so counts as subscribed
                // to everything.
                return identify(link, intents ? static_cast<uint64_t>(*intents) : ~uint64_t{0});
            }
            return resume(link, data->text("session_id").value_or(""),
                          data->integer("seq").value_or(0));
        }
        case opPresenceUpdate:
        case opVoiceStateUpdate:
        case opRequestGuildMembers:
            if (!identified) return closeWith(*link, 4003, "Not authenticated.");
            return;  // accepted; nothing in this guild changes
        default:
            return closeWith(*link, 4001, "Unknown opcode.");
    }
}

// Makes a session, binds it to the link and sends READY. A queued answer can change this: a
// `close` answer refuses before any session is made, while the other kinds let READY go out and
// then take the session away.
void GatewayService::identify(const std::shared_ptr<Link>& link, uint64_t intents) {
    // Taken for every identify that passed the token check, so each of those uses up one count of
    // a queued answer.
    std::optional<IdentifyAnswer> answer = takeIdentifyAnswer();
    if (answer && answer->kind == IdentifyAnswer::Kind::close) {
        transcript_.event(fmt::format("connection {}: identify refused", link->index));
        return closeWith(*link, answer->code, answer->reason);
    }
    auto slot = std::make_shared<Slot>(GatewaySession(newSessionId(), intents), 0);
    // Held from before the session can be seen until READY is out, so that no dispatch for it
    // goes ahead of READY.
    std::unique_lock sessionGuard(slot->lock);
    {
        std::lock_guard guard(lock_);
        // Numbered under `lock_`, so the order of `made` is the order in which sessions entered
        // the map.
        slot->made = ++sessionsMade_;
        sessions_[slot->session.id()] = slot;
        link->session = slot;
        // Forget the oldest sessions that no connection holds once there are too many.
        while (sessions_.size() > sessionLimit) {
            // Looks for the lowest `made` among sessions that no live link points to. With 33
            // sessions of which numbers 1 and 4 are held, number 2 goes. If all 33 are held,
            // `oldest` stays at the end and the map is left above the limit.
            auto oldest = sessions_.end();
            for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
                bool held = false;
                for (const auto& [key, live] : live_) held = held || live->session == it->second;
                if (!held && (oldest == sessions_.end() || it->second->made < oldest->second->made))
                    oldest = it;
            }
            if (oldest == sessions_.end()) break;
            sessions_.erase(oldest);
        }
    }
    recorder_.setSession(link->index, slot->session.id());
    slot->link = link;
    const auto& ready = slot->session.append(
        "READY", readyData(store_.botUser(), slot->session.id(), store_.guildId(), resumeUrl()));
    send(*link, ready.payload, opDispatch, ready.name, ready.sequence);
    // Unlocked here and not at the end of the scope, because detach() below takes the same mutex,
    // which a thread cannot lock twice.
    sessionGuard.unlock();
    transcript_.event(fmt::format("connection {}: identify -> READY, session {}", link->index,
                                  shortId(slot->session.id())));
    if (!answer) return;
    // The session is gone before the client can use it: it must identify once more.
    detach(link, false);
    if (answer->kind == IdentifyAnswer::Kind::readyThenInvalidSession) {
        transcript_.event(
            fmt::format("connection {}: sending Invalid Session (op 9, not resumable) after READY",
                        link->index));
        send(*link, invalidSessionPayload(false), opInvalidSession);
    } else {
        transcript_.event(fmt::format("connection {}: session forgotten after READY", link->index));
        closeWith(*link, answer->code, answer->reason);
    }
}

// Hands out the front answer once per call until its count is used up. With counts 0 and 2 queued,
// the first call drops the 0 and takes the 2 down to 1, the second takes it to 0 and removes it,
// and the third returns none.
std::optional<IdentifyAnswer> GatewayService::takeIdentifyAnswer() {
    std::lock_guard guard(lock_);
    while (!identifyAnswers_.empty() && identifyAnswers_.front().count <= 0)
        identifyAnswers_.pop_front();
    if (identifyAnswers_.empty()) return std::nullopt;
    IdentifyAnswer answer = identifyAnswers_.front();
    if (--identifyAnswers_.front().count <= 0) identifyAnswers_.pop_front();
    return answer;
}

void GatewayService::queue(IdentifyAnswer answer) {
    std::lock_guard guard(lock_);
    identifyAnswers_.push_back(std::move(answer));
}

// Unbinds the link from its session; without one it does nothing. A resumable session stays in
// `sessions_` and goes on collecting dispatches for a later Resume. Otherwise it is erased and
// marked invalid, as deliver() or resume() may already hold a pointer to the slot from before.
void GatewayService::detach(const std::shared_ptr<Link>& link, bool resumable) {
    std::shared_ptr<Slot> slot;
    {
        std::lock_guard guard(lock_);
        slot = std::move(link->session);
        link->session.reset();
        if (slot && !resumable) sessions_.erase(slot->session.id());
    }
    if (!slot) return;
    auto guard = slot->take();
    // Only if the session is still bound here: a Resume may have moved it to another connection
    // since `lock_` was released.
    if (slot->link == link) slot->link.reset();
    if (!resumable) slot->valid = false;
}

// Leaves the connection open and without a new binding, so the client can identify on it instead
// of reconnecting.
void GatewayService::refuseResume(const std::shared_ptr<Link>& link, const std::string& why) {
    transcript_.event(
        fmt::format("connection {}: resume refused ({}) -> Invalid Session", link->index, why));
    send(*link, invalidSessionPayload(false), opInvalidSession);
}

// Moves a session to this link, replays what the client missed after `sequence`, then sends
// RESUMED. The slot's lock is held throughout, so new messages wait in deliver() and cannot go out
// between the replayed ones.
void GatewayService::resume(const std::shared_ptr<Link>& link, const std::string& sessionId,
                            int64_t sequence) {
    std::shared_ptr<Slot> slot;
    {
        std::lock_guard guard(lock_);
        auto found = sessions_.find(sessionId);
        if (found != sessions_.end()) slot = found->second;
    }
    if (!slot) return refuseResume(link, "unknown session");

    auto sessionGuard = slot->take();
    // Checked again under the slot's lock, since detach() may have ended the session after it was
    // found in the map.
    if (!slot->valid) return refuseResume(link, "session invalidated");
    auto missed = slot->session.after(sequence);
    if (!missed) return refuseResume(link, "too much was missed");
    std::shared_ptr<Link> previous = slot->link;
    slot->link = link;
    {
        std::lock_guard guard(lock_);
        // The connection that held the session before loses it but is not closed. It then counts
        // as not identified, and a text flood running on it ends.
        if (previous && previous != link && previous->session == slot) previous->session.reset();
        link->session = slot;
    }
    recorder_.setSession(link->index, slot->session.id());
    for (const auto& dispatch : *missed) {
        send(*link, dispatch.payload, opDispatch, dispatch.name, dispatch.sequence,
             dispatch.messageId);
    }
    // Appended after `missed` was worked out, so it is not replayed here, yet it takes a number in
    // the session like any other dispatch.
    const auto& resumed = slot->session.append("RESUMED", resumedData());
    send(*link, resumed.payload, opDispatch, resumed.name, resumed.sequence);
    transcript_.event(
        fmt::format("connection {}: resume session {} after seq {} -> {} replayed, RESUMED",
                    link->index, shortId(slot->session.id()), sequence, missed->size()));
}

// Sends a chat message to every valid session that subscribed to guild messages. The slots are
// copied under `lock_` and then locked one by one, because a slot must not be locked while `lock_`
// is held; a session made after the copy does not get this message.
void GatewayService::deliver(const ChatMessageRecord& message) {
    std::vector<std::shared_ptr<Slot>> slots;
    {
        std::lock_guard guard(lock_);
        for (const auto& [id, slot] : sessions_) slots.push_back(slot);
    }
    if (slots.empty()) return;
    // The bot's own messages, and those that mention it, keep their text even without the
    // Message Content intent.
    const std::string& botId = store_.botUser().id;
    const bool withContent =
        settings_.messageContent || message.author.id == botId || mentions(message, botId);
    // Built once for all sessions; only the number that append() adds differs between them.
    const std::string data = messageObjectJson(message, true, withContent);
    for (const auto& slot : slots) {
        auto guard = slot->take();
        if (!slot->valid || !slot->session.subscribed(guildMessagesIntent)) continue;
        const auto& dispatch = slot->session.append("MESSAGE_CREATE", data, message.id);
        // Kept for a Resume even when no connection holds the session now.
        if (slot->link)
            send(*slot->link, dispatch.payload, opDispatch, dispatch.name, dispatch.sequence,
                 message.id);
    }
}

// Unlike deliver(), this asks for no intent. Sessions without a connection keep the interaction
// for a Resume but are not counted, so the result is the number of sessions it was sent to,
// whether or not the write worked.
int GatewayService::deliverInteraction(const std::string& data) {
    std::vector<std::shared_ptr<Slot>> slots;
    {
        std::lock_guard guard(lock_);
        for (const auto& [id, slot] : sessions_) slots.push_back(slot);
    }
    int reached = 0;
    for (const auto& slot : slots) {
        auto guard = slot->take();
        if (!slot->valid) continue;
        const auto& dispatch = slot->session.append("INTERACTION_CREATE", data);
        if (slot->link) {
            send(*slot->link, dispatch.payload, opDispatch, dispatch.name, dispatch.sequence);
            ++reached;
        }
    }
    return reached;
}

// Applies a fault to every connection live at this moment and returns how many there were. The
// settings for new connections are changed first, so that one opened in the meantime already
// follows them.
int GatewayService::apply(const GatewayFault& fault) {
    if (fault.kind == GatewayFault::Kind::stopHeartbeatAcks && fault.newConnectionsToo) {
        acksForNewConnections_.store(false);
        transcript_.event("heartbeat ACKs stopped for new connections too");
    } else if (fault.kind == GatewayFault::Kind::heartbeatAcks) {
        acksForNewConnections_.store(true);
        transcript_.event("heartbeat ACKs again");
    }
    // Copied so that `lock_` is free again: detach(), closeWith() and flood() take it themselves.
    std::vector<std::shared_ptr<Link>> links;
    {
        std::lock_guard guard(lock_);
        for (const auto& [key, link] : live_) links.push_back(link);
    }
    for (const auto& link : links) {
        switch (fault.kind) {
            case GatewayFault::Kind::stopHeartbeatAcks:
                link->acks.store(false);
                transcript_.event(
                    fmt::format("connection {}: heartbeat ACKs stopped", link->index));
                break;
            case GatewayFault::Kind::heartbeatAcks:
                link->acks.store(true);
                break;
            case GatewayFault::Kind::reconnect:
                transcript_.event(
                    fmt::format("connection {}: sending Reconnect (op 7)", link->index));
                send(*link, reconnectPayload(), opReconnect);
                break;
            case GatewayFault::Kind::invalidSession: {
                // Detached before the client is told, so that a Resume sent in answer already
                // meets the new state.
                detach(link, fault.resumable);
                transcript_.event(fmt::format("connection {}: sending Invalid Session (op 9, {})",
                                              link->index,
                                              fault.resumable ? "resumable" : "not resumable"));
                send(*link, invalidSessionPayload(fault.resumable), opInvalidSession);
                break;
            }
            case GatewayFault::Kind::close:
                closeWith(*link, fault.code, fault.reason);
                break;
            case GatewayFault::Kind::drop:
                transcript_.event(fmt::format("connection {}: the sandbox drops it", link->index));
                // Does not set `sandboxClosed`, so unless the client had sent a close frame, the
                // transcript will say that the connection ended without one.
                link->connection->drop();
                break;
            case GatewayFault::Kind::halfClose:
                transcript_.event(fmt::format(
                    "connection {}: the sandbox stops sending on it (half-close)", link->index));
                link->connection->halfClose();
                break;
            case GatewayFault::Kind::pingFlood:
            case GatewayFault::Kind::textFlood:
                flood(link, fault);
                break;
        }
    }
    return static_cast<int>(links.size());
}

// Prepares a sender for the kind of flood and leaves the loop to `floods_`. The sender shares
// ownership of the link, so the connection object outlives its entry in `live_`. Flood frames
// bypass send(): the recorder gets only the start, the end and the total.
void GatewayService::flood(const std::shared_ptr<Link>& link, const GatewayFault& fault) {
    const bool pings = fault.kind == GatewayFault::Kind::pingFlood;
    const auto milliseconds = fault.duration.count();
    const int record =
        recorder_.floodStarted(link->index, pings ? "ping_flood" : "text_flood",
                               static_cast<double>(milliseconds), clock_.millisecondsNow());
    std::function<std::optional<uint64_t>()> sendOne;
    if (pings) {
        transcript_.event(fmt::format("connection {}: ping flood for {} ms, reading nothing",
                                      link->index, milliseconds));
        link->connection->pauseReading(fault.duration);
        std::string burst;
        for (uint64_t i = 0; i < pingsPerWrite; ++i)
            burst += testing::webSocketFrame(testing::WsOpcode::ping, floodPingPayload);
        // The burst is built once and sent again and again. Each write counts as 16 pings, so 100
        // writes are reported as 1600.
        sendOne = [link, burst = std::move(burst)]() -> std::optional<uint64_t> {
            if (!link->connection->waitWritable(floodWritableWait))
                return noRoom(*link->connection);
            giveWay(link->writers);
            if (!link->connection->sendRaw(burst)) return std::nullopt;
            return pingsPerWrite;
        };
    } else {
        transcript_.event(fmt::format("connection {}: text flood (TYPING_START) for {} ms",
                                      link->index, milliseconds));
        std::shared_ptr<Slot> slot;
        {
            std::lock_guard guard(lock_);
            // Read once: the flood stays with the session bound now, even if the client identifies
            // or resumes another later.
            slot = link->session;
        }
        const auto now = WallClock::now();
        std::string data = typingStartData(
            store_.userNamed("typist").id, store_.defaultChannelId(), store_.guildId(),
            std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
        // Without a session there is nothing to number the dispatches: the flood ends at once.
        sendOne = [this, link, slot, data = std::move(data)]() -> std::optional<uint64_t> {
            if (!slot) return std::nullopt;
            // Room first: the session's lock must not be held while the client reads nothing.
            if (!link->connection->waitWritable(floodWritableWait))
                return noRoom(*link->connection);
            if (!floodDispatch(*link, *slot, data)) return std::nullopt;
            return dispatchesPerWrite;
        };
    }
    auto finished = [this, index = link->index, record, pings](uint64_t frames) {
        recorder_.floodEnded(record, clock_.millisecondsNow(), frames);
        transcript_.event(fmt::format("connection {}: {} flood over, {} {} sent", index,
                                      pings ? "ping" : "text", frames,
                                      pings ? "pings" : "dispatches"));
    };
    // `finished` is passed as a copy because it is needed here too: start() does not call it on
    // failure, and the flood's record would otherwise never be ended.
    if (!floods_.start(fault.duration, std::move(sendOne), finished)) finished(0);
}

// Numbers and writes 16 dispatches under one hold of the session's lock, so they reach the client
// in order and no message slips in among them. Returns false when the write fails or the session
// has left the link, which ends the flood.
bool GatewayService::floodDispatch(Link& link, Slot& slot, const std::string& data) {
    // Must come before the lock: those counted in `waiting` need that very lock, so giving way
    // while holding it would never end.
    giveWay(slot.waiting);
    giveWay(link.writers);
    std::lock_guard guard(slot.lock);
    // The session has left this connection (resumed elsewhere, or gone): so has the flood.
    if (!slot.valid || slot.link.get() != &link) return false;
    std::string frames;
    for (uint64_t i = 0; i < dispatchesPerWrite; ++i) {
        const auto& dispatch = slot.session.append("TYPING_START", data);
        frames +=
            settings_.compress
                ? testing::webSocketFrame(testing::WsOpcode::binary, zlibMessage(dispatch.payload))
                : testing::webSocketFrame(testing::WsOpcode::text, dispatch.payload);
    }
    return link.connection->sendRaw(frames);
}

void GatewayService::stopFloods() { floods_.stop(); }

int GatewayService::floodsRunning() const { return floods_.running(); }

// Records the end of a connection and unbinds its session. The watcher calls it without `lock_`,
// after taking the link out of `live_`. The session stays in `sessions_`, so the client can still
// resume it.
void GatewayService::ended(const std::shared_ptr<Link>& link) {
    auto& connection = *link->connection;
    std::optional<int> code = connection.closeCodeReceived();
    double endedMs = clock_.millisecondsNow();
    if (code) {
        auto closeTime = connection.closeTimeReceived();
        // The time the close frame came in, if known; `endedMs` is later, as the watcher notices
        // the end only on its next round.
        double closeMs = closeTime ? clock_.millisecondsAt(*closeTime) : endedMs;
        recorder_.addFrame(FrameRecord{link->index, closeMs, "close", -1, {}, code});
    }
    recorder_.endConnection(link->index, endedMs, code);

    std::shared_ptr<Slot> slot;
    bool sandboxClosed = false;
    {
        std::lock_guard guard(lock_);
        slot = link->session;
        sandboxClosed = link->sandboxClosed;
    }
    if (slot) {
        auto guard = slot->take();
        // This also breaks the circle of shared pointers between link and slot. A session already
        // resumed elsewhere is left with its new connection.
        if (slot->link == link) slot->link.reset();
    }
    // The client's code goes first: if the client answers a close from the sandbox with its own
    // close frame, the transcript names the client's code.
    if (code) {
        transcript_.event(
            fmt::format("connection {} closed by the client with code {}", link->index, *code));
    } else if (sandboxClosed) {
        transcript_.event(
            fmt::format("connection {} ended after the sandbox's close", link->index));
    } else {
        transcript_.event(fmt::format("connection {} ended without a close frame", link->index));
    }
}

// Runs on `watcher_` until the destructor sets `stopping_`. Lost connections do not signal
// `changed_`, so each round waits at most 10 ms and then asks every live connection. Those still
// live at the stop never reach ended(), and the destructor unbinds them itself.
void GatewayService::watchConnections() {
    std::unique_lock guard(lock_);
    while (!stopping_) {
        changed_.wait_for(guard, watchPeriod, [&] { return stopping_; });
        if (stopping_) return;
        guard.unlock();
        // Connections are followed here, not through the servers' queues: empty them.
        while (server_->waitForConnection(std::chrono::milliseconds(0))) {
        }
        while (resumeServer_ && resumeServer_->waitForConnection(std::chrono::milliseconds(0))) {
        }
        guard.lock();
        std::vector<std::shared_ptr<Link>> gone;
        for (auto it = live_.begin(); it != live_.end();) {
            if (it->second->connection->waitForDisconnect(std::chrono::milliseconds(0))) {
                gone.push_back(it->second);
                it = live_.erase(it);
            } else {
                ++it;
            }
        }
        if (gone.empty()) continue;
        // ended() takes `lock_` and slot locks, so it must run with `lock_` released. The links in
        // `gone` have already left the map, so no later round handles them again.
        guard.unlock();
        for (const auto& link : gone) ended(link);
        changed_.notify_all();
        guard.lock();
    }
}

// A lost connection still counts until the watcher's next round has removed it.
int GatewayService::liveConnections() const {
    std::lock_guard guard(lock_);
    return static_cast<int>(live_.size());
}

// Returns true at once when there are none, and false if some are still live when `limit` runs
// out. The watcher wakes it after each round that removed a connection.
bool GatewayService::waitForNoConnections(std::chrono::milliseconds limit) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, limit, [&] { return live_.empty(); });
}

// Lists the sessions as a JSON array, `[]` when there are none, with `"connection":null` for one
// that waits for a Resume. Each slot is locked in turn, so the entries need not show the same
// instant.
std::string GatewayService::sessionsJson() const {
    std::vector<std::shared_ptr<Slot>> slots;
    {
        std::lock_guard guard(lock_);
        for (const auto& [id, slot] : sessions_) slots.push_back(slot);
    }
    std::string out = "[";
    for (const auto& slot : slots) {
        auto guard = slot->take();
        // `out` holds just the opening bracket before the first entry, so a length above 1 means
        // that a comma is due.
        if (out.size() > 1) out += ',';
        out += fmt::format(R"({{"id":{},"sequence":{},"connection":{}}})",
                           jsonString(slot->session.id()), slot->session.sequence(),
                           slot->link ? std::to_string(slot->link->index) : "null");
    }
    return out + "]";
}

}  // namespace pingbot::sandbox
