#pragma once
// A WebSocket server on 127.0.0.1 for tests and the sandbox: plain TCP or TLS, an upgrade
// answer that a test can script (or break, delay or withhold), and a record of every frame a
// client sent, with its mask bit and arrival time. wslay's frame codec reads the client's
// frames; what the server sends is framed here, so a test can also send broken or split frames.
// The server never trusts its client: garbage or a connection cut mid-frame only ends that
// connection. Its threads end with the server.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "websocket/websocket.hpp"

namespace pingbot::testing {

using Clock = std::chrono::steady_clock;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct WsOpcode {
    static constexpr int continuation = 0x0, text = 0x1, binary = 0x2, close = 0x8, ping = 0x9,
                         pong = 0xa;
};

// One frame as it goes on the wire: unmasked unless a mask is given (servers do not mask).
[[nodiscard]] std::string webSocketFrame(int opcode, std::string_view payload, bool fin = true,
                                         int rsv = 0, std::optional<uint32_t> mask = std::nullopt);

// The upgrade request as received.
struct UpgradeRequest {
    std::string requestLine;  // "GET /?v=9&encoding=json HTTP/1.1"
    std::string target;       // "/?v=9&encoding=json"
    HeaderList headers;       // in the order received, names as sent

    // The first header of that name (compared without regard to case), or none.
    [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

// How the server answers an upgrade request.
struct HandshakeScript {
    enum class Accept { correct, wrong, missing };
    int status = 101;
    std::optional<std::string> upgrade = "websocket";  // none: the header is left out
    std::optional<std::string> connection = "Upgrade";
    Accept accept = Accept::correct;
    HeaderList extraHeaders;             // e.g. {"Sec-WebSocket-Extensions", "permessage-deflate"}
    std::chrono::milliseconds delay{0};  // wait before answering
    bool neverAnswer = false;            // keep the connection open and say nothing
    std::string bytesAfterAnswer;        // written together with the answer: first frame bytes
};

struct ClientFrame {
    int opcode = 0;
    bool fin = true;
    int rsv = 0;
    bool masked = false;
    std::string payload;  // unmasked
    Clock::time_point time;
};

struct ClientMessage {
    websocket::MessageKind kind = websocket::MessageKind::text;
    std::string bytes;
    Clock::time_point time;  // arrival of its final frame
};

class WebSocketServer;

// One accepted connection. Send calls may come from any thread; they return false once the
// connection is gone.
class ServerConnection {
  public:
    ~ServerConnection();
    ServerConnection(const ServerConnection&) = delete;
    ServerConnection& operator=(const ServerConnection&) = delete;

    [[nodiscard]] const UpgradeRequest& request() const { return request_; }

    bool sendText(std::string_view text) { return sendFrame(WsOpcode::text, text); }
    bool sendBinary(std::string_view bytes) { return sendFrame(WsOpcode::binary, bytes); }
    bool sendPing(std::string_view payload = {}) { return sendFrame(WsOpcode::ping, payload); }
    // A close frame with the code as two bytes and the reason; no code: an empty payload.
    bool sendClose(std::optional<int> code = 1000, std::string_view reason = {});
    bool sendFrame(int opcode, std::string_view payload, bool fin = true, int rsv = 0);
    // Bytes as they are, e.g. a frame cut in pieces or one that breaks the rules.
    bool sendRaw(std::string_view bytes);
    // Waits until the socket has room for more bytes; false when `limit` passed first or the
    // connection is gone. A sender that must not block while it holds a lock waits here first.
    bool waitWritable(std::chrono::milliseconds limit);
    // Ends the TCP connection without a close frame (and, under TLS, without close_notify).
    void drop();
    // Ends the server's sending side (a TCP FIN, under TLS after close_notify) without a close
    // frame, and goes on reading: the client reads the end of the stream while its own writes
    // still arrive. Later sends fail.
    void halfClose();
    // Stops reading from the socket for a while, so that the client's writes back up.
    void pauseReading(std::chrono::milliseconds duration);
    // Ends a pause at once: what backed up is read, in order.
    void resumeReading();

    // The next data message not yet taken.
    std::optional<ClientMessage> waitForMessage(std::chrono::milliseconds limit);
    // The first recorded frame that `accept` takes.
    std::optional<ClientFrame> waitForFrame(const std::function<bool(const ClientFrame&)>& accept,
                                            std::chrono::milliseconds limit);
    [[nodiscard]] std::vector<ClientFrame> frames() const;
    // The code of the client's close frame (1005 for an empty payload), once one arrived.
    [[nodiscard]] std::optional<int> closeCodeReceived() const;
    // When the client's close frame arrived; kept whether or not frames are recorded.
    [[nodiscard]] std::optional<Clock::time_point> closeTimeReceived() const;
    // True once the connection has ended (the client left, or drop(), or the server stopped).
    bool waitForDisconnect(std::chrono::milliseconds limit);
    // What the client did wrong on the wire (an unmasked frame, a bad sequence), if anything.
    [[nodiscard]] std::optional<std::string> violation() const;

  private:
    friend class WebSocketServer;
    struct Transport;
    struct Settings;

    ServerConnection(int fd, std::shared_ptr<const Settings> settings);
    void serve(WebSocketServer& server, const std::shared_ptr<ServerConnection>& self);
    bool handshake(WebSocketServer& server);
    void readFrames();
    bool receiveSome(bool& ended, short& events);
    void frameChunk(int opcode, bool fin, int rsv, bool masked, uint64_t length,
                    std::string_view data);
    void completeFrame(ClientFrame frame);
    void noteViolation(std::string text);
    bool waitReadable(short events, int timeoutMs);
    void stop();

    std::shared_ptr<const Settings> settings_;
    UpgradeRequest request_;
    int wakeFd_ = -1;    // readable once the server stops
    int resumeFd_ = -1;  // readable once resumeReading() cut a pause short

    std::mutex writeLock_;  // one writer at a time, so a retried TLS write is never interleaved
    std::mutex ioLock_;     // the socket and TLS state
    std::unique_ptr<Transport> transport_;
    std::string inbound_;  // received, not yet framed
    size_t inboundOffset_ = 0;

    // Frame assembly, on the connection's own thread only.
    bool inFrame_ = false;
    uint64_t frameLeft_ = 0;
    ClientFrame current_;
    std::optional<ClientMessage> partial_;
    std::atomic<bool> closeSent_{false};  // set by sendClose on any thread
    std::atomic<Clock::rep> readingPausedUntil_{0};
    bool finished_ = false;  // the frame loop should end

    mutable std::mutex stateLock_;
    std::condition_variable changed_;
    std::vector<ClientFrame> frames_;
    std::deque<ClientMessage> messages_;
    std::optional<int> closeCode_;
    std::optional<Clock::time_point> closeTime_;
    std::optional<std::string> violation_;
    bool disconnected_ = false;
};

struct WebSocketServerOptions {
    struct Tls {
        std::string certificatePath;  // PEM
        std::string keyPath;          // PEM
    };
    HandshakeScript handshake;
    // When set, chooses the answer for each request (overrides `handshake`).
    std::function<HandshakeScript(const UpgradeRequest&)> chooseHandshake;
    std::optional<Tls> tls;
    bool answerPings = true;  // pong with the ping's payload
    bool echoClose = true;    // answer a client's close frame with one carrying its code, then end
    bool keepRecords = true;  // keep frames and messages for frames() and waitForMessage()
    // Called on the connection's thread after the upgrade, before its frames are read: return
    // promptly.
    std::function<void(const std::shared_ptr<ServerConnection>&)> onConnection;
    // Called on the connection's thread for each data message.
    std::function<void(ServerConnection&, const ClientMessage&)> onMessage;
};

class WebSocketServer {
  public:
    explicit WebSocketServer(WebSocketServerOptions options = {});
    ~WebSocketServer();
    WebSocketServer(const WebSocketServer&) = delete;
    WebSocketServer& operator=(const WebSocketServer&) = delete;

    [[nodiscard]] int port() const { return port_; }
    // "ws://127.0.0.1:<port>/" (wss:// with TLS).
    [[nodiscard]] std::string url() const;

    // The next upgraded connection not yet taken, or null when `limit` passed first.
    std::shared_ptr<ServerConnection> waitForConnection(std::chrono::milliseconds limit);
    // Every upgrade request received, answered or not.
    [[nodiscard]] std::vector<UpgradeRequest> requests() const;
    bool waitForRequests(size_t count, std::chrono::milliseconds limit);

  private:
    friend class ServerConnection;
    void acceptLoop();
    void recordRequest(const UpgradeRequest& request);
    void announce(const std::shared_ptr<ServerConnection>& connection);

    std::shared_ptr<const ServerConnection::Settings> settings_;
    int listenFd_ = -1;
    int port_ = 0;
    int wakeFd_ = -1;
    std::thread acceptor_;

    mutable std::mutex lock_;
    std::condition_variable changed_;
    bool stopping_ = false;
    std::vector<std::pair<std::shared_ptr<ServerConnection>, std::thread>> connections_;
    std::deque<std::shared_ptr<ServerConnection>> untaken_;
    std::vector<UpgradeRequest> requests_;
};

}  // namespace pingbot::testing
