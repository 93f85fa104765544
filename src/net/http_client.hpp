#pragma once
// The HTTP client a ChatSession keeps for its whole life, on libcurl. Concurrent callers each take
// an easy handle of their own from a pool; a handle holds at most one connection and goes back
// with it, so the next exchange reuses it. DNS answers and TLS sessions are shared by all handles.
// HTTP/2 may be used over TLS; gzip answers are offered and undone transparently.
//
// The pool is bounded, so a burst of slow exchanges cannot take the descriptors the rest of the
// process needs (the gateway's reconnect above all): at most connectionLimit handles exist at
// once, in use or idle, and a caller beyond that waits for one to come back, within its own
// exchange time-out. Of the handles that come back, at most idleConnectionLimit are kept; one
// idle for longer than idleKeepAlive is closed with its connection when the pool is next used.
//
// A request that is not idempotent (anything but GET, HEAD, PUT, DELETE, OPTIONS and TRACE) is
// never sent twice: curl resends a request whose reused connection closed before any answer, and
// the service may have acted on the first copy. Such a request then fails as a transport error.
//
// Nothing is added to a request beyond its own header lines and the transport's (Host,
// Content-Length, Accept-Encoding): curl's default "Accept" and any "Expect" are removed.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/header_list.hpp"
#include "base/result.hpp"

namespace pingbot::net {

struct HttpClientSettings {
    std::chrono::milliseconds exchangeTimeout{20'000};  // connect, send, answer and body together
    std::chrono::milliseconds connectTimeout{10'000};   // TCP connect plus the TLS handshake
    std::string caBundlePath;                           // empty: the platform's trust store
    size_t bodyLimit = size_t{16} << 20;                // a longer answer body fails the exchange
    size_t connectionLimit = 32;     // handles (so connections) at once, in use or idle; at least 1
    size_t idleConnectionLimit = 4;  // idle handles kept when returned
    std::chrono::milliseconds idleKeepAlive{90'000};  // an idle connection is not used after this
};

// Header lines made ready for sending once, for requests that all carry the same ones: handed
// to every exchange as they are, read by any number of exchanges at once.
class PreparedHeaders {
  public:
    // "Name: value" lines, sent in this order. Errors (ErrorKind::plain): "header line with a
    // line break" (the line itself is never quoted: it may hold a credential), "out of memory".
    [[nodiscard]] static Result<std::shared_ptr<const PreparedHeaders>> make(
        const std::vector<std::string>& lines);
    ~PreparedHeaders();
    PreparedHeaders(const PreparedHeaders&) = delete;
    PreparedHeaders& operator=(const PreparedHeaders&) = delete;

    // curl's list of the lines (a curl_slist).
    [[nodiscard]] const void* list() const { return list_; }

  private:
    PreparedHeaders() = default;
    void* list_ = nullptr;
};

struct HttpRequest {
    std::string method;  // "GET", "POST", ...
    std::string url;
    std::vector<std::string> headerLines;  // "Name: value", sent in this order
    // When set, sent in place of headerLines, which are then not looked at.
    std::shared_ptr<const PreparedHeaders> preparedHeaders;
    std::optional<std::string> body;  // sent as is, read in place
    std::string proxy;                // proxy URL, "" for a direct connection
};

// The status line and headers of the final answer (informational 1xx answers are skipped).
struct HttpAnswerHead {
    int status = 0;
    std::string
        statusText;  // "401 Unauthorized"; the standard phrase when the line has none (HTTP/2)
    base::HeaderList headers;  // as received, in order

    // The first header of that name (names compare case-insensitively), or none.
    [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
};

struct HttpAnswer {
    HttpAnswerHead head;
    std::string body;  // decoded from gzip when the answer was
};

class HttpClient {
  public:
    explicit HttpClient(HttpClientSettings settings);
    ~HttpClient();  // no exchange may still run
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Called once per exchange, on the calling thread, as soon as the final answer's header block
    // has ended and before any of its body is read. An error aborts the exchange, leaving the body
    // unread, and becomes its outcome.
    using HeadHook = std::function<Result<>(const HttpAnswerHead&)>;

    // One exchange. Errors: the hook's error; otherwise ErrorKind::transport with the text
    // "<method> <url>: <cause>", both for failures before the answer's headers (no connection,
    // TLS, proxy, time-out, malformed URL, no free connection within the time-out, a request that
    // is not idempotent left unanswered on a reused connection) and for failures while reading
    // its body.
    [[nodiscard]] Result<HttpAnswer> perform(const HttpRequest& request, const HeadHook& onHead);

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// The standard reason phrase of a status code ("Unauthorized" for 401), "" for an unknown code.
[[nodiscard]] std::string_view standardReasonPhrase(int status);

}  // namespace pingbot::net
