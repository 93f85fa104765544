#include "net/http_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "base/duration_text.hpp"
#include "base/outside_text.hpp"
#include "base/status_line.hpp"
#include "base/text.hpp"
#include "net/curl_support.hpp"

namespace pingbot::net {

namespace {

using namespace std::chrono_literals;

// Methods whose request may be sent twice with the effect of once; curl may resend these on a
// fresh connection when a reused one closes before answering.
bool isIdempotent(std::string_view method) {
    return method == "GET" || method == "HEAD" || method == "PUT" || method == "DELETE" ||
           method == "OPTIONS" || method == "TRACE";
}

// Counts the times curl is about to send the request: once on a first connection, and again on
// a new one when a reused connection closed before answering. A request that may not go twice is
// stopped at its second time, so the service cannot act on it twice; its body meanwhile goes out
// from where it lies, in the same write as the headers.
struct Attempts {
    bool once = false;  // the request may be sent only once
    int count = 0;
    bool refused = false;
};

int onRequestAttempt(void* user, char*, char*, int, int) {
    auto& attempts = *static_cast<Attempts*>(user);
    ++attempts.count;
    if (attempts.once && attempts.count > 1) {
        attempts.refused = true;
        return CURL_PREREQFUNC_ABORT;
    }
    return CURL_PREREQFUNC_OK;
}

// What one exchange collects from curl's callbacks.
struct Exchange {
    const HttpClient::HeadHook* hook = nullptr;
    HttpAnswerHead head;
    bool headDone = false;
    std::optional<Error> hookError;
    std::string body;
    size_t bodyLimit = 0;
    bool bodyTooLong = false;
};

// "HTTP/1.1 401 Unauthorized" or "HTTP/2 200": the code and the reason phrase (or the standard
// one).
void readStatusLine(std::string_view line, HttpAnswerHead& head) {
    head = HttpAnswerHead{};
    const auto parsed = base::parseStatusLine(line);
    const int code = parsed ? parsed->code : 0;
    head.status = code;
    std::string_view reason = parsed ? parsed->reason : std::string_view();
    if (reason.empty()) reason = standardReasonPhrase(code);
    head.statusText = reason.empty() ? fmt::format("{}", code) : fmt::format("{} {}", code, reason);
}

size_t takeHeaderLine(Exchange& exchange, std::string_view line) {
    if (exchange.headDone) return line.size();  // trailers after the body
    if (line.starts_with("HTTP/")) {
        readStatusLine(line, exchange.head);
    } else if (base::trimmed(line).empty()) {
        if (exchange.head.status >= 100 && exchange.head.status < 200)
            return line.size();  // interim answer
        exchange.headDone = true;
        if (auto applied = (*exchange.hook)(exchange.head); !applied) {
            exchange.hookError = std::move(applied).error();
            return 0;  // aborts the transfer before the body is read
        }
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        exchange.head.headers.emplace_back(std::string(base::trimmed(line.substr(0, colon))),
                                           std::string(base::trimmed(line.substr(colon + 1))));
    }
    return line.size();
}

// curl's callbacks are C code: nothing may be thrown through them.
size_t onHeaderLine(char* data, size_t size, size_t count, void* user) {
    auto& exchange = *static_cast<Exchange*>(user);
    try {
        return takeHeaderLine(exchange, std::string_view(data, size * count));
    } catch (...) {
        exchange.hookError =
            Error{ErrorKind::plain, "out of memory while reading the answer's headers"};
        return 0;
    }
}

size_t onBodyBytes(char* data, size_t size, size_t count, void* user) {
    auto& exchange = *static_cast<Exchange*>(user);
    size_t length = size * count;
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

// What every exchange of a handle shares, set once when the handle is made: curl_easy_reset
// before each exchange would throw it away and make curl set it up again every time.
void configureHandle(CURL* handle, const HttpClientSettings& settings, CURLSH* share) {
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_SHARE, share);
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    // One connection per handle, so the pool's bound is the bound on connections; curl itself
    // does not reuse one idle for longer than the keep-alive either (it counts whole seconds).
    curl_easy_setopt(handle, CURLOPT_MAXCONNECTS, 1L);
    auto keepAlive = std::chrono::ceil<std::chrono::seconds>(settings.idleKeepAlive);
    curl_easy_setopt(handle, CURLOPT_MAXAGE_CONN,
                     static_cast<long>(std::max<std::chrono::seconds::rep>(1, keepAlive.count())));
    // The proxy is our own choice, made the same way as the gateway's: curl reads no variables.
    curl_easy_setopt(handle, CURLOPT_NOPROXY, "");
    curl_easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (!settings.caBundlePath.empty()) {
        curl_easy_setopt(handle, CURLOPT_CAINFO, settings.caBundlePath.c_str());
        curl_easy_setopt(handle, CURLOPT_PROXY_CAINFO, settings.caBundlePath.c_str());
    }
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &onHeaderLine);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &onBodyBytes);
    curl_easy_setopt(handle, CURLOPT_PREREQFUNCTION, &onRequestAttempt);
}

}  // namespace

Result<std::shared_ptr<const PreparedHeaders>> PreparedHeaders::make(
    const std::vector<std::string>& lines) {
    std::shared_ptr<PreparedHeaders> prepared(new PreparedHeaders());
    auto add = [&](const char* line) {
        curl_slist* grown = curl_slist_append(static_cast<curl_slist*>(prepared->list_), line);
        if (grown == nullptr) return false;
        prepared->list_ = grown;
        return true;
    };
    bool hasContentType = false;
    for (const std::string& line : lines) {
        if (line.find_first_of("\r\n") != std::string::npos ||
            line.find('\0') != std::string::npos) {
            return fail(ErrorKind::plain, "header line with a line break");
        }
        if (base::equalsIgnoringCase(std::string_view(line).substr(0, 13), "Content-Type:"))
            hasContentType = true;
        if (!add(line.c_str())) return fail(ErrorKind::plain, "out of memory");
    }
    // What turns off curl's defaults: an Accept, an Expect: 100-continue, a form Content-Type.
    if (!add("Accept:") || !add("Expect:") || (!hasContentType && !add("Content-Type:")))
        return fail(ErrorKind::plain, "out of memory");
    return std::shared_ptr<const PreparedHeaders>(std::move(prepared));
}

PreparedHeaders::~PreparedHeaders() { curl_slist_free_all(static_cast<curl_slist*>(list_)); }

std::optional<std::string_view> HttpAnswerHead::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (base::equalsIgnoringCase(key, name)) return std::string_view(value);
    }
    return std::nullopt;
}

struct HttpClient::State {
    using Clock = std::chrono::steady_clock;

    // A caller waiting for a handle. The one who gives a handle back hands it over directly (or,
    // when it closed its own, the right to make a new one), first come first served.
    struct Waiter {
        std::condition_variable ready;
        bool granted = false;
        CURL* handle = nullptr;  // granted with none: make a new one
        Waiter* next = nullptr;
    };
    struct IdleHandle {
        CURL* handle;
        Clock::time_point since;
    };

    HttpClientSettings settings;
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> shareLocks;
    std::mutex poolLock;
    std::vector<IdleHandle> idle;  // oldest first; taken from the back, so a lone caller keeps its
                                   // warm connection and the stale ones gather at the front
    size_t open = 0;               // handles that exist, in use or idle
    Waiter* firstWaiter = nullptr;
    Waiter* lastWaiter = nullptr;

    static void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<State*>(user)->shareLocks[static_cast<size_t>(data)].lock();
    }
    static void unlockShare(CURL*, curl_lock_data data, void* user) {
        static_cast<State*>(user)->shareLocks[static_cast<size_t>(data)].unlock();
    }

    // The oldest idle handle when it is past its keep-alive, out of the pool; the caller closes
    // it after letting go of the lock (a TLS connection says goodbye on the way). Under the lock.
    CURL* takeStale() {
        if (idle.empty() || Clock::now() - idle.front().since < settings.idleKeepAlive) {
            return nullptr;
        }
        CURL* handle = idle.front().handle;
        idle.erase(idle.begin());
        --open;
        return handle;
    }

    // Passes a free place on to the first waiter: `handle`, or the right to make one when null.
    // False when nobody waits. Under the lock.
    bool handOver(CURL* handle) {
        Waiter* waiter = firstWaiter;
        if (waiter == nullptr) return false;
        firstWaiter = waiter->next;
        if (firstWaiter == nullptr) lastWaiter = nullptr;
        waiter->granted = true;
        waiter->handle = handle;
        if (handle == nullptr) ++open;
        waiter->ready.notify_one();
        return true;
    }

    void leave(Waiter& waiter) {
        Waiter** link = &firstWaiter;
        Waiter* previous = nullptr;
        while (*link != nullptr && *link != &waiter) {
            previous = *link;
            link = &(*link)->next;
        }
        if (*link == nullptr) return;
        *link = waiter.next;
        if (lastWaiter == &waiter) lastWaiter = previous;
    }

    // A handle for one exchange, or null with the reason in `cause`: none came free before
    // `deadline`, or curl could not make one.
    CURL* take(Clock::time_point deadline, std::string& cause) {
        CURL* handle = nullptr;
        bool makeNew = false;
        {
            std::unique_lock lock(poolLock);
            while (CURL* stale = takeStale()) {
                lock.unlock();
                curl_easy_cleanup(stale);
                lock.lock();
            }
            if (firstWaiter == nullptr && !idle.empty()) {
                handle = idle.back().handle;
                idle.pop_back();
            } else if (firstWaiter == nullptr && open < settings.connectionLimit) {
                ++open;
                makeNew = true;
            } else {
                Waiter waiter;
                (lastWaiter != nullptr ? lastWaiter->next : firstWaiter) = &waiter;
                lastWaiter = &waiter;
                if (!waiter.ready.wait_until(lock, deadline, [&] { return waiter.granted; })) {
                    leave(waiter);
                    cause = fmt::format("no free connection within {} ({} in use)",
                                        base::formatDuration(settings.exchangeTimeout), open);
                } else if (waiter.handle != nullptr) {
                    handle = waiter.handle;
                } else {
                    makeNew = true;
                }
            }
        }
        if (makeNew) {
            handle = curl_easy_init();
            if (handle == nullptr) {
                discard();
                cause = "cannot create an HTTP handle";
            } else {
                configureHandle(handle, settings, share);
            }
        }
        return handle;
    }

    // Back into the pool after an exchange: to a waiter, else kept idle. When the idle handles
    // are already as many as may be kept, the one idle longest is closed to make room.
    void giveBack(CURL* handle) {
        CURL* surplus = nullptr;
        {
            std::lock_guard lock(poolLock);
            if (handOver(handle)) return;
            if (settings.idleConnectionLimit == 0) {
                surplus = handle;
            } else if (idle.size() >= settings.idleConnectionLimit) {
                surplus = idle.front().handle;
                idle.erase(idle.begin());
            }
            if (surplus != nullptr) --open;
            if (surplus != handle) idle.push_back({handle, Clock::now()});  // never grows: reserved
        }
        if (surplus != nullptr) curl_easy_cleanup(surplus);
    }

    // A place whose handle is gone: a waiter may make a new one.
    void discard() {
        std::lock_guard lock(poolLock);
        --open;
        handOver(nullptr);
    }
};

HttpClient::HttpClient(HttpClientSettings settings) : state_(std::make_unique<State>()) {
    initialiseCurl();
    state_->settings = std::move(settings);
    state_->settings.connectionLimit = std::max<size_t>(state_->settings.connectionLimit, 1);
    state_->settings.idleConnectionLimit =
        std::min(state_->settings.idleConnectionLimit, state_->settings.connectionLimit);
    state_->idle.reserve(state_->settings.idleConnectionLimit);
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
    for (const auto& entry : state_->idle) curl_easy_cleanup(entry.handle);
    if (state_->share != nullptr) curl_share_cleanup(state_->share);
}

namespace {

// The method, and the body, read in place. The handle still holds the last exchange's choices, so
// each one is set again: back to a plain GET first.
void setMethodAndBody(CURL* handle, const HttpRequest& request, bool sendsFields) {
    const bool idempotent = isIdempotent(request.method);
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, nullptr);
    // A request that may go only once and has no body bytes is not sent on a used connection
    // at all: one that closes under it would leave it failed for nothing.
    const bool fresh = !idempotent && (!sendsFields || !request.body || request.body->empty());
    curl_easy_setopt(handle, CURLOPT_FRESH_CONNECT, fresh ? 1L : 0L);
    if (request.method == "GET" && !request.body) return;
    if (request.method == "HEAD" && !request.body) {
        curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
        return;
    }
    if (request.method != "POST")
        curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (!sendsFields) return;
    // curl reads the caller's bytes in place: the body is never copied here.
    const char* bytes = request.body ? request.body->data() : "";
    size_t size = request.body ? request.body->size() : 0;
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, bytes);
}

}  // namespace

Result<HttpAnswer> HttpClient::perform(const HttpRequest& request, const HeadHook& onHead) {
    // "Failed to connect to 127.0.0.1 port 3128" may be the proxy: the text says which was used
    // (without its credentials).
    auto failure = [&](std::string_view cause) {
        std::string via = request.proxy.empty()
                              ? std::string()
                              : " (through the proxy " + base::safeText(request.proxy) + ")";
        return fail(ErrorKind::transport,
                    fmt::format("{} {}: {}{}", request.method, request.url, cause, via));
    };
    std::shared_ptr<const PreparedHeaders> headers = request.preparedHeaders;
    if (!headers) {
        auto made = PreparedHeaders::make(request.headerLines);
        if (!made) return failure(made.error().text);
        headers = std::move(*made);
    }
    // The exchange time-out runs from here: a wait for a free handle counts against it.
    const auto deadline = State::Clock::now() + state_->settings.exchangeTimeout;
    std::string noHandle;
    CURL* handle = state_->take(deadline, noHandle);
    if (handle == nullptr) return failure(noHandle);
    struct Return {
        State& state;
        CURL* handle;
        ~Return() { state.giveBack(handle); }
    } giveBack{*state_, handle};
    const HttpClientSettings& settings = state_->settings;

    // What is left of the exchange time-out after any wait for the handle.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - State::Clock::now());
    if (left.count() <= 0) {
        return failure(fmt::format("no free connection within {}",
                                   base::formatDuration(settings.exchangeTimeout)));
    }

    Attempts attempts;
    attempts.once = !isIdempotent(request.method);
    Exchange exchange;
    exchange.hook = &onHead;
    exchange.bodyLimit = settings.bodyLimit;
    char errorText[CURL_ERROR_SIZE] = {};

    // Only what differs from one exchange to the next; the rest was set when the handle was made.
    curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers->list());
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::min(settings.connectTimeout, left).count()));
    curl_easy_setopt(handle, CURLOPT_PROXY, request.proxy.c_str());
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &exchange);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &exchange);
    curl_easy_setopt(handle, CURLOPT_PREREQDATA, &attempts);
    setMethodAndBody(handle, request, request.body.has_value() || request.method == "POST");

    CURLcode code = curl_easy_perform(handle);
    // The handle outlives this exchange: nothing of it may point at this frame any more.
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
    if (exchange.hookError) return std::unexpected(std::move(*exchange.hookError));
    if (exchange.bodyTooLong)
        return failure(fmt::format("answer body longer than {} bytes", settings.bodyLimit));
    if (attempts.refused) {
        return failure("the reused connection closed without an answer; not sent again");
    }
    if (code != CURLE_OK) return failure(curlErrorText(errorText, code));
    if (!exchange.headDone) return failure("the answer ended before its headers");
    return HttpAnswer{std::move(exchange.head), std::move(exchange.body)};
}

std::string_view standardReasonPhrase(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 204:
            return "No Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 304:
            return "Not Modified";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 413:
            return "Payload Too Large";
        case 415:
            return "Unsupported Media Type";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        default:
            return "";
    }
}

}  // namespace pingbot::net
