/*
 * Runs a scriptable WebSocket server on the loopback address: an acceptor thread gives each socket
 * a connection object and a thread, which does the optional TLS handshake, answers the HTTP
 * upgrade and then decodes frames until a Close, the end of the stream or a stop. Test threads use
 * the same object meanwhile. Senders take writeLock_ and then ioLock_, which guards the socket and
 * its SSL object and is released around polls; stateLock_ and changed_ publish frames, messages
 * and the disconnect to waiters. Eventfds interrupt the polls, and the server's destructor ends
 * the acceptor before it stops and joins the connections.
 */
#include "testkit/websocket_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <wslay/wslay.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace pingbot::testing {

namespace {

constexpr size_t requestLimit = 65536;
constexpr size_t framePayloadLimit = size_t{256} << 20;  // a client claiming more is cut off
constexpr int handshakeLimitMs = 10'000;

// The lambda takes unsigned char because std::tolower is undefined for negative values, which
// bytes from 0x80 up would be as a signed char.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

// Computes the Sec-WebSocket-Accept value of RFC 6455: the key and the protocol's fixed GUID are
// joined, hashed with SHA-1 and encoded as base64. The 20-byte digest gives 4 * (22 / 3) = 28
// characters, and the buffer has one more for the terminator EVP_EncodeBlock writes; n excludes
// it.
std::string acceptKeyFor(std::string_view key) {
    std::string joined = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
    char encoded[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded), digest, SHA_DIGEST_LENGTH);
    return std::string(encoded, static_cast<size_t>(n));
}

std::string_view reasonFor(int status) {
    switch (status) {
        case 101:
            return "Switching Protocols";
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
    }
}

// Adds one to the eventfd's counter, which keeps the descriptor readable until somebody reads it.
// A wake sent before the other thread reaches its poll is therefore not lost.
void wake(int eventFd) {
    uint64_t one = 1;
    (void)!::write(eventFd, &one, sizeof one);
}

// A TLS write goes through write(2), which raises SIGPIPE when the client has gone: block it for
// the call and swallow one that arose, so a test never dies of a departed client.
class SigpipeBlock {
  public:
    // Remembers whether a SIGPIPE was pending already, so the destructor removes only one that
    // arose inside this scope.
    SigpipeBlock() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
        sigset_t pending;
        sigpending(&pending);
        wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    }
    // The pending signal has to be taken before the old mask is restored, since unblocking it
    // first would deliver it. The zero timeout keeps sigtimedwait from waiting.
    ~SigpipeBlock() {
        sigset_t pending;
        sigpending(&pending);
        if (!wasPending_ && sigismember(&pending, SIGPIPE) == 1) {
            timespec zero{};
            (void)sigtimedwait(&pipe_, nullptr, &zero);
        }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;

  private:
    sigset_t pipe_{}, previous_{};
    bool wasPending_ = false;
};

}  // namespace

// Encodes one frame without checking that it makes sense, so broken frames can be built too. Text
// "Hi" with opcode 1, fin set and no mask becomes 0x81 0x02 'H' 'i'; an rsv of 4 adds 0x40 to the
// first byte.
std::string webSocketFrame(int opcode, std::string_view payload, bool fin, int rsv,
                           std::optional<uint32_t> mask) {
    std::string frame;
    frame += static_cast<char>((fin ? 0x80 : 0) | ((rsv & 0x7) << 4) | (opcode & 0x0f));
    const char maskBit = mask ? static_cast<char>(0x80) : 0;
    // Lengths up to 125 fit in the second byte. 126 there announces a 16-bit length and 127 a
    // 64-bit one, both big-endian: 300 bytes are written as 126, 0x01, 0x2C.
    if (payload.size() < 126) {
        frame += static_cast<char>(maskBit | static_cast<char>(payload.size()));
    } else if (payload.size() <= 0xffff) {
        frame += static_cast<char>(maskBit | 126);
        frame += static_cast<char>(payload.size() >> 8);
        frame += static_cast<char>(payload.size() & 0xff);
    } else {
        frame += static_cast<char>(maskBit | 127);
        for (int shift = 56; shift >= 0; shift -= 8)
            frame += static_cast<char>((uint64_t{payload.size()} >> shift) & 0xff);
    }
    if (!mask) return frame + std::string(payload);
    // The mask goes out high byte first, so 0x01020304 is sent as 01 02 03 04, and payload byte i
    // is XORed with key byte i % 4. A mask of zero still sets the mask bit and sends four key
    // bytes, because only an absent mask means unmasked.
    unsigned char key[4] = {
        static_cast<unsigned char>(*mask >> 24), static_cast<unsigned char>(*mask >> 16),
        static_cast<unsigned char>(*mask >> 8), static_cast<unsigned char>(*mask)};
    frame.append(reinterpret_cast<const char*>(key), 4);
    for (size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ key[i % 4]);
    return frame;
}

// Returns the first header of that name in order of arrival; later duplicates are reachable only
// through `headers`.
std::optional<std::string> UpgradeRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (equalsIgnoringCase(n, name)) return v;
    }
    return std::nullopt;
}

// ---- settings and transport -------------------------------------------------------------------

struct ServerConnection::Settings {
    // The server and its connections share one Settings object, so the TLS context is freed when
    // the last of them lets go, which can be after the server itself is gone.
    WebSocketServerOptions options;
    SSL_CTX* tls = nullptr;
    ~Settings() {
        if (tls != nullptr) SSL_CTX_free(tls);
    }
};

// A non-blocking socket, with TLS on top when the server has a certificate.
struct ServerConnection::Transport {
    // "ok" means at least one byte moved, "again" means poll for waitEvents and retry, and "end"
    // covers both an orderly close and a failure.
    enum class Io { ok, again, end };
    int fd = -1;
    SSL* ssl = nullptr;
    short waitEvents = POLLIN;  // what the last "again" waits for

    // SSL_set_fd leaves the descriptor with the caller, so freeing the SSL object does not close
    // it and the close here is needed as well.
    ~Transport() {
        if (ssl != nullptr) SSL_free(ssl);
        if (fd >= 0) ::close(fd);
    }

    // TLS can need the opposite direction to the call made: a read may have to write first.
    // Callers must therefore poll for waitEvents and not assume POLLIN for a read.
    Io tlsResult(int result) {
        switch (SSL_get_error(ssl, result)) {
            case SSL_ERROR_WANT_READ:
                waitEvents = POLLIN;
                return Io::again;
            case SSL_ERROR_WANT_WRITE:
                waitEvents = POLLOUT;
                return Io::again;
            default:
                // OpenSSL's error queue belongs to the thread, and entries left in it could make
                // SSL_get_error misjudge the next call.
                ERR_clear_error();
                return Io::end;
        }
    }

    Io read(char* buffer, size_t size, size_t& got) {
        got = 0;
        if (ssl != nullptr) {
            SigpipeBlock quiet;  // a read may write too (alerts, key updates)
            int n = SSL_read(ssl, buffer, static_cast<int>(size));
            if (n > 0) {
                got = static_cast<size_t>(n);
                return Io::ok;
            }
            return tlsResult(n);
        }
        ssize_t n = ::recv(fd, buffer, size, 0);
        if (n > 0) {
            got = static_cast<size_t>(n);
            return Io::ok;
        }
        // A result of 0 is the client's orderly close and falls through to "end". An interrupted
        // call counts as "again", so the caller just polls and retries.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            waitEvents = POLLIN;
            return Io::again;
        }
        return Io::end;
    }

    Io write(const char* data, size_t size, size_t& sent) {
        sent = 0;
        if (ssl != nullptr) {
            SigpipeBlock quiet;
            // The cap of 1 MiB keeps the size within the int SSL_write takes. The caller loops
            // over whatever is left.
            int n = SSL_write(ssl, data, static_cast<int>(std::min<size_t>(size, 1 << 20)));
            if (n > 0) {
                sent = static_cast<size_t>(n);
                return Io::ok;
            }
            return tlsResult(n);
        }
        // MSG_NOSIGNAL does for a plain socket what SigpipeBlock does for the TLS path.
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n > 0) {
            sent = static_cast<size_t>(n);
            return Io::ok;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            waitEvents = POLLOUT;
            return Io::again;
        }
        return Io::end;
    }
};

// ---- one connection ---------------------------------------------------------------------------

ServerConnection::ServerConnection(int fd, std::shared_ptr<const Settings> settings)
    : settings_(std::move(settings)), transport_(std::make_unique<Transport>()) {
    // The transport owns the descriptor from here on, so a connection that is dropped before it is
    // served still closes its socket.
    transport_->fd = fd;
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    resumeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

ServerConnection::~ServerConnection() {
    if (wakeFd_ >= 0) ::close(wakeFd_);
    if (resumeFd_ >= 0) ::close(resumeFd_);
}

// Only signals; the connection's thread ends by itself at its next poll. Nothing reads wakeFd_
// back, so one call ends the current wait and every later one on this connection.
void ServerConnection::stop() { wake(wakeFd_); }

// Waits for `events`, which is POLLOUT when TLS needs to write, and returns false on a timeout, an
// error or a stop. A negative timeout waits without limit. The poll runs without ioLock_ so that
// other threads can send meanwhile. The handshake and the frame loop call this on the thread that
// later resets the transport, so the descriptor stays open during the poll.
bool ServerConnection::waitReadable(short events, int timeoutMs) {
    int fd;
    {
        std::lock_guard io(ioLock_);
        if (!transport_) return false;
        fd = transport_->fd;
    }
    std::array<pollfd, 2> fds{{{fd, events, 0}, {wakeFd_, POLLIN, 0}}};
    int ready = ::poll(fds.data(), fds.size(), timeoutMs);
    return ready > 0 && fds[1].revents == 0;
}

// The code goes out high byte first: 1000 becomes 0x03 0xE8. Without a code the payload is empty
// and `reason` is ignored, as a reason can only follow a code.
bool ServerConnection::sendClose(std::optional<int> code, std::string_view reason) {
    std::string payload;
    if (code) {
        payload += static_cast<char>((*code >> 8) & 0xff);
        payload += static_cast<char>(*code & 0xff);
        payload += reason;
    }
    // Set before the frame is sent, because the client's reply may be handled on the connection's
    // thread while this call is still running, and that reply must not be echoed.
    closeSent_ = true;
    return sendFrame(WsOpcode::close, payload);
}

bool ServerConnection::sendFrame(int opcode, std::string_view payload, bool fin, int rsv) {
    return sendRaw(webSocketFrame(opcode, payload, fin, rsv));
}

bool ServerConnection::sendRaw(std::string_view bytes) {
    // Held until all bytes are out, including the waits below, so that frames of two threads
    // cannot interleave on the wire.
    std::lock_guard writer(writeLock_);
    std::unique_lock io(ioLock_);
    // Partial writes are normal: if 4 of 10 bytes are taken, the next round passes the remaining
    // 6. Empty input returns true without touching the socket.
    while (!bytes.empty()) {
        if (!transport_) return false;
        size_t sent = 0;
        auto result = transport_->write(bytes.data(), bytes.size(), sent);
        if (result == Transport::Io::end) return false;
        if (result == Transport::Io::ok) {
            bytes.remove_prefix(sent);
            continue;
        }
        pollfd fds[2] = {{transport_->fd, transport_->waitEvents, 0}, {wakeFd_, POLLIN, 0}};
        // Releasing ioLock_ during the wait lets the connection's thread go on reading. If both
        // sides were blocked on full buffers, holding it here would keep them so. The transport
        // may be reset in this gap, which is why each round checks it again.
        io.unlock();
        // The wait is bounded so that the loop looks at the transport again at least every 200 ms;
        // a timeout alone does not fail the send.
        int ready = ::poll(fds, 2, 200);
        io.lock();
        if (ready > 0 && fds[1].revents != 0) return false;
    }
    return true;
}

// Waits for room in the socket's send buffer and writes nothing itself. A hang-up or an error also
// ends the poll, so the last test asks for POLLOUT explicitly.
bool ServerConnection::waitWritable(std::chrono::milliseconds limit) {
    int fd;
    {
        std::lock_guard io(ioLock_);
        if (!transport_) return false;
        fd = transport_->fd;
    }
    std::array<pollfd, 2> fds{{{fd, POLLOUT, 0}, {wakeFd_, POLLIN, 0}}};
    int ready = ::poll(fds.data(), fds.size(), static_cast<int>(limit.count()));
    return ready > 0 && fds[1].revents == 0 && (fds[0].revents & POLLOUT) != 0;
}

// Ends both directions without a Close frame or a TLS goodbye. The descriptor is not closed here:
// the connection's thread sees the end of the stream and closes it, so the number cannot be reused
// while that thread still polls it.
void ServerConnection::drop() {
    std::lock_guard io(ioLock_);
    if (transport_) ::shutdown(transport_->fd, SHUT_RDWR);
}

void ServerConnection::halfClose() {
    // writeLock_ comes before ioLock_, the same order as in sendRaw; taking them the other way
    // round could deadlock with a sender.
    std::lock_guard write(writeLock_);  // never inside a frame another thread is writing
    std::lock_guard io(ioLock_);
    if (!transport_) return;
    if (transport_->ssl != nullptr) {
        // The TLS close alert has to leave before the write side is shut, as nothing can be sent
        // after that. Reading goes on, so frames from the client are still recorded.
        SigpipeBlock quiet;
        (void)SSL_shutdown(transport_->ssl);
    }
    ::shutdown(transport_->fd, SHUT_WR);
}

// Stores the deadline as a raw tick count of Clock, which the frame loop compares before each
// receive. A thread that is waiting for data when this is called also passes that check before it
// reads.
void ServerConnection::pauseReading(std::chrono::milliseconds duration) {
    readingPausedUntil_ = (Clock::now() + duration).time_since_epoch().count();
}

void ServerConnection::resumeReading() {
    // The deadline has to be cleared before the wake; in the other order the reader could wake,
    // still see the old deadline and go back to sleep.
    readingPausedUntil_ = 0;
    wake(resumeFd_);
}

// Takes the oldest unread message out of the queue, so each is returned once. A disconnect does
// not cut the wait short, and with keepRecords off nothing is queued and the limit runs out.
std::optional<ClientMessage> ServerConnection::waitForMessage(std::chrono::milliseconds limit) {
    std::unique_lock lock(stateLock_);
    if (!changed_.wait_for(lock, limit, [&] { return !messages_.empty(); })) return std::nullopt;
    ClientMessage message = std::move(messages_.front());
    messages_.pop_front();
    return message;
}

std::optional<ClientFrame> ServerConnection::waitForFrame(
    const std::function<bool(const ClientFrame&)>& accept, std::chrono::milliseconds limit) {
    std::unique_lock lock(stateLock_);
    std::optional<ClientFrame> found;
    // Searches from the first recorded frame each time and removes nothing, so a frame that
    // arrived before the call matches, and the same one can match again later. `accept` runs with
    // stateLock_ held and must not call members that lock it, such as frames().
    changed_.wait_for(lock, limit, [&] {
        for (const auto& frame : frames_) {
            if (accept(frame)) {
                found = frame;
                return true;
            }
        }
        return false;
    });
    return found;
}

std::vector<ClientFrame> ServerConnection::frames() const {
    std::lock_guard lock(stateLock_);
    return frames_;
}

std::optional<int> ServerConnection::closeCodeReceived() const {
    std::lock_guard lock(stateLock_);
    return closeCode_;
}

std::optional<Clock::time_point> ServerConnection::closeTimeReceived() const {
    std::lock_guard lock(stateLock_);
    return closeTime_;
}

// disconnected_ is set after the transport is gone, so true means that the socket is closed. A
// limit of zero only looks, which is how the acceptor finds threads to join.
bool ServerConnection::waitForDisconnect(std::chrono::milliseconds limit) {
    std::unique_lock lock(stateLock_);
    return changed_.wait_for(lock, limit, [&] { return disconnected_; });
}

std::optional<std::string> ServerConnection::violation() const {
    std::lock_guard lock(stateLock_);
    return violation_;
}

void ServerConnection::noteViolation(std::string text) {
    std::lock_guard lock(stateLock_);
    // The first violation is kept, since later ones are often just its consequences.
    if (!violation_) violation_ = std::move(text);
    changed_.notify_all();
}

// Reads what the transport has (draining TLS records until "again"). False when it ended.
bool ServerConnection::receiveSome(bool& ended, short& events) {
    std::lock_guard io(ioLock_);
    if (!transport_) {
        ended = true;
        return false;
    }
    // The buffer is emptied only when all of it has been consumed. Otherwise inboundOffset_ still
    // points at the first unread byte and new data is appended behind it.
    if (inboundOffset_ > 0 && inboundOffset_ == inbound_.size()) {
        inbound_.clear();
        inboundOffset_ = 0;
    }
    std::array<char, 65536> buffer{};
    // Stopping early would be wrong under TLS: decrypted bytes can sit inside the SSL object,
    // where a poll on the socket does not see them, and the next wait could then hang.
    for (;;) {
        size_t got = 0;
        auto result = transport_->read(buffer.data(), buffer.size(), got);
        if (result == Transport::Io::ok) {
            inbound_.append(buffer.data(), got);
            continue;
        }
        if (result == Transport::Io::end) ended = true;
        events = transport_->waitEvents;
        return !ended;
    }
}

// Returns true when an answer with status 101 has been sent in full; with any other outcome the
// connection ends without reading frames. TLS setup and reading the request share one deadline,
// while the scripted delay comes after it.
bool ServerConnection::handshake(WebSocketServer& server) {
    const Settings& settings = *settings_;
    auto deadline = Clock::now() + std::chrono::milliseconds(handshakeLimitMs);
    auto msLeft = [&] {
        // Clamped at zero because poll takes a negative timeout as "wait for ever".
        return static_cast<int>(std::max<long long>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                   .count()));
    };
    if (settings.tls != nullptr) {
        std::unique_lock io(ioLock_);
        transport_->ssl = SSL_new(settings.tls);
        if (transport_->ssl == nullptr) return false;
        SSL_set_fd(transport_->ssl, transport_->fd);
        for (;;) {
            int result = 0;
            {
                SigpipeBlock quiet;
                result = SSL_accept(transport_->ssl);
            }
            if (result == 1) break;
            if (transport_->tlsResult(result) != Transport::Io::again) return false;
            short events = transport_->waitEvents;
            // waitReadable locks ioLock_ itself, so it has to be released first.
            io.unlock();
            if (!waitReadable(events, msLeft()) || msLeft() == 0) return false;
            io.lock();
        }
    }
    size_t headerEnd = std::string::npos;
    // The blank line may be split between two reads, so the whole buffer is searched again after
    // each one.
    while ((headerEnd = inbound_.find("\r\n\r\n")) == std::string::npos) {
        if (inbound_.size() > requestLimit) return false;
        bool ended = false;
        short events = POLLIN;
        receiveSome(ended, events);
        // Looked for before `ended` is considered, so a client that sends a full request and
        // leaves at once is still recorded.
        if (inbound_.find("\r\n\r\n") != std::string::npos) continue;
        if (ended || !waitReadable(events, msLeft()) || msLeft() == 0) return false;
    }

    std::string_view head(inbound_.data(), headerEnd);
    size_t lineEnd = head.find("\r\n");
    request_.requestLine = std::string(head.substr(0, lineEnd));
    size_t firstSpace = request_.requestLine.find(' ');
    size_t lastSpace = request_.requestLine.rfind(' ');
    // "GET /chat HTTP/1.1" gives the target "/chat". With a single space both searches find the
    // same position and the target stays empty.
    if (firstSpace != std::string::npos && lastSpace > firstSpace) {
        request_.target = request_.requestLine.substr(firstSpace + 1, lastSpace - firstSpace - 1);
    }
    std::string_view rest =
        lineEnd == std::string_view::npos ? std::string_view{} : head.substr(lineEnd + 2);
    while (!rest.empty()) {
        size_t end = rest.find("\r\n");
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 2);
        size_t colon = line.find(':');
        // A line without a colon is skipped rather than refused. The loops below strip blanks and
        // tabs around the value, so "Host:  a " is stored as "Host" and "a".
        if (colon == std::string_view::npos) continue;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
            value.remove_suffix(1);
        request_.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    inboundOffset_ = headerEnd + 4;  // anything behind the request is the client's first frames
    // Recorded before the script is chosen, so waitForRequests also sees requests that are refused
    // or never answered.
    server.recordRequest(request_);

    HandshakeScript script = settings.options.chooseHandshake
                                 ? settings.options.chooseHandshake(request_)
                                 : settings.options.handshake;
    if (script.neverAnswer) {
        // Hold the connection until the client leaves or the server stops.
        for (;;) {
            bool ended = false;
            short events = POLLIN;
            receiveSome(ended, events);
            // Marks what arrived as consumed, so the next receiveSome clears the buffer and it
            // does not grow while the client keeps sending.
            inboundOffset_ = inbound_.size();
            if (ended || !waitReadable(events, -1)) return false;
        }
    }
    if (script.delay.count() > 0) {
        pollfd wake{wakeFd_, POLLIN, 0};
        // Only wakeFd_ is polled, so the full delay passes unless the server stops; a timeout
        // returns 0 and is the normal way on.
        if (::poll(&wake, 1, static_cast<int>(script.delay.count())) != 0) return false;
    }
    std::string answer = "HTTP/1.1 " + std::to_string(script.status) + " " +
                         std::string(reasonFor(script.status)) + "\r\n";
    // An unset optional leaves the header out altogether, which lets a script send an incomplete
    // upgrade.
    if (script.upgrade) answer += "Upgrade: " + *script.upgrade + "\r\n";
    if (script.connection) answer += "Connection: " + *script.connection + "\r\n";
    const std::string key = request_.header("Sec-WebSocket-Key").value_or("");
    if (script.accept == HandshakeScript::Accept::correct)
        answer += "Sec-WebSocket-Accept: " + acceptKeyFor(key) + "\r\n";
    // The wrong value is the digest of a different key, so it has the right form and length and
    // fails only when the client compares it.
    if (script.accept == HandshakeScript::Accept::wrong)
        answer += "Sec-WebSocket-Accept: " + acceptKeyFor(key + "x") + "\r\n";
    for (const auto& [name, value] : script.extraHeaders) answer += name + ": " + value + "\r\n";
    // Tells the client that a refusal has no body, so it need not wait for the connection to
    // close.
    if (script.status != 101) answer += "Content-Length: 0\r\n";
    answer += "\r\n";
    // Joined to the answer in one buffer, so the client may receive its first frames in the same
    // read as the response headers.
    answer += script.bytesAfterAnswer;
    if (!sendRaw(answer)) return false;
    return script.status == 101;
}

void ServerConnection::frameChunk(int opcode, bool fin, int rsv, bool masked, uint64_t length,
                                  std::string_view data) {
    // The codec hands a frame over in pieces, and the header fields are taken from the first. A
    // 10-byte frame arriving as 4 and 6 bytes takes frameLeft_ from 10 to 6 to 0; an empty frame
    // completes at once.
    if (!inFrame_) {
        current_ = ClientFrame{opcode, fin, rsv, masked, {}, Clock::now()};
        frameLeft_ = length;
        inFrame_ = true;
    }
    // Counts the bytes that have arrived and not the length in the header, so a payload of exactly
    // the limit still passes. The partial frame is not recorded.
    if (current_.payload.size() + data.size() > framePayloadLimit) {
        noteViolation("frame longer than the test server accepts");
        finished_ = true;
        return;
    }
    current_.payload.append(data);
    frameLeft_ -= std::min<uint64_t>(frameLeft_, data.size());
    if (frameLeft_ == 0) {
        inFrame_ = false;
        current_.time = Clock::now();
        completeFrame(std::move(current_));
    }
}

void ServerConnection::completeFrame(ClientFrame frame) {
    const auto& options = settings_->options;
    // A violation is only noted: the frame is still handled and recorded, so a test can look at
    // both.
    if (!frame.masked) noteViolation("unmasked frame from the client");
    if (frame.rsv != 0) noteViolation("reserved bits set by the client");
    std::optional<ClientMessage> finished;
    switch (frame.opcode) {
        case WsOpcode::text:
        case WsOpcode::binary:
            // The unfinished message is then replaced by the new one and does not reach messages_.
            if (partial_) noteViolation("new message before the previous one ended");
            partial_ =
                ClientMessage{frame.opcode == WsOpcode::text ? websocket::MessageKind::text
                                                             : websocket::MessageKind::binary,
                              frame.payload, frame.time};
            break;
        case WsOpcode::continuation:
            if (!partial_) {
                noteViolation("continuation frame without a message");
                break;
            }
            partial_->bytes += frame.payload;
            partial_->time = frame.time;
            break;
        case WsOpcode::ping:
            if (options.answerPings) sendFrame(WsOpcode::pong, frame.payload);
            break;
        case WsOpcode::pong:
            break;
        case WsOpcode::close: {
            // The casts prevent sign extension of bytes from 0x80 up: 0x03 0xE8 gives 1000. A
            // payload under two bytes carries no code and is reported as 1005, which RFC 6455
            // reserves for that case.
            int code = frame.payload.size() >= 2
                           ? (static_cast<unsigned char>(frame.payload[0]) << 8) |
                                 static_cast<unsigned char>(frame.payload[1])
                           : 1005;
            {
                std::lock_guard lock(stateLock_);
                closeCode_ = code;
                closeTime_ = frame.time;
            }
            // Nothing is echoed when this side sent its Close first, since the client's frame is
            // then the reply. 1005 must not appear on the wire, so it is answered with an empty
            // Close.
            if (options.echoClose && !closeSent_)
                sendClose(code == 1005 ? std::nullopt : std::optional<int>(code));
            finished_ = true;
            break;
        }
        default:
            noteViolation("unknown opcode " + std::to_string(frame.opcode));
    }
    // Control frames may arrive between the fragments of a message and have fin set themselves, so
    // the opcode is checked too; otherwise a ping would end the message early.
    if (partial_ && frame.fin &&
        (frame.opcode == WsOpcode::text || frame.opcode == WsOpcode::binary ||
         frame.opcode == WsOpcode::continuation)) {
        finished = std::move(partial_);
        partial_.reset();
    }
    {
        // The frame and the message it completes are published under one lock, so a waiter that
        // sees the message also finds its last frame.
        std::lock_guard lock(stateLock_);
        if (options.keepRecords) {
            frames_.push_back(std::move(frame));
            if (finished) messages_.push_back(*finished);
        }
        changed_.notify_all();
    }
    // Called without stateLock_ on the connection's own thread, so the callback may send or query
    // the connection. No further frame is read until it returns.
    if (finished && options.onMessage) options.onMessage(*this, *finished);
}

// Decodes frames out of inbound_, which receiveSome fills; the codec never touches the socket
// itself. Returns on a Close, the end of the stream, a stop or bytes the codec refuses.
void ServerConnection::readFrames() {
    struct Reader {
        static ssize_t receive(uint8_t* buffer, size_t length, int, void* user) {
            auto& self = *static_cast<ServerConnection*>(user);
            size_t available = self.inbound_.size() - self.inboundOffset_;
            if (available == 0) return -1;  // the codec then wants more
            size_t n = std::min(length, available);
            std::memcpy(buffer, self.inbound_.data() + self.inboundOffset_, n);
            self.inboundOffset_ += n;
            return static_cast<ssize_t>(n);
        }
        // The codec is used for decoding only, as outgoing frames come from webSocketFrame, so the
        // send and mask callbacks just refuse.
        static ssize_t send(const uint8_t*, size_t, int, void*) { return -1; }
        static int mask(uint8_t*, size_t, void*) { return -1; }
    };
    wslay_frame_callbacks callbacks{&Reader::send, &Reader::receive, &Reader::mask};
    wslay_frame_context_ptr codec = nullptr;
    if (wslay_frame_context_init(&codec, &callbacks, this) != 0) return;
    std::unique_ptr<wslay_frame_context, decltype(&wslay_frame_context_free)> owner(
        codec, &wslay_frame_context_free);
    while (!finished_) {
        {
            // Frame what has arrived.
            bool more = true;
            // Everything buffered is decoded before the pause check and the next receive. This
            // also handles frames that came in together with the upgrade request.
            while (more && !finished_) {
                wslay_frame_iocb chunk{};
                ssize_t result = wslay_frame_recv(codec, &chunk);
                if (result == WSLAY_ERR_WANT_READ) {
                    more = false;
                } else if (result < 0) {
                    noteViolation("the frame codec refused the client's bytes");
                    return;
                } else {
                    frameChunk(chunk.opcode, chunk.fin != 0, chunk.rsv, chunk.mask != 0,
                               chunk.payload_length,
                               std::string_view(reinterpret_cast<const char*>(chunk.data),
                                                chunk.data_length));
                }
            }
        }
        if (finished_) return;
        // The deadline is read again each round because another thread may extend or clear it
        // during the wait.
        for (auto now = Clock::now(); now.time_since_epoch().count() < readingPausedUntil_;
             now = Clock::now()) {
            auto left = Clock::time_point(Clock::duration(readingPausedUntil_.load())) - now;
            std::array<pollfd, 2> fds{{{wakeFd_, POLLIN, 0}, {resumeFd_, POLLIN, 0}}};
            // Rounded up, because a remainder of 0.4 ms cut down to 0 would make the loop spin
            // until the deadline.
            const int ready = ::poll(
                fds.data(), fds.size(),
                static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count()));
            if (ready > 0 && fds[0].revents != 0) return;
            if (ready > 0 && fds[1].revents != 0) {
                // Reading resets the eventfd's counter; otherwise a later pause would wake at
                // once, again and again.
                uint64_t count = 0;
                (void)!::read(resumeFd_, &count, sizeof count);
            }
        }
        bool ended = false;
        short events = POLLIN;
        receiveSome(ended, events);
        // Bytes that came in just before the end of the stream are decoded first; the next receive
        // reports the end again.
        if (inboundOffset_ < inbound_.size()) continue;
        if (ended || !waitReadable(events, -1)) return;
    }
}

void ServerConnection::serve(WebSocketServer& server,
                             const std::shared_ptr<ServerConnection>& self) {
    try {
        if (handshake(server)) {
            // Reached only after a successful upgrade, so waitForConnection does not return
            // refused clients. A waiting test may get the connection before onConnection has run.
            server.announce(self);
            if (settings_->options.onConnection) settings_->options.onConnection(self);
            readFrames();
        }
    } catch (...) {
        // A throwing callback ends this connection, not the process.
        noteViolation("the connection ended on an exception");
    }
    {
        // Under TLS the close alert is sent only if a Close frame went out before, so any other
        // ending looks abrupt to the client. The reset happens under ioLock_, so a sender on
        // another thread finds no transport and returns false.
        std::lock_guard io(ioLock_);
        if (transport_ && transport_->ssl != nullptr && closeSent_) {
            SigpipeBlock quiet;
            (void)SSL_shutdown(transport_->ssl);
        }
        transport_.reset();
    }
    // The last step on purpose: once disconnected_ is visible, the acceptor may join this thread,
    // and nothing after it may block.
    std::lock_guard lock(stateLock_);
    disconnected_ = true;
    changed_.notify_all();
}

// ---- the server -------------------------------------------------------------------------------

WebSocketServer::WebSocketServer(WebSocketServerOptions options) {
    // Filled in here and then shared as const, so the connection threads read it without a lock.
    auto settings = std::make_shared<ServerConnection::Settings>();
    settings->options = std::move(options);
    if (settings->options.tls) {
        settings->tls = SSL_CTX_new(TLS_server_method());
        if (settings->tls == nullptr ||
            SSL_CTX_use_certificate_chain_file(
                settings->tls, settings->options.tls->certificatePath.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(settings->tls, settings->options.tls->keyPath.c_str(),
                                        SSL_FILETYPE_PEM) != 1) {
            throw std::runtime_error(
                "websocket test server: cannot load the TLS certificate or key");
        }
        // sendRaw needs both modes: SSL_write may report part of the data as sent, and a retry may
        // come with a buffer at another address.
        SSL_CTX_set_mode(settings->tls,
                         SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        SSL_CTX_set_options(settings->tls, SSL_OP_IGNORE_UNEXPECTED_EOF);
    }
    settings_ = std::move(settings);

    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listenFd_ < 0 ||
        ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listenFd_, 64) != 0) {
        throw std::runtime_error("websocket test server: cannot listen");
    }
    // The port was left at zero, so the system picked a free one, which is read back here.
    socklen_t length = sizeof address;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Started last, because the acceptor uses settings_, listenFd_ and wakeFd_ at once.
    acceptor_ = std::thread([this] { acceptLoop(); });
}

WebSocketServer::~WebSocketServer() {
    {
        std::lock_guard lock(lock_);
        stopping_ = true;
    }
    wake(wakeFd_);
    // After this join no connection can be added, so the list taken below is complete.
    acceptor_.join();
    std::vector<std::pair<std::shared_ptr<ServerConnection>, std::thread>> connections;
    {
        // The list is moved out so that the joins run without lock_, which connection threads
        // still need in recordRequest and announce.
        std::lock_guard lock(lock_);
        connections.swap(connections_);
    }
    // All are told to stop before the first join, so they wind down at the same time and not one
    // after another.
    for (auto& [connection, thread] : connections) connection->stop();
    for (auto& [connection, thread] : connections) thread.join();
    ::close(listenFd_);
    ::close(wakeFd_);
}

std::string WebSocketServer::url() const {
    return std::string(settings_->tls != nullptr ? "wss" : "ws") +
           "://127.0.0.1:" + std::to_string(port_) + "/";
}

void WebSocketServer::acceptLoop() {
    for (;;) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) <= 0) continue;
        if (fds[1].revents != 0) return;
        // The socket has to be non-blocking, as Transport relies on EAGAIN to give control back
        // while it holds ioLock_.
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) continue;
        int yes = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        std::shared_ptr<ServerConnection> connection(new ServerConnection(fd, settings_));
        std::lock_guard lock(lock_);
        if (stopping_) return;  // the connection's destructor closes the socket
        // Threads of connections that have ended are joined here, so a long run stays small.
        for (auto it = connections_.begin(); it != connections_.end();) {
            // Joining with lock_ held cannot deadlock here: a thread that has set disconnected_
            // takes no further server lock. A test may still hold the erased connection and read
            // its records.
            if (it->first->waitForDisconnect(std::chrono::milliseconds(0))) {
                it->second.join();
                it = connections_.erase(it);
            } else {
                ++it;
            }
        }
        try {
            // The lambda holds its own reference, so the object lives as long as its thread runs,
            // even after it leaves the list.
            connections_.emplace_back(connection, std::thread([this, connection] {
                                          connection->serve(*this, connection);
                                      }));
        } catch (const std::system_error&) {
            // No thread for it: the connection's destructor closes the socket.
        }
    }
}

void WebSocketServer::recordRequest(const UpgradeRequest& request) {
    std::lock_guard lock(lock_);
    requests_.push_back(request);
    changed_.notify_all();
}

void WebSocketServer::announce(const std::shared_ptr<ServerConnection>& connection) {
    std::lock_guard lock(lock_);
    untaken_.push_back(connection);
    changed_.notify_all();
}

std::shared_ptr<ServerConnection> WebSocketServer::waitForConnection(
    std::chrono::milliseconds limit) {
    std::unique_lock lock(lock_);
    // Each connection is handed out once, in the order the upgrades completed; null means that the
    // limit passed first.
    if (!changed_.wait_for(lock, limit, [&] { return !untaken_.empty(); })) return nullptr;
    auto connection = untaken_.front();
    untaken_.pop_front();
    return connection;
}

std::vector<UpgradeRequest> WebSocketServer::requests() const {
    std::lock_guard lock(lock_);
    return requests_;
}

bool WebSocketServer::waitForRequests(size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(lock_);
    // `count` is the total since the server started, not the number of new requests: with 2
    // recorded, a count of 3 waits for one more.
    return changed_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

}  // namespace pingbot::testing
