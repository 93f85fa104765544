/*
 * Opens a WebSocket connection in two stages. First curl connects in its connect-only mode, which
 * covers TCP, the proxy and TLS but sends no request of its own. Then the upgrade request is
 * written and its answer read by hand through the same curl handle, with poll on the handle's
 * socket whenever curl would block. One deadline, taken before the connect, bounds the second
 * stage, and a DialReport gathers the details for error texts along the way. On success the
 * handle, the socket and any bytes read past the answer's headers move into the running
 * connection.
 */
#include "websocket/websocket.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/status_line.hpp"
#include "net/curl_support.hpp"
#include "net/proxy.hpp"
#include "websocket/websocket_connection.hpp"
#include "websocket/websocket_handshake.hpp"
#include "websocket/websocket_url.hpp"

namespace pingbot::websocket {

namespace {

using Clock = std::chrono::steady_clock;

// Bytes of an incomplete answer after which reading stops. It is tested before each read, so up to
// one buffer more may be held: 65536 + 16384 = 81920 bytes.
constexpr size_t upgradeAnswerLimit = 65536;

// What curl reports during the dial besides its return code.
struct DialReport {
    std::string lastStatusLine;  // the last "HTTP/" line seen: a refused CONNECT's answer
    std::array<char, CURL_ERROR_SIZE> errors{};
    // " (dialling <url>[ through the proxy <proxy>])": where a failure of the platform's own
    // words happened, since "Failed to connect to 127.0.0.1 port 3128" may mean the proxy.
    std::string context;
};

// curl calls this once per header line, with text that is not terminated. A later status line
// replaces an earlier one, so the last answer is what remains.
size_t keepStatusLine(char* data, size_t size, size_t count, void* user) {
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
        static_cast<DialReport*>(user)->lastStatusLine = std::string(line);
    }
    // Any other count would make curl abort the transfer.
    return size * count;
}

// Frames are handed to curl from a buffer that may move between a TLS write and its retry. A
// peer that ends TCP without close_notify is an end of stream like any other: frames delimit
// themselves, so a cut shows as the usual unexpected EOF.
CURLcode tuneTls(CURL*, void* sslContext, void*) {
    auto* context = static_cast<SSL_CTX*>(sslContext);
    SSL_CTX_set_mode(context, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF);
    return CURLE_OK;
}

// "HTTP/1.1 403 Forbidden By Test" gives "Forbidden By Test".
std::string reasonPhrase(std::string_view statusLine) {
    // A line that does not parse gives an empty phrase, and connectFailureText then falls back to
    // the status number.
    auto parsed = base::parseStatusLine(statusLine);
    return parsed ? std::string(parsed->reason) : std::string();
}

// Empty for a code without a text here; the caller then uses curl's own message.
std::string socksRefusal(long code) {
    switch (code) {
        case CURLPX_REPLY_GENERAL_SERVER_FAILURE:
            return "socks5 proxy: general server failure";
        case CURLPX_REPLY_NOT_ALLOWED:
            return "socks5 proxy: connection not allowed by ruleset";
        case CURLPX_REPLY_NETWORK_UNREACHABLE:
            return "socks5 proxy: network unreachable";
        case CURLPX_REPLY_HOST_UNREACHABLE:
            return "socks5 proxy: host unreachable";
        case CURLPX_REPLY_CONNECTION_REFUSED:
            return "socks5 proxy: connection refused";
        case CURLPX_REPLY_TTL_EXPIRED:
            return "socks5 proxy: TTL expired";
        case CURLPX_REPLY_COMMAND_NOT_SUPPORTED:
            return "socks5 proxy: command not supported";
        case CURLPX_REPLY_ADDRESS_TYPE_NOT_SUPPORTED:
            return "socks5 proxy: address type not supported";
        case CURLPX_USER_REJECTED:
        case CURLPX_RECV_AUTH:
        case CURLPX_SEND_AUTH:
            return "socks5 proxy: authentication failed";
        case CURLPX_NO_AUTH:
            return "socks5 proxy: no acceptable authentication method";
        default:
            return {};
    }
}

std::string curlText(const DialReport& report, CURLcode status) {
    return net::curlErrorText(report.errors.data(), status);
}

// The error text of a failed curl_easy_perform: the proxy's own refusal where there is one.
std::string connectFailureText(CURL* handle, CURLcode status, const DialReport& report,
                               ProxyKind proxy) {
    if (proxy == ProxyKind::http) {
        long connectCode = 0;
        curl_easy_getinfo(handle, CURLINFO_HTTP_CONNECTCODE, &connectCode);
        // Code 0 means the proxy never answered CONNECT, and 2xx that the tunnel stood and
        // something later failed, such as TLS with the server. Both fall through to curl's text. A
        // 403 gives the proxy's own phrase, or "proxy refused CONNECT with status 403" when it
        // sent none.
        if (connectCode != 0 && (connectCode < 200 || connectCode > 299)) {
            std::string reason = reasonPhrase(report.lastStatusLine);
            return reason.empty() ? fmt::format("proxy refused CONNECT with status {}", connectCode)
                                  : reason;
        }
    } else if (proxy != ProxyKind::none && status == CURLE_PROXY) {
        // CURLE_PROXY reports a failed proxy handshake; the detailed reason has to be asked for
        // separately.
        long proxyCode = 0;
        curl_easy_getinfo(handle, CURLINFO_PROXY_ERROR, &proxyCode);
        if (std::string text = socksRefusal(proxyCode); !text.empty()) return text;
    }
    return curlText(report, status) + report.context;
}

// Sets all options for the connect stage and reports a single error if curl refused one of them.
// Strings may be temporaries here, because curl copies string options.
[[nodiscard]] Result<> configure(CURL* handle, const WebSocketUrl& target, const ProxyRoute& proxy,
                                 const DialOptions& options, DialReport& report) {
    const std::string httpUrl = target.httpForm();
    bool ok = true;
    // Remembers a refusal without stopping: the setopt call is the argument, so it has run before
    // ok is looked at.
    auto set = [&ok](CURLcode status) { ok = ok && status == CURLE_OK; };
    set(curl_easy_setopt(handle, CURLOPT_URL, httpUrl.c_str()));
    set(curl_easy_setopt(handle, CURLOPT_CONNECT_ONLY, 1L));
    // HTTP/1.1 only, so a TLS server cannot choose h2 through ALPN.
    set(curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)));
    set(curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L));
    set(curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, report.errors.data()));
    set(curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &keepStatusLine));
    set(curl_easy_setopt(handle, CURLOPT_HEADERDATA, &report));
    // Covers TCP, the proxy exchange and TLS; the upgrade gets what is left of it.
    set(curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(options.handshakeTimeout.count())));
    // Always set, so that no proxy variable of curl's own choosing applies: the proxy choice is
    // ours.
    set(curl_easy_setopt(handle, CURLOPT_PROXY, proxy.address.c_str()));
    set(curl_easy_setopt(handle, CURLOPT_NOPROXY, ""));
    set(curl_easy_setopt(handle, CURLOPT_HTTPPROXYTUNNEL, 1L));
    if (proxy.kind != ProxyKind::none) {
        // With CURLPROXY_SOCKS5 the host name is resolved on this side; with
        // CURLPROXY_SOCKS5_HOSTNAME the proxy resolves it.
        long type = proxy.kind == ProxyKind::http     ? CURLPROXY_HTTP
                    : proxy.kind == ProxyKind::socks5 ? CURLPROXY_SOCKS5
                                                      : CURLPROXY_SOCKS5_HOSTNAME;
        set(curl_easy_setopt(handle, CURLOPT_PROXYTYPE, type));
        // A user without a password is sent with an empty one.
        if (proxy.user) {
            set(curl_easy_setopt(handle, CURLOPT_PROXYUSERNAME, proxy.user->c_str()));
            set(curl_easy_setopt(handle, CURLOPT_PROXYPASSWORD,
                                 proxy.password.value_or("").c_str()));
            // Basic on the first CONNECT, without a round trip to learn the method.
            set(curl_easy_setopt(handle, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC)));
        }
    }
    // The value 2 for VERIFYHOST demands that the certificate match the host name; VERIFYPEER
    // checks its chain.
    if (target.secure) {
        set(curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L));
        set(curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L));
        // With no path given, curl keeps its default trust store.
        if (!options.caBundlePath.empty())
            set(curl_easy_setopt(handle, CURLOPT_CAINFO, options.caBundlePath.c_str()));
        set(curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, &tuneTls));
    }
    if (!ok) return fail(ErrorKind::plain, "websocket: curl refused an option");
    return {};
}

std::string handshakeTimeoutText(const DialOptions& options) {
    return fmt::format("WebSocket handshake timed out after {} milliseconds",
                       options.handshakeTimeout.count());
}

// Waits until the socket is ready for `events`, or fails when the handshake deadline passes.
[[nodiscard]] Result<> waitFor(int socket, short events, Clock::time_point deadline,
                               const DialOptions& options, const DialReport& report) {
    for (;;) {
        // Rounded up: with 0.4 ms left, rounding down would give 0 and report the time-out early.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return fail(ErrorKind::transport, handshakeTimeoutText(options) + report.context);
        pollfd fd{socket, events, 0};
        // Capped at a minute so the value fits poll's int. A longer wait goes round the loop, and
        // a poll that merely runs out returns 0 and leaves the verdict to the deadline test above.
        int ready = ::poll(&fd, 1, static_cast<int>(std::min<long long>(left, 60'000)));
        // An error or hang-up on the socket also counts as ready; the caller's next send or
        // receive then reports it.
        if (ready > 0) return {};
        // After a signal the loop starts again with the remaining time worked out afresh.
        if (ready < 0 && errno != EINTR)
            return fail(ErrorKind::io, fmt::format("poll: {}", std::strerror(errno)));
    }
}

[[nodiscard]] Result<> sendRequest(CURL* handle, int socket, std::string_view request,
                                   Clock::time_point deadline, const DialOptions& options,
                                   const DialReport& report) {
    while (!request.empty()) {
        size_t sent = 0;
        CURLcode status = curl_easy_send(handle, request.data(), request.size(), &sent);
        // The socket does not block. Sending is tried first, and poll is used only once curl can
        // take no more.
        if (status == CURLE_AGAIN) {
            PINGBOT_TRY(waitFor(socket, POLLOUT, deadline, options, report));
            continue;
        }
        if (status != CURLE_OK)
            return fail(ErrorKind::transport, curlText(report, status) + report.context);
        // curl may take part of the data: if 200 of 300 bytes went out, the view shrinks to the
        // last 100 and the loop sends those.
        request.remove_prefix(sent);
    }
    return {};
}

// Reads until the answer's header block is complete; what follows it stays in the result.
[[nodiscard]] Result<std::string> receiveAnswer(CURL* handle, int socket,
                                                Clock::time_point deadline,
                                                const DialOptions& options,
                                                const DialReport& report) {
    std::string received;
    std::array<char, 16384> buffer{};
    while (upgradeAnswerLength(received) == std::string::npos) {
        // Without this limit a server that never ends its headers could grow the buffer until the
        // deadline.
        if (received.size() > upgradeAnswerLimit)
            return fail(ErrorKind::protocol, "websocket: bad handshake");
        size_t got = 0;
        // Read before polling: TLS may already hold decrypted bytes, for which the socket would
        // never become readable.
        CURLcode status = curl_easy_recv(handle, buffer.data(), buffer.size(), &got);
        if (status == CURLE_AGAIN) {
            PINGBOT_TRY(waitFor(socket, POLLIN, deadline, options, report));
            continue;
        }
        if (status != CURLE_OK)
            return fail(ErrorKind::transport, curlText(report, status) + report.context);
        // Success with zero bytes means the peer closed the connection.
        if (got == 0)
            return fail(ErrorKind::transport,
                        "unexpected EOF during the WebSocket handshake" + report.context);
        received.append(buffer.data(), got);
    }
    return received;
}

}  // namespace

Result<std::unique_ptr<WebSocketConnection>> dialWebSocket(std::string_view url,
                                                           const DialOptions& options) {
    net::initialiseCurl();

    PINGBOT_TRY_ASSIGN(target, parseWebSocketUrl(url));
    // A proxy set in the options wins, even an empty one; the environment is asked only when none
    // is set.
    PINGBOT_TRY_ASSIGN(
        proxy, parseProxyUrl(options.proxy ? *options.proxy : net::proxyForUrl(target.httpForm())));
    // Taken before connecting, so both stages draw on the same time: with 10 seconds allowed and 7
    // spent connecting, the upgrade has 3.
    const Clock::time_point deadline = Clock::now() + options.handshakeTimeout;

    DialReport report;  // outlives the handle that points to it
    report.context = proxy.kind == ProxyKind::none
                         ? fmt::format(" (dialling {})", url)
                         : fmt::format(" (dialling {} through the proxy {})", url, proxy.address);
    CurlHandle handle(curl_easy_init());
    if (!handle) return fail(ErrorKind::plain, "websocket: curl_easy_init failed");
    PINGBOT_TRY(configure(handle.get(), target, proxy, options, report));
    // Returns once the connection stands, TLS included; nothing of the upgrade has been sent yet.
    if (CURLcode status = curl_easy_perform(handle.get()); status != CURLE_OK) {
        return fail(ErrorKind::transport,
                    connectFailureText(handle.get(), status, report, proxy.kind));
    }
    // Needed for poll only. The bytes themselves go through curl, which applies TLS where the URL
    // asks for it.
    curl_socket_t socket = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(handle.get(), CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK ||
        socket == CURL_SOCKET_BAD) {
        return fail(ErrorKind::transport, "websocket: no socket after connecting");
    }

    // The same key goes into the request and into the check of the answer, which ties that answer
    // to this request.
    const std::string key = makeWebSocketKey();
    const std::string request = buildUpgradeRequest(target, key, options.headers,
                                                    std::string("pingbot/") + PINGBOT_VERSION);
    PINGBOT_TRY(sendRequest(handle.get(), socket, request, deadline, options, report));
    PINGBOT_TRY_ASSIGN(answer, receiveAnswer(handle.get(), socket, deadline, options, report));
    // Cannot be npos here, since receiveAnswer succeeds only with a complete header block.
    const size_t headerLength = upgradeAnswerLength(answer);
    PINGBOT_TRY_ASSIGN(outcome,
                       checkUpgradeAnswer(std::string_view(answer).substr(0, headerLength), key));

    curl_easy_setopt(handle.get(), CURLOPT_HEADERFUNCTION, nullptr);
    curl_easy_setopt(handle.get(), CURLOPT_HEADERDATA, nullptr);
    EstablishedConnection established;
    established.handle = std::move(handle);
    established.socket = socket;
    // The server may send frames right behind its answer. Of 200 bytes read with 180 of headers,
    // the last 20 belong to the connection; curl has already given them out, so dropping them
    // would lose the start of the stream.
    established.firstBytes = answer.substr(headerLength);
    established.deflate = outcome.deflate;
    established.writeTimeout = options.writeTimeout;
    return startWebSocketConnection(std::move(established));
}

}  // namespace pingbot::websocket
