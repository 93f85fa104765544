/*
 * Carries out HTTP exchanges with curl and returns the answer's head and body, or an error.
 * perform() takes an easy handle from a pool, sets it up from the request and blocks in curl,
 * which hands back header lines and then body bytes; both are gathered in an Exchange on the
 * caller's stack. The head hook runs when the final head is complete and can stop the transfer
 * before the body is taken. Calls running at the same time use different handles and meet only in
 * the locked pool and in curl's share object, which holds DNS answers and TLS sessions.
 */
#include "chat/http_client.hpp"

#include <curl/curl.h>

#include <array>
#include <mutex>

#include <fmt/format.h>

namespace pingbot::chat {

namespace {

using namespace std::chrono_literals;

// Seconds a pooled connection may sit idle and still be reused. The type matters: curl_easy_setopt
// is variadic and reads this option as a long.
constexpr long idleReuseSeconds = 90;

// Folds only A to Z, by adding 32, so the result does not depend on the process locale. Header
// names are ASCII, so that is enough.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The back also loses CR and LF, since curl passes header lines with their line ending. The blank
// line that ends a head, "\r\n", therefore becomes empty.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

// What one exchange collects from curl's callbacks.
struct Exchange {
    const HttpClient::HeadHook* hook = nullptr;
    HttpAnswerHead head;
    // Set at the blank line after a final head; header lines that come later are then ignored.
    bool headDone = false;
    // Why the header callback stopped the transfer. curl itself reports just a write error, so the
    // real cause has to be kept here.
    std::optional<Error> hookError;
    std::string body;
    size_t bodyLimit = 0;
    bool bodyTooLong = false;
};

// "HTTP/1.1 401 Unauthorized" or "HTTP/2 200": the code and the reason phrase (or the standard one).
void readStatusLine(std::string_view line, HttpAnswerHead& head) {
    // Starting from an empty head drops the status and headers of an interim answer that came
    // before this one.
    head = HttpAnswerHead{};
    std::string_view rest = trimmed(line);
    auto blank = rest.find(' ');
    rest = blank == std::string_view::npos ? std::string_view() : trimmed(rest.substr(blank + 1));
    int code = 0;
    size_t digits = 0;
    // At most three digits are taken. "HTTP/1.1 401 Unauthorized" gives 401 and leaves
    // "Unauthorized"; a line with no blank gives 0.
    while (digits < rest.size() && digits < 3 && rest[digits] >= '0' && rest[digits] <= '9') {
        code = code * 10 + (rest[digits] - '0');
        ++digits;
    }
    head.status = code;
    std::string_view reason = trimmed(rest.substr(digits));
    // HTTP/2 sends no reason phrase: "HTTP/2 200" becomes "200 OK" through the table, while a code
    // missing from the table is left as the bare number.
    if (reason.empty()) reason = standardReasonPhrase(code);
    head.statusText = reason.empty() ? fmt::format("{}", code) : fmt::format("{} {}", code, reason);
}

// Returns the line's length to go on; curl takes a different count as a failed write and ends the
// transfer.
size_t takeHeaderLine(Exchange& exchange, std::string_view line) {
    if (exchange.headDone) return line.size();  // trailers after the body
    if (line.starts_with("HTTP/")) {
        readStatusLine(line, exchange.head);
    } else if (trimmed(line).empty()) {
        // A 1xx head is not the answer. The next status line starts the head afresh, and the hook
        // is not called for this one.
        if (exchange.head.status >= 100 && exchange.head.status < 200) return line.size();  // interim answer
        exchange.headDone = true;
        if (auto applied = (*exchange.hook)(exchange.head); !applied) {
            exchange.hookError = std::move(applied).error();
            return 0;  // aborts the transfer before the body is read
        }
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        // Split at the first colon, so a value may hold colons itself. Repeated headers are kept
        // as separate entries, in order of arrival.
        exchange.head.headers.emplace_back(std::string(trimmed(line.substr(0, colon))),
                                           std::string(trimmed(line.substr(colon + 1))));
    }
    return line.size();
}

// curl's callbacks are C code: nothing may be thrown through them.
size_t onHeaderLine(char* data, size_t size, size_t count, void* user) {
    auto& exchange = *static_cast<Exchange*>(user);
    try {
        return takeHeaderLine(exchange, std::string_view(data, size * count));
    } catch (...) {
        exchange.hookError = Error{ErrorKind::plain, "out of memory while reading the answer's headers"};
        return 0;
    }
}

size_t onBodyBytes(char* data, size_t size, size_t count, void* user) {
    auto& exchange = *static_cast<Exchange*>(user);
    size_t length = size * count;
    // The check comes before the append, so the body never grows past the limit; a body of exactly
    // bodyLimit bytes passes. curl has already undone gzip here, so the limit counts decoded
    // bytes.
    if (exchange.body.size() + length > exchange.bodyLimit) {
        exchange.bodyTooLong = true;
        return 0;
    }
    try {
        exchange.body.append(data, length);
    } catch (...) {
        exchange.bodyTooLong = true;
        return 0;
    }
    return length;
}

// Frees a header list on every path out of perform.
struct HeaderListOwner {
    curl_slist* list = nullptr;
    ~HeaderListOwner() { curl_slist_free_all(list); }
    bool add(const std::string& line) {
        // On failure curl_slist_append returns null and leaves the old list intact. Keeping `list`
        // unchanged then lets the destructor still free it.
        curl_slist* grown = curl_slist_append(list, line.c_str());
        if (grown == nullptr) return false;
        list = grown;
        return true;
    }
};

}  // namespace

// The first header of that name wins when there are several. The view points into this head, so it
// is valid only while the head is alive and unchanged. A header with an empty value yields an
// empty view, not nullopt.
std::optional<std::string_view> HttpAnswerHead::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (equalsIgnoringCase(key, name)) return std::string_view(value);
    }
    return std::nullopt;
}

// What the client's calls share. curl keeps this object's address as the lock callbacks' user
// pointer, so it must stay in place for as long as the share exists; holding it by unique_ptr
// ensures that.
struct HttpClient::State {
    HttpClientSettings settings;
    CURLSH* share = nullptr;
    // One mutex for each kind of shared data, indexed by curl's own lock number, so a DNS lookup
    // does not wait for a TLS session.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> shareLocks;
    std::mutex poolLock;
    std::vector<CURL*> idle;  // taken from the back, so a lone caller keeps its warm connection

    // The requested access kind is ignored: shared access locks exclusively too, which is stricter
    // than curl asks.
    static void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<State*>(user)->shareLocks[static_cast<size_t>(data)].lock();
    }
    static void unlockShare(CURL*, curl_lock_data data, void* user) {
        static_cast<State*>(user)->shareLocks[static_cast<size_t>(data)].unlock();
    }

    CURL* take() {
        {
            std::lock_guard lock(poolLock);
            if (!idle.empty()) {
                CURL* handle = idle.back();
                idle.pop_back();
                return handle;
            }
        }
        // Made outside the lock, so other callers need not wait for it. The result is null when
        // curl cannot create a handle.
        return curl_easy_init();
    }
    void giveBack(CURL* handle) {
        std::lock_guard lock(poolLock);
        try {
            idle.push_back(handle);
        } catch (...) {
            // If the pool cannot grow, the handle is closed instead of leaked, and its connection
            // goes with it. Nothing may escape here, as this runs from a destructor.
            curl_easy_cleanup(handle);
        }
    }
};

HttpClient::HttpClient(HttpClientSettings settings) : state_(std::make_unique<State>()) {
    static std::once_flag globalInit;
    // curl's global setup has to come before its other calls, and once per process is enough
    // however many clients are made.
    std::call_once(globalInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    state_->settings = std::move(settings);
    state_->share = curl_share_init();
    if (state_->share != nullptr) {
        // Connections stay with their easy handle: curl does not support sharing a connection
        // cache between threads that run transfers at the same time.
        curl_share_setopt(state_->share, CURLSHOPT_LOCKFUNC, &State::lockShare);
        curl_share_setopt(state_->share, CURLSHOPT_UNLOCKFUNC, &State::unlockShare);
        curl_share_setopt(state_->share, CURLSHOPT_USERDATA, state_.get());
        curl_share_setopt(state_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(state_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
}

HttpClient::~HttpClient() {
    // Handles go first: curl refuses to clean up a share that an easy handle still uses.
    for (CURL* handle : state_->idle) curl_easy_cleanup(handle);
    if (state_->share != nullptr) curl_share_cleanup(state_->share);
}

Result<HttpAnswer> HttpClient::perform(const HttpRequest& request, const HeadHook& onHead) {
    auto failure = [&](std::string_view cause) {
        return fail(ErrorKind::transport, fmt::format("{} {}: {}", request.method, request.url, cause));
    };
    CURL* handle = state_->take();
    // Checked before the guard below exists, so a null handle never enters the pool.
    if (handle == nullptr) return failure("cannot create an HTTP handle");
    struct Return {
        State& state;
        CURL* handle;
        ~Return() { state.giveBack(handle); }
    } giveBack{*state_, handle};

    // Everything is set afresh; the handle keeps only its live connections and caches.
    curl_easy_reset(handle);
    const HttpClientSettings& settings = state_->settings;

    HeaderListOwner headers;
    bool hasContentType = false;
    for (const std::string& line : request.headerLines) {
        // A CR or LF would end this header and begin another, and c_str() would cut the line at a
        // NUL.
        if (line.find_first_of("\r\n") != std::string::npos || line.find('\0') != std::string::npos) {
            return failure("header line with a line break");
        }
        if (equalsIgnoringCase(std::string_view(line).substr(0, 13), "Content-Type:")) hasContentType = true;
        if (!headers.add(line)) return failure("out of memory");
    }
    bool sendsFields = request.body.has_value() || request.method == "POST";
    // A name with nothing after its colon tells curl to leave out the header it would add by
    // itself: its Accept, the Expect that can delay a body, and the form Content-Type it gives to
    // posted fields. The last is needed only when fields are sent without a type from the caller.
    bool ok = headers.add("Accept:") && headers.add("Expect:") &&
              (hasContentType || !sendsFields || headers.add("Content-Type:"));
    if (!ok) return failure("out of memory");

    Exchange exchange;
    exchange.hook = &onHead;
    exchange.bodyLimit = settings.bodyLimit;
    char errorText[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_SHARE, state_->share);
    // Keeps curl from using signals for timeouts, which would be unsafe with several threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.list);
    curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    // Covers the whole exchange, connecting included; the next limit covers the connect phase
    // alone.
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.exchangeTimeout.count()));
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connectTimeout.count()));
    curl_easy_setopt(handle, CURLOPT_MAXAGE_CONN, idleReuseSeconds);
    // The proxy is our own choice, made the same way as the gateway's: curl reads no variables.
    curl_easy_setopt(handle, CURLOPT_PROXY, request.proxy.c_str());
    curl_easy_setopt(handle, CURLOPT_NOPROXY, "");
    // Otherwise a proxy's answer to CONNECT would reach onHeaderLine and its blank line would
    // finish the head before the real answer came.
    curl_easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (!settings.caBundlePath.empty()) {
        curl_easy_setopt(handle, CURLOPT_CAINFO, settings.caBundlePath.c_str());
        curl_easy_setopt(handle, CURLOPT_PROXY_CAINFO, settings.caBundlePath.c_str());
    }
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &onHeaderLine);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &exchange);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &onBodyBytes);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &exchange);

    if (request.method == "GET" && !request.body) {
        curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD" && !request.body) {
        // NOBODY rather than a custom method word: curl must also know not to wait for a body
        // after the head.
        curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
    } else {
        // This replaces only the method word; the kind of transfer comes from the fields. PATCH
        // with a body is sent like a POST under another name, and DELETE without one like a GET.
        // POST needs no word, since setting the fields implies it.
        if (request.method != "POST") curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        if (sendsFields) {
            // curl reads the caller's bytes in place: nothing is copied, on any attempt.
            const char* bytes = request.body ? request.body->data() : "";
            size_t size = request.body ? request.body->size() : 0;
            // With the size given, curl does not look for a terminating NUL, so the body may
            // contain zero bytes.
            curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
            curl_easy_setopt(handle, CURLOPT_POSTFIELDS, bytes);
        }
    }

    CURLcode code = curl_easy_perform(handle);
    // The callbacks' own reasons are looked at before curl's code, because both kinds of stop come
    // back from curl as a plain write error.
    if (exchange.hookError) return std::unexpected(std::move(*exchange.hookError));
    if (exchange.bodyTooLong) return failure(fmt::format("answer body longer than {} bytes", settings.bodyLimit));
    if (code != CURLE_OK) return failure(errorText[0] != '\0' ? errorText : curl_easy_strerror(code));
    // With this check a successful result implies that the hook saw the head and accepted it. The
    // HTTP status is not judged: a 404 is returned as an answer too.
    if (!exchange.headDone) return failure("the answer ended before its headers");
    return HttpAnswer{std::move(exchange.head), std::move(exchange.body)};
}

// The views point at string literals, so they stay valid. An unlisted code gives an empty phrase,
// which readStatusLine takes as "use the number alone".
std::string_view standardReasonPhrase(int status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 204: return "No Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 413: return "Payload Too Large";
        case 415: return "Unsupported Media Type";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return "";
    }
}

}  // namespace pingbot::chat
