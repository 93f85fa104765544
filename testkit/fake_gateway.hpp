#pragma once
// A Discord-like gateway peer for tests, behind an in-memory WebSocket connection: the gateway
// code under test dials it through SessionOptions::dialer. By default it behaves like the
// service (Hello, READY for Identify, RESUMED for Resume, an ACK for each Heartbeat); tests turn
// those off or script their own answers, and read every frame the client sent, with its time.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "websocket/websocket.hpp"

namespace pingbot::testing {

using Clock = std::chrono::steady_clock;

// A frame the client sent.
struct PeerFrame {
    int connection = 0;  // 0 for the first dial, 1 for the second, ...
    bool isClose = false;
    int closeCode = 0;    // for a close frame (1005 when its payload was empty)
    std::string payload;  // the text message, or the close frame's payload bytes
    int64_t op = -1;      // "op" of a text payload, -1 when it is not JSON
    std::string data;     // raw "d" of a text payload
    Clock::time_point time;
};

class FakeGateway;

// What the peer sends on one connection.
class PeerConnection {
  public:
    void sendText(std::string text);
    void sendBinary(std::string bytes);
    void sendClose(int code, std::string reason = {});
    void drop();  // the stream to the client ends without a close frame; its writes still arrive
    void breakWrites();  // from now on every write of the client fails
    void throwOnRead();  // the client's next read throws std::bad_alloc, as when memory runs out
    [[nodiscard]] int index() const { return index_; }
    [[nodiscard]] bool closedByClient() const;

  private:
    friend class FakeGateway;
    friend class MemoryConnection;
    struct Item {
        enum Kind { data, close, end } kind;
        websocket::WebSocketMessage message;
        int code = 0;
        std::string reason;
    };
    PeerConnection(FakeGateway& owner, int index) : owner_(owner), index_(index) {}
    void push(Item item);

    FakeGateway& owner_;
    int index_;
    std::deque<Item> toClient_;                          // guarded by owner_.lock_
    bool clientClosed_ = false;                          // the client called close()
    bool closeReceived_ = false;                         // the client met our close frame
    bool closeSent_ = false;                             // the client wrote its close frame
    std::optional<websocket::ReceivedClose> closeSeen_;  // the close frame the client read
    bool writesBroken_ = false;
    bool throwOnRead_ = false;
};

class FakeGateway {
  public:
    struct Options {
        int64_t heartbeatIntervalMs = 41250;
        bool sendHello = true;
        bool answerIdentify = true;  // READY with sessionId and the bot user
        bool answerResume = true;    // RESUMED
        bool ackHeartbeats = true;
        bool compress = false;  // send every message as a zlib binary message
        std::string sessionId = "session-1";
        std::string botUserId = "100";
        std::string resumeGatewayUrl;  // READY's "resume_gateway_url"; left out when empty
        int failingDials = 0;          // the first N dials fail
    };

    // Called for every frame the client sends, before the default answers; return true when
    // the frame has been answered (the default answer is then skipped).
    using FrameHook = std::function<bool(PeerConnection&, const PeerFrame&)>;

    explicit FakeGateway(Options options);
    explicit FakeGateway(const std::function<void(Options&)>& configure);
    FakeGateway() : FakeGateway(Options{}) {}
    ~FakeGateway();

    // Put into SessionOptions::dialer.
    [[nodiscard]] websocket::WebSocketDialer dialer();

    void setFrameHook(FrameHook hook);
    void setOptions(const std::function<void(Options&)>& change);

    // Waits for the first frame after `from` (an index into frames()) that the predicate accepts.
    std::optional<PeerFrame> waitForFrame(
        const std::function<bool(const PeerFrame&)>& accept,
        std::chrono::milliseconds limit = std::chrono::seconds(10), size_t from = 0);
    // Waits until `count` dials were made.
    bool waitForDials(int count, std::chrono::milliseconds limit = std::chrono::seconds(10));

    [[nodiscard]] std::vector<PeerFrame> frames() const;
    [[nodiscard]] std::vector<std::string> dialedUrls() const;
    [[nodiscard]] std::vector<Clock::time_point> dialTimes() const;
    [[nodiscard]] std::vector<std::vector<std::pair<std::string, std::string>>> dialHeaders() const;
    // The latest connection (null before the first dial).
    [[nodiscard]] std::shared_ptr<PeerConnection> latest() const;
    // Sends a dispatch on the latest connection with the next sequence number.
    void dispatch(const std::string& name, const std::string& data);
    [[nodiscard]] int64_t lastSequenceSent() const;

    // A READY dispatch's "d" for the configured session and bot user.
    [[nodiscard]] std::string readyData() const;
    // The payload the peer sends for op/s/t/d, zlib-compressed when the options say so.
    void sendPayload(PeerConnection& to, int64_t op, const std::string& data,
                     const std::string& name = {}, int64_t sequence = 0);

  private:
    friend class PeerConnection;
    friend class MemoryConnection;
    void received(PeerConnection& from, PeerFrame frame);

    mutable std::mutex lock_;
    std::condition_variable changed_;
    Options options_;
    FrameHook hook_;
    std::vector<PeerFrame> frames_;
    std::vector<std::shared_ptr<PeerConnection>> connections_;
    std::vector<std::string> urls_;
    std::vector<Clock::time_point> dialTimes_;
    std::vector<std::vector<std::pair<std::string, std::string>>> headers_;
    int64_t sequence_ = 0;
};

// zlib-compresses `text` as one complete stream.
[[nodiscard]] std::string zlibCompress(const std::string& text);

}  // namespace pingbot::testing
