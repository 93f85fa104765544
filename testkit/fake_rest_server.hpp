#pragma once
// A Discord-like REST service for tests, on 127.0.0.1 with a port the system chooses: it answers
// each request from a queue of scripted answers for its path (or from a default handler) and
// records every request as it arrived. HTTP, or HTTPS with a given certificate and key.
//
//   FakeRestServer server;
//   server.script("/api/v9/channels/1/messages", {.status = 429, .body =
//   R"({"retry_after":0.1})"}); options.serviceOrigin = server.origin();  //
//   "http://127.0.0.1:PORT/"
//   ... server.requests() ...
//
// The reason phrase of each status line is the standard one for its code.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace pingbot::testing {

using Clock = std::chrono::steady_clock;

struct Answer {
    int status = 200;
    std::vector<std::pair<std::string, std::string>>
        headers{};  // sent as given, after the status line
    std::string body = "{}";
    std::string contentType = "application/json";  // "" sends none
    std::chrono::milliseconds delay{0};            // waited before the status line is sent
};

struct RecordedRequest {
    std::string method;
    std::string path;    // without the query
    std::string target;  // path and query, as on the request line
    std::vector<std::pair<std::string, std::string>> headers;  // every header received
    std::string body;           // the bytes received (after any transfer decoding)
    Clock::time_point arrival;  // when the whole request had been read
    int connection = 0;  // 0-based number of the TCP connection it came on, in order of first use

    // The value of the first header of that name (compared without case), or none.
    [[nodiscard]] std::optional<std::string> header(const std::string& name) const;
};

class FakeRestServer {
  public:
    struct Tls {
        std::string certificatePath;  // PEM
        std::string keyPath;          // PEM
    };

    FakeRestServer();                  // HTTP
    explicit FakeRestServer(Tls tls);  // HTTPS
    ~FakeRestServer();                 // stops, interrupting any delay in progress
    FakeRestServer(const FakeRestServer&) = delete;
    FakeRestServer& operator=(const FakeRestServer&) = delete;

    // Queues an answer for the next request to `path` (without query); answers are used in order.
    void script(const std::string& path, Answer answer);
    void script(const std::string& path, const std::vector<Answer>& answers);
    // Answers requests that find no scripted answer (by default 404 with Discord's error object).
    void setDefault(std::function<Answer(const RecordedRequest&)> handler);

    [[nodiscard]] int port() const { return port_; }
    // "http://127.0.0.1:PORT/" or "https://127.0.0.1:PORT/".
    [[nodiscard]] std::string origin() const;

    [[nodiscard]] std::vector<RecordedRequest> requests() const;
    // Distinct TCP connections that carried requests so far.
    [[nodiscard]] size_t connectionCount() const;
    // Waits until `count` requests have arrived; false when `limit` passed first.
    bool waitForRequests(size_t count, std::chrono::milliseconds limit) const;

  private:
    struct Server;
    void start();
    Answer answerFor(RecordedRequest& request);

    std::unique_ptr<Server> server_;
    bool tls_ = false;
    int port_ = 0;
    std::thread listener_;

    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    std::map<std::string, std::deque<Answer>> scripted_;
    std::function<Answer(const RecordedRequest&)> default_;
    std::vector<RecordedRequest> requests_;
    std::map<std::pair<std::string, int>, int> connections_;  // remote address and port -> number
};

}  // namespace pingbot::testing
