/*
 * Speaks just enough HTTP/1.1 over plain sockets for a test's handler to decide, request by
 * request, whether to answer, delay or close the connection. The listener thread accepts
 * connections and gives each its own thread, which reads a request, records it, calls the handler,
 * waits out the delay and writes the reply. Records, counters and open descriptors are shared
 * under lock_; changed_ tells waiting tests of progress and delayed replies of the shutdown.
 * Destruction relies on an order: wake the connections, end the listener, then join the connection
 * threads.
 */
#include "testkit/raw_http_server.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <stdexcept>

namespace pingbot::testing {

namespace {

bool sameText(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
        return std::tolower(x) == std::tolower(y);
    });
}

// Reads more bytes into `buffer`; false at the end of the stream or on an error.
bool readMore(int fd, std::string& buffer) {
    char chunk[16384];
    for (;;) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n > 0) {
            buffer.append(chunk, static_cast<size_t>(n));
            return true;
        }
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
}

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; a SIGPIPE could
        // end the whole test process. send may take only part, so the loop goes on with the rest.
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// One request off the front of `buffer`, reading more as needed; none when the peer closed or
// sent something that is not a request.
std::optional<RawRequest> readRequest(int fd, std::string& buffer) {
    size_t headEnd;
    // `buffer` outlives the call and may already hold the next request, so it is searched before
    // anything is read.
    while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (!readMore(fd, buffer)) return std::nullopt;
    }
    // These views point into `buffer` and become invalid when it grows, so the head is parsed
    // completely before more of the body is read.
    std::string_view head(buffer.data(), headEnd);
    RawRequest request;
    size_t lineEnd = head.find("\r\n");
    std::string_view requestLine = head.substr(0, lineEnd);
    size_t firstBlank = requestLine.find(' ');
    size_t secondBlank = requestLine.find(' ', firstBlank + 1);
    // For "POST /a HTTP/1.1" the blanks are at 4 and 7, giving a method of 4 characters and a
    // target of 7 - 4 - 1 = 2, "/a".
    if (firstBlank == std::string_view::npos || secondBlank == std::string_view::npos) {
        return std::nullopt;
    }
    request.method = std::string(requestLine.substr(0, firstBlank));
    request.target = std::string(requestLine.substr(firstBlank + 1, secondBlank - firstBlank - 1));
    size_t contentLength = 0;
    // lineEnd is the line break before the header being read. The head excludes the final blank
    // line, so the last header has no break after it and npos ends the loop; a request without
    // headers skips it.
    while (lineEnd != std::string_view::npos) {
        size_t next = head.find("\r\n", lineEnd + 2);
        std::string_view line =
            head.substr(lineEnd + 2, next == std::string_view::npos ? std::string_view::npos
                                                                    : next - lineEnd - 2);
        size_t colon = line.find(':');
        if (colon != std::string_view::npos && sameText(line.substr(0, colon), "Content-Length")) {
            // strtoull skips the blank after the colon and gives 0 when no number follows. Without
            // this header the body counts as empty.
            contentLength = std::strtoull(std::string(line.substr(colon + 1)).c_str(), nullptr, 10);
        }
        lineEnd = next;
    }
    // With a head of 40 bytes and a length of 5, the body starts at 44 and the request ends at 49.
    // Bytes beyond that stay in `buffer` for the next call.
    size_t total = headEnd + 4 + contentLength;
    while (buffer.size() < total) {
        if (!readMore(fd, buffer)) return std::nullopt;
    }
    request.body = buffer.substr(headEnd + 4, contentLength);
    buffer.erase(0, total);
    return request;
}

}  // namespace

RawHttpServer::RawHttpServer(Handler handler) : handler_(std::move(handler)) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port is left at 0, so the system picks a free one and getsockname reads it back.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listenFd_ < 0 ||
        ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listenFd_, 512) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (listenFd_ >= 0) ::close(listenFd_);
        throw std::runtime_error("raw HTTP server: cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
    // Started last, so the failures above throw while there is no thread to join.
    listener_ = std::thread([this] { acceptLoop(); });
}

RawHttpServer::~RawHttpServer() {
    {
        // acceptLoop checks stopping_ under the same lock, so a connection accepted meanwhile is
        // either in openFds_ and shut down here, or closed there.
        std::lock_guard lock(lock_);
        stopping_ = true;
        for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);  // wakes the threads in recv
    }
    changed_.notify_all();
    ::shutdown(listenFd_, SHUT_RDWR);  // wakes accept
    // The listening descriptor is closed only after this join, so its number cannot be reused
    // while accept4 may still be using it.
    listener_.join();
    ::close(listenFd_);
    // No thread is added once the listener has ended.
    for (std::thread& thread : connectionThreads_) thread.join();
}

std::string RawHttpServer::origin() const { return fmt::format("http://127.0.0.1:{}/", port_); }

void RawHttpServer::acceptLoop() {
    for (;;) {
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // These errors concern a single attempt, so the loop goes on accepting.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;  // shut down
        }
        // Small replies leave at once instead of waiting for earlier data to be acknowledged.
        int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        std::lock_guard lock(lock_);
        if (stopping_) {
            ::close(fd);
            return;
        }
        int connection = static_cast<int>(accepted_++);
        openFds_.insert(fd);
        // A high-water mark: it does not fall when connections close.
        peak_ = std::max(peak_, openFds_.size());
        changed_.notify_all();
        // The thread object stays in the list after its connection ends and is joined by the
        // destructor.
        connectionThreads_.emplace_back([this, fd, connection] { serve(fd, connection); });
    }
}

void RawHttpServer::serve(int fd, int connection) {
    std::string buffer;
    for (int number = 0;; ++number) {
        std::optional<RawRequest> request = readRequest(fd, buffer);
        if (!request) break;
        request->connection = connection;
        request->onConnection = number;
        {
            std::lock_guard lock(lock_);
            // Recorded before the handler runs, so a test can see a request whose reply is still
            // being delayed. The handler is called without the lock and may run on several
            // connections at once.
            requests_.push_back(*request);
        }
        changed_.notify_all();
        RawReply reply = handler_(*request);
        {
            std::unique_lock lock(lock_);
            // True only when the server is stopping, in which case the reply is dropped. A delay
            // that simply runs out gives false and the reply goes on.
            if (changed_.wait_for(lock, reply.delay, [this] { return stopping_; })) break;
        }
        // The client sees the connection close, after the delay, without a response.
        if (!reply.answer) break;
        // The length tells the client where the body ends, so the connection can carry another
        // request. Status 429 with body "{}" gives "HTTP/1.1 429 Scripted" and a Content-Length of
        // 2.
        std::string answer = fmt::format(
            "HTTP/1.1 {} Scripted\r\nContent-Type: application/json\r\nContent-Length: "
            "{}\r\n\r\n{}",
            reply.status, reply.body.size(), reply.body);
        if (!writeAll(fd, answer) || !reply.keepOpen) break;
    }
    closeConnection(fd);
}

void RawHttpServer::closeConnection(int fd) {
    {
        // Erasing and closing happen under one lock, so the destructor cannot shut down a number
        // that the system has already given to something else.
        std::lock_guard lock(lock_);
        openFds_.erase(fd);
        ::close(fd);
    }
    changed_.notify_all();
}

std::vector<RawRequest> RawHttpServer::requests() const {
    std::lock_guard lock(lock_);
    return requests_;
}

size_t RawHttpServer::connectionsAccepted() const {
    std::lock_guard lock(lock_);
    return accepted_;
}

size_t RawHttpServer::openConnections() const {
    std::lock_guard lock(lock_);
    return openFds_.size();
}

size_t RawHttpServer::peakOpenConnections() const {
    std::lock_guard lock(lock_);
    return peak_;
}

bool RawHttpServer::waitForRequests(size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(lock_);
    return changed_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

bool RawHttpServer::waitForOpenConnectionsAtMost(size_t count,
                                                 std::chrono::milliseconds limit) const {
    std::unique_lock lock(lock_);
    // Looks at the present moment only: before the first connection is accepted, waiting for at
    // most 0 succeeds at once.
    return changed_.wait_for(lock, limit, [&] { return openFds_.size() <= count; });
}

}  // namespace pingbot::testing
