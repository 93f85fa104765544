// A server's byte stream after the upgrade answer, cut into arbitrary pieces, through the real
// connection: the frame guard, the frame codec, message reassembly and the inflation of
// compressed messages. The connection's curl handle is connected to a local packet socket,
// whose packets keep the cut points; a second thread writes the pieces into the server's end.
//
// Input: a flags byte (bit 0: permessage-deflate negotiated), a count byte, that many piece
// sizes (1 to 256 bytes each, used in turn), then the stream.

#include <curl/curl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/utf8.hpp"
#include "fuzz/fuzz_input.hpp"
#include "websocket/websocket_connection.hpp"

namespace {

using pingbot::fuzz::broken;
using namespace pingbot::websocket;

// Room in the server's send buffer for every piece of a long input, so that most inputs are
// written whole before the connection reads (raising it past the system's cap needs root).
constexpr int serverSendBuffer = 8 << 20;

// Sends pieces from `stream` until it is used up or the socket would block; false on an error.
bool sendPieces(int socket, std::string_view& stream, const std::vector<size_t>& sizes,
                size_t& next, int flags) {
    while (!stream.empty()) {
        const std::string_view piece = stream.substr(0, sizes[next % sizes.size()]);
        if (::send(socket, piece.data(), piece.size(), MSG_NOSIGNAL | flags) < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK;
        stream.remove_prefix(piece.size());
        ++next;
    }
    return true;
}

// The server's end: a packet socket listening on an abstract local name of this process, which
// the connection's curl handle dials in place of a network address.
class LocalServer {
  public:
    LocalServer() : name_(fmt::format("pingbot-fuzz-{}", ::getpid())) {
        listener_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path + 1, name_.data(), name_.size());  // abstract: leading NUL
        const auto length =
            static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name_.size());
        if (listener_ < 0 ||
            ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener_, 4) != 0)
            broken("no local packet socket to listen on");
    }

    // A curl handle in connect-only mode, connected, as the dial leaves it after the upgrade,
    // and the server's end of its connection.
    std::pair<CurlHandle, int> connect() const {
        CurlHandle handle(curl_easy_init());
        curl_easy_setopt(handle.get(), CURLOPT_URL, "http://localhost/");
        curl_easy_setopt(handle.get(), CURLOPT_PROXY, "");
        curl_easy_setopt(handle.get(), CURLOPT_ABSTRACT_UNIX_SOCKET, name_.c_str());
        curl_easy_setopt(handle.get(), CURLOPT_CONNECT_ONLY, 1L);
        curl_easy_setopt(handle.get(), CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(handle.get(), CURLOPT_OPENSOCKETFUNCTION, &openPacketSocket);
        if (curl_easy_perform(handle.get()) != CURLE_OK)
            broken("curl cannot dial the local socket");
        const int peer = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0) broken("no connection to accept");
        if (::setsockopt(peer, SOL_SOCKET, SO_SNDBUFFORCE, &serverSendBuffer,
                         sizeof serverSendBuffer) != 0)
            (void)::setsockopt(peer, SOL_SOCKET, SO_SNDBUF, &serverSendBuffer,
                               sizeof serverSendBuffer);
        return {std::move(handle), peer};
    }

  private:
    // Packets keep the cut points: each receive returns at most one piece.
    static curl_socket_t openPacketSocket(void*, curlsocktype, curl_sockaddr*) {
        return ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    }

    std::string name_;
    int listener_ = -1;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    pingbot::fuzz::FuzzInput input(data, size);
    const bool deflate = (input.byte() & 1) != 0;
    std::vector<size_t> sizes;
    for (int count = input.byte() % 8 + 1; count > 0; --count)
        sizes.push_back(size_t{input.byte()} + 1);
    const std::string_view stream = input.rest();

    static const LocalServer server;
    auto [handle, peer] = server.connect();
    curl_socket_t active = CURL_SOCKET_BAD;
    curl_easy_getinfo(handle.get(), CURLINFO_ACTIVESOCKET, &active);

    EstablishedConnection established;
    established.handle = std::move(handle);
    established.socket = active;
    established.deflate = deflate;
    auto connection = startWebSocketConnection(std::move(established));
    if (!connection) broken("the connection could not start");

    // What does not fit the socket now is written by a second thread while the connection reads.
    std::string_view unsent = stream;
    size_t next = 0;
    std::thread writer;
    if (sendPieces(peer, unsent, sizes, next, MSG_DONTWAIT) && !unsent.empty()) {
        writer = std::thread([&, peer = peer] {
            (void)sendPieces(peer, unsent, sizes, next, 0);
            ::shutdown(peer, SHUT_WR);
        });
    } else {
        ::shutdown(peer, SHUT_WR);
    }
    for (;;) {
        auto message = (*connection)->read();
        if (!message) {
            const pingbot::Error& error = message.error();
            if (error.kind == pingbot::ErrorKind::protocol &&
                !error.text.starts_with("websocket: "))
                broken("a framing violation without its prefix");
            break;
        }
        if (message->bytes.size() > maxIncomingMessageBytes) broken("a message over the bound");
        if (message->kind == MessageKind::text && !pingbot::base::isValidUtf8(message->bytes))
            broken("a text message that is not UTF-8");
    }
    (void)(*connection)->close();  // the writer's sends fail from here on, if it is not done
    if (writer.joinable()) writer.join();
    connection->reset();
    ::close(peer);
    return 0;
}
