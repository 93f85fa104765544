#pragma once
// A bare HTTP/1.1 server on 127.0.0.1 for tests of the HTTP client's connections: one thread per
// connection, requests read with Content-Length bodies, and a handler that decides for each one
// whether to answer (after a delay) or to close the connection without a word. It counts the
// connections open at once, as the client's descriptors are what a test of the pool is about.
// Its threads end with the server, interrupting any delay.
//
//   RawHttpServer server([](const RawRequest& r) { return RawReply{.delay = 100ms}; });
//   ... client against server.origin() ...
//   EXPECT_LE(server.peakOpenConnections(), 8u);

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace pingbot::testing {

struct RawRequest {
    int connection = 0;    // 0-based, in the order the connections were accepted
    int onConnection = 0;  // 0-based number of this request on its connection
    std::string method;
    std::string target;
    std::string body;
};

struct RawReply {
    bool answer = true;  // false: close the connection as soon as the request has been read
    int status = 200;
    std::string body = "{}";
    std::chrono::milliseconds delay{0};  // waited before answering (or before closing)
    bool keepOpen = true;                // false: close the connection right after the answer
};

class RawHttpServer {
  public:
    using Handler = std::function<RawReply(const RawRequest&)>;

    explicit RawHttpServer(Handler handler);
    ~RawHttpServer();
    RawHttpServer(const RawHttpServer&) = delete;
    RawHttpServer& operator=(const RawHttpServer&) = delete;

    [[nodiscard]] int port() const { return port_; }
    [[nodiscard]] std::string origin() const;  // "http://127.0.0.1:PORT/"

    [[nodiscard]] std::vector<RawRequest> requests() const;
    [[nodiscard]] size_t connectionsAccepted() const;
    // Connections accepted and not yet closed by either side.
    [[nodiscard]] size_t openConnections() const;
    // The most connections that were open at one time.
    [[nodiscard]] size_t peakOpenConnections() const;

    // Each waits until its condition holds; false when `limit` passed first.
    bool waitForRequests(size_t count, std::chrono::milliseconds limit) const;
    bool waitForOpenConnectionsAtMost(size_t count, std::chrono::milliseconds limit) const;

  private:
    void acceptLoop();
    void serve(int fd, int connection);
    void closeConnection(int fd);

    Handler handler_;
    int listenFd_ = -1;
    int port_ = 0;
    std::thread listener_;

    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    std::vector<std::thread> connectionThreads_;
    std::set<int> openFds_;
    size_t accepted_ = 0;
    size_t peak_ = 0;
    std::vector<RawRequest> requests_;
};

}  // namespace pingbot::testing
