// The floor: the least a bot can do for the bench's work, so that the bot's figures can be stated
// as ratios to what this machine can do at all. One thread, epoll, plain TCP to the sandbox, a
// WebSocket read by hand, a substring test for "ping" and "pong", and a pre-formatted POST on a
// kept-alive socket. It handles nothing else (no TLS, no compression, no rate limits, no
// reconnection): it is a yardstick for the bench, never a bot to run.
//
// Reads TOKEN and DISCORD_ORIGIN (http://HOST:PORT/) from ./.env as the bot does, prints the
// bot's banner once READY arrives, and ends on SIGTERM or SIGINT with a close frame.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <string>
#include <string_view>

namespace {

// The signal handler writes nothing but this flag, and the main loop reads it before every wait.
volatile std::sig_atomic_t stopping = 0;

// Prints the text of errno and exits with status 1, so it has to come straight after the failed
// call, before anything else can change errno.
[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "floor: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

struct Endpoint {
    std::string host;
    uint16_t port = 0;
};

// "scheme://HOST:PORT..." into host and port.
Endpoint endpointOf(std::string_view url) {
    auto start = url.find("://");
    url.remove_prefix(start == std::string_view::npos ? 0 : start + 3);
    auto colon = url.find(':');
    Endpoint endpoint;
    endpoint.host = std::string(url.substr(0, colon));
    endpoint.port = static_cast<uint16_t>(std::atoi(std::string(url.substr(colon + 1)).c_str()));
    return endpoint;
}

// Takes a numeric IPv4 address only, since inet_pton looks up no names. The socket stays blocking,
// which start-up relies on and which the main loop allows for by reading only after epoll reports
// it readable.
int connectTo(const Endpoint& endpoint) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) die("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(endpoint.port);
    if (::inet_pton(AF_INET, endpoint.host.c_str(), &address.sin_addr) != 1) die("address");
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) die("connect");
    // Without this option the kernel may hold back a small write until earlier data is
    // acknowledged, which would add waiting to the measured replies.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

void sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // With MSG_NOSIGNAL, writing to a connection the peer has closed returns an error and ends
        // in die, instead of killing the process with SIGPIPE. A send may take only part of the
        // bytes, so the loop goes on with the remainder.
        ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && errno == EAGAIN) continue;  // the floor's writes are small: spin
        if (sent <= 0) die("send");
        bytes.remove_prefix(static_cast<size_t>(sent));
    }
}

// Blocking: one HTTP answer's body (Content-Length only, which is what the sandbox sends).
std::string readAnswerBlocking(int fd, std::string& buffer) {
    char chunk[4096];
    for (;;) {
        auto end = buffer.find("\r\n\r\n");
        if (end != std::string::npos) {
            // The header counts only if it stands before the blank line. A missing one gives npos,
            // which is never less than end, and so a body of 0 bytes. The 16 skips
            // "Content-Length: " itself.
            auto length = buffer.find("Content-Length: ");
            size_t bodyBytes =
                length < end ? std::strtoul(buffer.c_str() + length + 16, nullptr, 10) : 0;
            if (buffer.size() >= end + 4 + bodyBytes) {
                std::string body = buffer.substr(end + 4, bodyBytes);
                // Only this answer is removed. Bytes received behind it stay in the caller's
                // buffer for the next read.
                buffer.erase(0, end + 4 + bodyBytes);
                return body;
            }
        }
        ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got <= 0) die("recv");
        buffer.append(chunk, static_cast<size_t>(got));
    }
}

// A client frame: masked, with a zero key, so the payload goes as it is.
std::string clientFrame(uint8_t opcode, std::string_view payload) {
    std::string frame;
    // The top bit marks the final fragment, so each message goes out as one frame: opcode 0x1
    // gives 0x81. In the second byte the same bit says that a mask key follows, which the protocol
    // demands of clients.
    frame += static_cast<char>(0x80 | opcode);
    if (payload.size() < 126) {
        frame += static_cast<char>(0x80 | payload.size());
    } else {
        // 126 announces a 16-bit length, high byte first. A payload of 300 bytes is written as 1
        // and 44, because 1 * 256 + 44 = 300. This form reaches up to 65535 bytes.
        frame += static_cast<char>(0x80 | 126);
        frame += static_cast<char>(payload.size() >> 8);
        frame += static_cast<char>(payload.size() & 0xff);
    }
    frame.append(4, '\0');
    frame += payload;
    return frame;
}

// Holds the state of both connections, used by one thread without locks. Gateway bytes pass from
// readGateway into inbox, takeFrames cuts them into frames, and onText answers a matching message
// through post. readRest consumes the answers and sends the next waiting POST.
struct Floor {
    int gateway = -1;
    int rest = -1;
    std::string token;
    std::string restHost;
    std::string inbox;            // gateway bytes not yet taken as frames
    std::string restInbox;        // REST answer bytes not yet taken
    std::deque<std::string> out;  // POSTs waiting for the one in flight
    // While this is false, out is empty: post queues only behind a request in flight, and readRest
    // clears the flag for good only when nothing waits.
    bool inFlight = false;
    long heartbeatMs = 41250;  // until Hello says
    bool identified = false;
    bool ready = false;

    void post(std::string_view channel, std::string_view reply) {
        // The reply is put into the JSON without escaping, so it must contain no quotes,
        // backslashes or control characters. The two fixed replies from onText meet that.
        std::string body = "{\"content\":\"";
        body += reply;
        body += "\"}";
        std::string request = "POST /api/v9/channels/";
        request += channel;
        request += "/messages HTTP/1.1\r\nHost: ";
        request += restHost;
        request += "\r\nAuthorization: Bot ";
        request += token;
        request += "\r\nContent-Type: application/json\r\nContent-Length: ";
        request += std::to_string(body.size());
        request += "\r\n\r\n";
        request += body;
        // One request at a time keeps the REST side simple: the next answer to arrive belongs to
        // the last request sent, and replies leave in the order in which they were queued.
        if (inFlight) {
            out.push_back(std::move(request));
            return;
        }
        inFlight = true;
        sendAll(rest, request);
    }

    void onText(std::string_view text) {
        if (text.find("\"t\":\"MESSAGE_CREATE\"") != std::string_view::npos) {
            std::string_view reply;
            // The closing quote makes this a match of the whole content, and case counts. The
            // bot's own "Pong!" and "Ping!" therefore match neither test and cannot start a loop
            // of replies.
            if (text.find("\"content\":\"ping\"") != std::string_view::npos) {
                reply = "Pong!";
            } else if (text.find("\"content\":\"pong\"") != std::string_view::npos) {
                reply = "Ping!";
            } else {
                return;
            }
            constexpr std::string_view key = "\"channel_id\":\"";
            auto at = text.find(key);
            if (at == std::string_view::npos) return;
            // The ID runs from behind the key to the next quote: "channel_id":"123" yields 123.
            // The view points into inbox, which is fine because post copies it into the request.
            auto start = at + key.size();
            auto end = text.find('"', start);
            if (end == std::string_view::npos) return;
            post(text.substr(start, end - start), reply);
            return;
        }
        // Hello is answered with Identify once; the flag keeps a later match from sending it
        // again.
        if (!identified && text.find("\"op\":10") != std::string_view::npos) {
            auto at = text.find("\"heartbeat_interval\":");
            // The key with its quotes and colon is 21 characters long, so atol starts at the first
            // digit and stops at the comma or brace behind the number.
            if (at != std::string_view::npos) heartbeatMs = std::atol(text.data() + at + 21);
            identified = true;
            std::string identify = "{\"op\":2,\"d\":{\"token\":\"Bot " + token +
                                   "\",\"intents\":33281,\"properties\":{\"os\":\"linux\","
                                   "\"browser\":\"floor\",\"device\":\"floor\"}}}";
            sendAll(gateway, clientFrame(0x1, identify));
            return;
        }
        if (!ready && text.find("\"t\":\"READY\"") != std::string_view::npos) {
            ready = true;
            std::printf("Bot is now running.\n");
            // Output to a pipe is buffered in blocks, so without the flush a waiting parent
            // process might not see the banner while the bot runs.
            std::fflush(stdout);
        }
    }

    // Takes every whole frame from the inbox; false once the service closed.
    bool takeFrames() {
        // Offset of the first frame not yet handled. It moves only past whole frames, so a partial
        // one stays in inbox until more bytes arrive.
        size_t at = 0;
        for (;;) {
            if (inbox.size() - at < 2) break;
            auto b0 = static_cast<uint8_t>(inbox[at]);
            auto b1 = static_cast<uint8_t>(inbox[at + 1]);
            size_t header = 2;
            // The low seven bits are the length itself up to 125, while 126 and 127 announce 2 or
            // 8 length bytes. For 126 followed by 1 and 44 the length is 300 and the header 4
            // bytes. No mask key is expected, as servers send unmasked frames.
            uint64_t length = b1 & 0x7f;
            if (length == 126) {
                if (inbox.size() - at < 4) break;
                length = (static_cast<uint64_t>(static_cast<uint8_t>(inbox[at + 2])) << 8) |
                         static_cast<uint8_t>(inbox[at + 3]);
                header = 4;
            } else if (length == 127) {
                if (inbox.size() - at < 10) break;
                length = 0;
                for (int i = 0; i < 8; ++i)
                    length = (length << 8) | static_cast<uint8_t>(inbox[at + 2 + i]);
                header = 10;
            }
            // Subtracting on the left avoids adding a 64-bit length from the wire to the offset,
            // which could wrap around and pass the test.
            if (inbox.size() - at - header < length) break;
            std::string_view payload(inbox.data() + at + header, length);
            switch (b0 & 0x0f) {
                case 0x1:
                    onText(payload);
                    break;
                case 0x8:
                    return false;
                case 0x9:
                    // A pong has to carry the ping's payload back.
                    sendAll(gateway, clientFrame(0xA, payload));
                    break;
                default:
                    break;
            }
            at += header + length;
        }
        // Erasing once after the loop moves the remaining bytes a single time, and keeps the
        // payload views valid while frames are handled.
        inbox.erase(0, at);
        return true;
    }

    // One recv per readiness: what the socket holds, up to a large buffer.
    bool readGateway() {
        char chunk[256 * 1024];
        // A second recv could block, since the socket is blocking. Bytes left in the kernel make
        // epoll report it again.
        ssize_t got = ::recv(gateway, chunk, sizeof chunk, 0);
        if (got < 0) return errno == EAGAIN || errno == EINTR;
        if (got == 0) return false;
        inbox.append(chunk, static_cast<size_t>(got));
        return takeFrames();
    }

    bool readRest() {
        char chunk[64 * 1024];
        ssize_t got = ::recv(rest, chunk, sizeof chunk, 0);
        if (got < 0) return errno == EAGAIN || errno == EINTR;
        if (got == 0) return false;
        restInbox.append(chunk, static_cast<size_t>(got));
        // One read may hold several answers or only part of one, so whole answers are taken until
        // the rest is incomplete.
        for (;;) {
            auto end = restInbox.find("\r\n\r\n");
            if (end == std::string::npos) return true;
            auto length = restInbox.find("Content-Length: ");
            size_t bodyBytes =
                length < end ? std::strtoul(restInbox.c_str() + length + 16, nullptr, 10) : 0;
            if (restInbox.size() < end + 4 + bodyBytes) return true;
            restInbox.erase(0, end + 4 + bodyBytes);
            inFlight = false;
            if (!out.empty()) {
                // The flag is set again before the send, so the slot passes directly to the oldest
                // waiting request.
                inFlight = true;
                sendAll(rest, out.front());
                out.pop_front();
            }
        }
    }
};

std::string envValue(const std::string& file, const std::string& name) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        // The "=" belongs to the prefix, so TOKEN does not match a line for TOKEN_OLD. The first
        // match wins and its value is taken literally, quotes included. A missing file or name
        // gives an empty string.
        if (line.rfind(name + "=", 0) == 0) return line.substr(name.size() + 1);
    }
    return "";
}

void onSignal(int) { stopping = 1; }

}  // namespace

int main() {
    Floor floor;
    floor.token = envValue(".env", "TOKEN");
    std::string origin = envValue(".env", "DISCORD_ORIGIN");
    if (floor.token.empty() || origin.empty()) {
        std::fprintf(stderr, "floor: .env needs TOKEN and DISCORD_ORIGIN\n");
        return 2;
    }
    Endpoint restAt = endpointOf(origin);
    floor.restHost = restAt.host + ":" + std::to_string(restAt.port);

    struct sigaction action {};
    action.sa_handler = onSignal;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);

    // Start-up is blocking and not measured: the gateway's address, then the upgrade.
    floor.rest = connectTo(restAt);
    sendAll(floor.rest, "GET /api/v9/gateway HTTP/1.1\r\nHost: " + floor.restHost +
                            "\r\nAuthorization: Bot " + floor.token + "\r\n\r\n");
    std::string body = readAnswerBlocking(floor.rest, floor.restInbox);
    auto url = body.find("ws://");
    if (url == std::string::npos) {
        std::fprintf(stderr, "floor: no gateway address in %s\n", body.c_str());
        return 1;
    }
    Endpoint gatewayAt = endpointOf(body.substr(url, body.find('"', url) - url));
    floor.gateway = connectTo(gatewayAt);
    sendAll(floor.gateway, "GET /?v=10&encoding=json HTTP/1.1\r\nHost: " + gatewayAt.host + ":" +
                               std::to_string(gatewayAt.port) +
                               "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                               "Sec-WebSocket-Version: 13\r\n\r\n");
    {
        char chunk[4096];
        while (floor.inbox.find("\r\n\r\n") == std::string::npos) {
            ssize_t got = ::recv(floor.gateway, chunk, sizeof chunk, 0);
            if (got <= 0) die("upgrade");
            floor.inbox.append(chunk, static_cast<size_t>(got));
        }
        // Whatever followed the response headers is already WebSocket data and has to stay in
        // inbox.
        floor.inbox.erase(0, floor.inbox.find("\r\n\r\n") + 4);
    }

    int epoll = ::epoll_create1(0);
    for (int fd : {floor.gateway, floor.rest}) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        if (::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) != 0) die("epoll_ctl");
    }
    // Frames that came with the upgrade response are no longer in the socket, so epoll would not
    // report them. They must be handled before the first wait.
    if (!floor.takeFrames()) return 0;

    // Heartbeats only keep the session: the wait ends at the next one, and the clock is read
    // once a wake-up, far less than a message costs.
    using Clock = std::chrono::steady_clock;
    // An interval from a Hello handled just above counts already; one that arrives later applies
    // from the following beat.
    auto nextBeat = Clock::now() + std::chrono::milliseconds(floor.heartbeatMs);
    for (;;) {
        if (stopping) break;
        auto now = Clock::now();
        if (now >= nextBeat) {
            nextBeat = now + std::chrono::milliseconds(floor.heartbeatMs);
            sendAll(floor.gateway, clientFrame(0x1, "{\"op\":1,\"d\":null}"));
        }
        epoll_event events[2];
        // Rounding up matters: with 0.4 ms left, rounding down would give a timeout of 0 and a
        // busy loop until the beat is due.
        auto timeout = std::chrono::ceil<std::chrono::milliseconds>(nextBeat - now).count();
        int n = ::epoll_wait(epoll, events, 2, static_cast<int>(timeout));
        // A signal interrupts the wait, and going back to the top lets the loop see the stopping
        // flag.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) die("epoll_wait");
        for (int i = 0; i < n; ++i) {
            bool open = events[i].data.fd == floor.gateway ? floor.readGateway() : floor.readRest();
            if (!open) return 0;
        }
    }
    // A close frame's payload starts with the status code, high byte first: 1000, a normal
    // closure, is 3 and 232.
    std::string code = {static_cast<char>(1000 >> 8), static_cast<char>(1000 & 0xff)};
    sendAll(floor.gateway, clientFrame(0x8, code));
    ::shutdown(floor.gateway, SHUT_WR);
    char drain[4096];
    // Reading until the peer closes lets the close handshake finish; exiting with unread data
    // could reset the connection.
    while (::recv(floor.gateway, drain, sizeof drain, 0) > 0) {
    }
    return 0;
}
