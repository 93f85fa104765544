#pragma once
// The sandbox's gateway: a WebSocket server that talks to clients as the service does. Hello on
// connect; Identify gets READY with a new session; Resume gets the dispatches the session
// missed, then RESUMED (or Invalid Session when it cannot resume); each Heartbeat gets an ACK.
// Every session that subscribed to guild messages gets MESSAGE_CREATE for each new message;
// every session gets INTERACTION_CREATE for each interaction.
// Faults are injected on the live connections, or queued for the next Identify payloads; what
// happens is recorded and shown in the transcript. The fast-gateway faults flood a connection
// for a while, paced by its socket, so that the sandbox itself never holds more than a frame of
// a flood.
//
// READY's "resume_gateway_url" is the main address, or, with a resume listener, the address of
// a second listener of the same gateway (same sessions), as the service hands out another host
// for resuming.
//
// Protocol errors close the connection as the service does: 4001 unknown opcode, 4002 a
// payload that does not decode, 4003 a payload before Identify, 4004 a wrong token, 4005 a
// second Identify.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "chat_store.hpp"
#include "gateway_floods.hpp"
#include "recorder.hpp"
#include "testkit/websocket_server.hpp"
#include "time_texts.hpp"
#include "transcript.hpp"

namespace pingbot::sandbox {

struct GatewaySettings {
    std::string authorization;  // the "token" Identify and Resume must carry: "Bot " + token
    std::chrono::milliseconds heartbeatInterval{41'250};
    bool compress = false;  // every payload as a zlib binary message, Hello included
    std::optional<testing::WebSocketServerOptions::Tls> tls;
    std::string host = "127.0.0.1";
    // Without it, other people's messages arrive with their text and extras stripped, as for an
    // application that lacks the privileged Message Content intent (but for those that mention
    // the bot).
    bool messageContent = true;
    bool resumeListener = false;  // a second listener, handed out as READY's resume address
};

struct GatewayFault {
    enum class Kind {
        stopHeartbeatAcks,  // the live connections get no more ACKs (new connections do, unless
                            // newConnectionsToo)
        heartbeatAcks,      // every connection, live or new, gets its ACKs again
        reconnect,          // op 7
        invalidSession,     // op 9; unless resumable, the session is gone
        close,              // a close frame with `code` and `reason`
        drop,               // the TCP connection ends without a close frame
        halfClose,          // the sandbox stops sending (TCP FIN, no close frame), still reads
        // For `duration`, ping frames as fast as the socket takes them, and nothing read
        // meanwhile: the client's pongs back up on its side. Then it reads (and drops) them.
        pingFlood,
        // For `duration`, TYPING_START dispatches (which a client subscribed to guild messages
        // only has no use for) as fast as the socket takes them, with their sequence numbers;
        // reading, heartbeat ACKs and the dispatch of new messages go on between them.
        textFlood,
    };
    Kind kind = Kind::reconnect;
    bool resumable = false;
    bool newConnectionsToo = false;  // stopHeartbeatAcks: also every connection opened later
    int code = 4000;
    std::string reason;
    std::chrono::milliseconds duration{1'000};  // of a flood
};

// How one of the next Identify payloads (with the right token) is answered instead of READY
// alone.
struct IdentifyAnswer {
    enum class Kind {
        close,                    // a close frame with `code` and `reason`, no READY
        readyThenInvalidSession,  // READY, then at once op 9 false: the session is gone
        readyThenClose,  // READY, then at once a close frame; the session is forgotten, so a
                         // Resume of it is refused
    };
    Kind kind = Kind::close;
    int code = 4000;
    std::string reason;
    int count = 1;  // for this many Identify payloads
};

class GatewayService {
  public:
    GatewayService(GatewaySettings settings, ChatStore& store, const SandboxClock& clock,
                   Recorder& recorder, Transcript& transcript);
    ~GatewayService();
    GatewayService(const GatewayService&) = delete;
    GatewayService& operator=(const GatewayService&) = delete;

    // "ws://host:port" (wss with TLS), as the REST lookup hands it out.
    [[nodiscard]] std::string url() const;
    // READY's "resume_gateway_url": the resume listener's address, or url() without one.
    [[nodiscard]] std::string resumeUrl() const;

    // MESSAGE_CREATE for `message` to every session subscribed to guild messages.
    void deliver(const ChatMessageRecord& message);

    // INTERACTION_CREATE with `data` to every session, whatever its intents (kept for a Resume
    // where no connection holds it now); how many live connections it went to.
    int deliverInteraction(const std::string& data);

    // Applies the fault to every live connection; returns how many there were.
    int apply(const GatewayFault& fault);
    // Queues an answer for the next Identify payloads, after those queued before.
    void queue(IdentifyAnswer answer);

    // Ends the floods under way after the frame at hand and starts no more, as the sandbox
    // stops.
    void stopFloods();

    [[nodiscard]] int liveConnections() const;
    [[nodiscard]] int floodsRunning() const;
    // True once no connection is live; false when `limit` passed first.
    bool waitForNoConnections(std::chrono::milliseconds limit);
    // [{"id":...,"sequence":...,"connection":index or null},...]
    [[nodiscard]] std::string sessionsJson() const;

  private:
    struct Link;
    struct Slot;

    std::unique_ptr<testing::WebSocketServer> listen(std::string listener);
    void opened(const std::shared_ptr<testing::ServerConnection>& connection,
                const std::string& listener);
    void received(testing::ServerConnection& connection, const testing::ClientMessage& message);
    void identify(const std::shared_ptr<Link>& link, uint64_t intents);
    void resume(const std::shared_ptr<Link>& link, const std::string& sessionId, int64_t sequence);
    void refuseResume(const std::shared_ptr<Link>& link, const std::string& why);
    std::optional<IdentifyAnswer> takeIdentifyAnswer();
    // Unbinds the link's session; unless `resumable`, the session is gone for good.
    void detach(const std::shared_ptr<Link>& link, bool resumable);
    bool send(Link& link, std::string_view payload, int64_t op, std::string_view name = {},
              int64_t sequence = 0, std::string messageId = {});
    void flood(const std::shared_ptr<Link>& link, const GatewayFault& fault);
    // A few TYPING_START of a text flood in the session, in one write; false once the session
    // has left the link.
    bool floodDispatch(Link& link, Slot& slot, const std::string& data);
    void closeWith(Link& link, int code, const std::string& reason);
    void watchConnections();
    void ended(const std::shared_ptr<Link>& link);

    GatewaySettings settings_;
    ChatStore& store_;
    const SandboxClock& clock_;
    Recorder& recorder_;
    Transcript& transcript_;
    // Whether a connection opened from now on gets heartbeat ACKs.
    std::atomic<bool> acksForNewConnections_{true};

    mutable std::mutex lock_;  // never held while a session's lock is taken
    std::condition_variable changed_;
    std::map<const testing::ServerConnection*, std::shared_ptr<Link>> live_;
    std::map<std::string, std::shared_ptr<Slot>> sessions_;
    uint64_t sessionsMade_ = 0;
    std::deque<IdentifyAnswer> identifyAnswers_;
    bool stopping_ = false;

    std::thread watcher_;
    // Their threads call in; joined after the servers have ended, which ends their writes.
    GatewayFloods floods_;
    // Their threads call in: made last, ended first.
    std::unique_ptr<testing::WebSocketServer> server_;
    std::unique_ptr<testing::WebSocketServer> resumeServer_;  // with a resume listener only
};

}  // namespace pingbot::sandbox
