/*
 * Runs a small CONNECT proxy on threads: one accepts clients, and each client is served on a
 * thread of its own from header block to closed tunnel. A request is parsed and recorded first,
 * then refused or connected upstream, after which bytes are copied both ways. The request list and
 * the thread list are shared under one mutex. A pipe that the waiting loops poll beside their
 * sockets is what lets the destructor end them before it joins the threads.
 */
#include "testkit/connect_proxy.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>

namespace pingbot::testing {

namespace {

std::string lower(std::string text) {
    // The lambda takes unsigned char because std::tolower is undefined for negative values other
    // than EOF.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string base64(const std::string& bytes) {
    // Base64 needs four characters for every three bytes begun, and EVP_EncodeBlock adds a NUL.
    // Five bytes need 4 * (7 / 3) + 1 = 9; the call returns 8, and the resize cuts the NUL off.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

bool sendAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed peer into an error return instead of a SIGPIPE that would end the test process.
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

int connectTo(const std::string& target, const std::map<std::string, std::string>& aliases) {
    // The last colon splits off the port, because a bracketed IPv6 host has colons of its own.
    auto colon = target.rfind(':');
    if (colon == std::string::npos) return -1;
    std::string host = target.substr(0, colon);
    // The alias is looked up before the brackets are removed, so a key for an IPv6 host needs
    // them, and an aliased address may carry them too. getaddrinfo wants the bare address.
    if (auto alias = aliases.find(host); alias != aliases.end()) host = alias->second;
    std::string port = target.substr(colon + 1);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return -1;
    int fd = -1;
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
        ::close(fd);
        // Resetting the descriptor makes the function return -1 when the last address fails, not a
        // number that is already closed.
        fd = -1;
    }
    ::freeaddrinfo(found);
    return fd;
}

}  // namespace

ConnectProxy::ConnectProxy(Options options) : options_(std::move(options)) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // The port stays zero, so the kernel picks a free one; getsockname below reads back which.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listenFd_, 64) != 0) {
        throw std::runtime_error("proxy: cannot listen");
    }
    socklen_t length = sizeof address;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    if (::pipe2(wakePipe_, O_CLOEXEC) != 0) throw std::runtime_error("proxy: pipe");
    // The thread starts last because acceptLoop uses the listening socket and the pipe at once.
    acceptor_ = std::thread([this] { acceptLoop(); });
}

ConnectProxy::~ConnectProxy() {
    // No one reads the byte from the pipe, so it stays readable and this single write wakes every
    // loop that polls it. The acceptor is joined first; after that no new tunnel thread can
    // appear.
    stopping_ = true;
    (void)!::write(wakePipe_[1], "x", 1);
    acceptor_.join();
    std::vector<std::thread> tunnels;
    {
        // The threads are moved out and joined without the lock, since a serve call may still need
        // it to record its request.
        std::lock_guard guard(lock_);
        tunnels.swap(tunnels_);
    }
    for (auto& t : tunnels) t.join();
    ::close(listenFd_);
    ::close(wakePipe_[0]);
    ::close(wakePipe_[1]);
}

std::string ConnectProxy::url() const {
    std::string credentials;
    if (options_.requiredUser)
        credentials = *options_.requiredUser + ":" + options_.requiredPassword.value_or("") + "@";
    return "http://" + credentials + "127.0.0.1:" + std::to_string(port_);
}

std::vector<ProxyRequest> ConnectProxy::requests() const {
    std::lock_guard guard(lock_);
    return requests_;
}

void ConnectProxy::acceptLoop() {
    while (!stopping_) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) <= 0) continue;
        // The wake pipe is looked at before the listening socket, so a client arriving during
        // shutdown is not accepted.
        if (fds[1].revents != 0) break;
        int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        std::lock_guard guard(lock_);
        // A finished thread stays in the list until the destructor joins it.
        tunnels_.emplace_back([this, client] { serve(client); });
    }
}

void ConnectProxy::serve(int client) {
    // Read the request's header block; bytes behind it belong to the tunnel.
    std::string received;
    char buffer[16384];
    size_t headerEnd = std::string::npos;
    while (headerEnd == std::string::npos) {
        pollfd fds[2] = {{client, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
        // The ten seconds apply to each wait for more bytes, not to the whole header block.
        if (::poll(fds, 2, 10'000) <= 0 || fds[1].revents != 0) {
            ::close(client);
            return;
        }
        ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) {
            ::close(client);
            return;
        }
        received.append(buffer, static_cast<size_t>(n));
        // The search runs over everything received, because the blank line may be split between
        // two reads.
        headerEnd = received.find("\r\n\r\n");
        if (received.size() > 65536) {
            ::close(client);
            return;
        }
    }
    ProxyRequest request;
    std::string head = received.substr(0, headerEnd);
    std::string rest = received.substr(headerEnd + 4);
    size_t lineEnd = head.find("\r\n");
    request.requestLine = head.substr(0, lineEnd);
    // Here `at` is the position of the line break before a header, so the header starts at at + 2.
    // The last line finds no further break, and npos ends the loop.
    for (size_t at = lineEnd; at != std::string::npos && at < head.size();) {
        size_t next = head.find("\r\n", at + 2);
        std::string line =
            head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
        if (auto colon = line.find(':'); colon != std::string::npos) {
            std::string value = line.substr(colon + 1);
            // For a value of blanks only, the search gives npos and erase empties it. A repeated
            // header name overwrites the earlier value.
            value.erase(0, value.find_first_not_of(' '));
            request.headers[lower(line.substr(0, colon))] = value;
        }
        at = next;
    }
    bool isConnect = request.requestLine.rfind("CONNECT ", 0) == 0;
    if (isConnect) {
        // "CONNECT " is 8 characters long. In "CONNECT a:1 HTTP/1.1" the next space is at 11, so
        // the target is the 3 characters "a:1".
        size_t space = request.requestLine.find(' ', 8);
        request.target = request.requestLine.substr(
            8, space == std::string::npos ? std::string::npos : space - 8);
    }
    {
        // Recording comes before any check, so refused requests show up in requests() too, as do
        // those with another method, whose target stays empty.
        std::lock_guard guard(lock_);
        requests_.push_back(request);
    }

    // This also closes the client socket, so each use must be the last thing serve does with it.
    auto answer = [&](const std::string& statusLine) {
        std::string text = statusLine + "\r\nContent-Length: 0\r\n\r\n";
        sendAll(client, text.data(), text.size());
        ::close(client);
    };
    if (!isConnect) return answer("HTTP/1.1 405 Method Not Allowed");
    // A configured refusal wins over the credential check, so no 407 is sent then.
    if (options_.refusalStatusLine) return answer(*options_.refusalStatusLine);
    if (options_.requiredUser) {
        std::string expected = "Basic " + base64(*options_.requiredUser + ":" +
                                                 options_.requiredPassword.value_or(""));
        auto found = request.headers.find("proxy-authorization");
        if (found == request.headers.end() || found->second != expected) {
            std::string text =
                "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic "
                "realm=\"test\"\r\n"
                "Content-Length: 0\r\n\r\n";
            sendAll(client, text.data(), text.size());
            ::close(client);
            return;
        }
    }
    int upstream = connectTo(request.target, options_.hostAliases);
    // Tunnelled bytes leave at once: small frames must not wait for delayed acknowledgements.
    int noDelay = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    if (upstream >= 0) ::setsockopt(upstream, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    if (upstream < 0) return answer("HTTP/1.1 502 Bad Gateway");
    const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
    // The 200 goes out before any upstream bytes. What the client sent behind its headers is
    // already out of the socket, so it must be passed on here or the tunnel would lose it.
    if (!sendAll(client, established.data(), established.size()) ||
        (!rest.empty() && !sendAll(upstream, rest.data(), rest.size()))) {
        ::close(upstream);
        ::close(client);
        return;
    }
    // Splice both directions until either side ends or the proxy stops.
    for (;;) {
        pollfd fds[3] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
        if (::poll(fds, 3, -1) <= 0) continue;
        if (fds[2].revents != 0) break;
        bool done = false;
        for (int i = 0; i < 2 && !done; ++i) {
            // Any event counts, hang-up and error included; recv then returns zero or less and the
            // tunnel ends.
            if (fds[i].revents == 0) continue;
            ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
            // Index 1 - i is the opposite socket. The end of one side closes both directions.
            if (n <= 0 || !sendAll(fds[1 - i].fd, buffer, static_cast<size_t>(n))) done = true;
        }
        if (done) break;
    }
    ::close(upstream);
    ::close(client);
}

}  // namespace pingbot::testing
