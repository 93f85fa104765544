#pragma once
// An HTTP CONNECT proxy on 127.0.0.1 for tests: it tunnels to the requested host:port, checks
// Basic credentials when configured, can refuse with a chosen status line, and records every
// CONNECT request it received.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pingbot::testing {

struct ProxyRequest {
    std::string requestLine;                     // "CONNECT 127.0.0.1:1234 HTTP/1.1"
    std::string target;                          // "127.0.0.1:1234"
    std::map<std::string, std::string> headers;  // names lower-cased
};

class ConnectProxy {
  public:
    struct Options {
        std::optional<std::string> requiredUser;  // with requiredPassword: demand Basic credentials
        std::optional<std::string> requiredPassword;
        std::optional<std::string> refusalStatusLine;  // e.g. "HTTP/1.1 403 Forbidden By Test"
        // Host names the proxy itself resolves, to addresses: a CONNECT to "name:port" is dialled
        // at "address:port" (e.g. {"discord.sandbox.test", "127.0.0.1"}), with no name lookup.
        std::map<std::string, std::string> hostAliases;
    };

    explicit ConnectProxy(Options options = {});
    ~ConnectProxy();
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    [[nodiscard]] int port() const { return port_; }
    // "http://127.0.0.1:<port>" (with "user:password@" when credentials are required).
    [[nodiscard]] std::string url() const;
    [[nodiscard]] std::vector<ProxyRequest> requests() const;

  private:
    void acceptLoop();
    void serve(int client);

    Options options_;
    int listenFd_ = -1;
    int port_ = 0;
    int wakePipe_[2] = {-1, -1};
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    mutable std::mutex lock_;
    std::vector<ProxyRequest> requests_;
    std::vector<std::thread> tunnels_;
};

}  // namespace pingbot::testing
