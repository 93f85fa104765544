#include "chat/rest/rest.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/duration_text.hpp"
#include "base/json_writer.hpp"
#include "base/outside_text.hpp"
#include "base/text.hpp"
#include "chat/model/api_version.hpp"
#include "chat/model/event_decode.hpp"
#include "net/http_client.hpp"
#include "net/proxy.hpp"

namespace pingbot::chat::rest {

namespace {

using std::chrono::milliseconds;

RateLimitHeaders rateLimitHeaders(const net::HttpAnswerHead& head) {
    auto read = [&](std::string_view name) { return std::string(head.header(name).value_or("")); };
    return RateLimitHeaders{read("X-RateLimit-Remaining"), read("X-RateLimit-Reset"),
                            read("X-RateLimit-Global"), read("X-RateLimit-Reset-After"),
                            read("Date")};
}

HttpStatusError statusRecord(const net::HttpRequest& request, net::HttpAnswer answer) {
    HttpStatusError record;
    record.method = request.method;
    record.url = request.url;
    record.status = answer.head.status;
    record.statusText = std::move(answer.head.statusText);
    record.headers = std::move(answer.head.headers);
    record.serviceError = decodeServiceErrorBody(answer.body);
    record.body = std::move(answer.body);
    return record;
}

// Service texts in lines are cut, so one long answer body cannot flood the log.
// How much of a failed reply's reason its line quotes.
constexpr size_t failedReplyReasonLimit = 300;

// What the head of a 429 says about its wait, kept until its body has been read.
struct ThrottledHead {
    bool seen = false;
    std::string retryAfter;  // Retry-After
    bool global = false;     // X-RateLimit-Global: true, or X-RateLimit-Scope: global
    bool shared = false;  // X-RateLimit-Scope: shared, which the service does not hold against us
};

// The refusals of a reply that say the bot may not post in the channel at all: Missing Access
// and Missing Permissions (403), Unknown Channel (404). Sending again only earns more of them.
bool refusesTheChannel(const Error& error) {
    const auto* record = std::any_cast<HttpStatusError>(&error.detail);
    if (record == nullptr || !record->serviceError) return false;
    const int64_t code = record->serviceError->code;
    return (record->status == 403 && (code == 50001 || code == 50013)) ||
           (record->status == 404 && code == 10003);
}

// A channel that refused the bot's replies: none go there until `until`.
struct Silence {
    SteadyTime until;
    std::string channelId;
    size_t dropped = 0;  // replies not sent meanwhile
};

constexpr auto throttledCountWindow = std::chrono::minutes(10);

// A message waiting for its channel. A blocking sender waits on `result`; a queued one has none.
struct PendingReply {
    std::string body;
    std::shared_ptr<std::promise<Result<std::string>>> result;
};

// The replies for one channel, sent in order by whichever sender has the channel's turn. It
// exists while messages wait or one is in flight; one that waits with none in flight is in line.
struct ReplyQueue {
    std::string channelId;
    std::deque<PendingReply> waiting;
    size_t inFlight = 0;  // 1 while a sender has the channel's turn
};

}  // namespace

struct RestClient::State {
    State(RestSettings s, const base::Diagnostics& d)
        : settings(std::move(s)),
          diagnostics(d),
          http(net::HttpClientSettings{settings.timings.restTimeout,
                                       settings.timings.restConnectTimeout, settings.caBundlePath}),
          throttle(throttleSettings(settings.timings), &diagnostics),
          userAgent(std::string("DiscordBot (") + PINGBOT_PROJECT_URL + ", v" + PINGBOT_VERSION +
                    ")"),
          plainHeaders(prepare(false)),
          jsonHeaders(prepare(true)) {}

    // The header lines every request sends; with a body, its Content-Type too.
    std::vector<std::string> headerLines(bool withBody, bool authorized = true) const {
        std::vector<std::string> lines;
        if (authorized) lines.push_back("Authorization: " + settings.authorization);
        if (withBody) lines.emplace_back("Content-Type: application/json");
        lines.push_back("User-Agent: " + userAgent);
        return lines;
    }
    // Made once for the client's life; null when the lines cannot be sent, so that each request
    // then fails with the reason.
    std::shared_ptr<const net::PreparedHeaders> prepare(bool withBody) const {
        auto made = net::PreparedHeaders::make(headerLines(withBody));
        return made ? std::move(*made) : nullptr;
    }

    static ThrottleSettings throttleSettings(const RestTimings& timings) {
        ThrottleSettings throttle;
        throttle.waitLimit = timings.restWaitLimit;
        throttle.throttledWait = timings.restThrottledWait;
        throttle.throttledMaxWait = timings.restThrottledMaxWait;
        throttle.bucketIdle = timings.restBucketIdle;
        return throttle;
    }

    // The 429s of the last 10 minutes, this one included.
    size_t countThrottled() {
        std::lock_guard guard(throttledLock);
        SteadyTime now = std::chrono::steady_clock::now();
        while (!throttledTimes.empty() && now - throttledTimes.front() >= throttledCountWindow) {
            throttledTimes.pop_front();
        }
        throttledTimes.push_back(now);
        return throttledTimes.size();
    }

    // Sets the wait of a 429 on its bucket (still held) and counts it.
    struct Throttled {
        ThrottledWait wait;
        bool global = false;
        size_t count = 0;  // 429s in the last 10 minutes, this one included
    };
    Throttled blockAfterThrottled(BucketHold& hold, const ThrottledHead& head,
                                  const std::optional<Result<model::ThrottleAdvice>>& advice) {
        const model::ThrottleAdvice* body = advice && *advice ? &**advice : nullptr;
        // The longer of the two waits when both are given: the header is whole seconds rounded
        // up, the body exact, and waiting a little long costs less than a refusal.
        std::optional<milliseconds> advised;
        if (body != nullptr && body->retryAfter > milliseconds::zero()) advised = body->retryAfter;
        if (auto header = parseSecondsText(head.retryAfter, "Retry-After");
            header && *header > milliseconds::zero()) {
            advised = std::max(advised.value_or(*header), *header);
        }
        bool global = head.global || (body != nullptr && body->global);
        return Throttled{throttle.releaseThrottled(hold, advised, global), global,
                         countThrottled()};
    }

    // Counts an invalid answer (401, 403, 429 but for the shared scope) and writes the guard's
    // lines as its marks are passed.
    void countInvalid(std::string_view url) {
        InvalidRequestCount::Change change;
        size_t total = 0;
        {
            std::lock_guard guard(invalidLock);
            auto now = std::chrono::steady_clock::now();
            change = invalid.count(now);
            total = invalid.total(now);
            if (change == InvalidRequestCount::Change::held) invalidHeld = true;
        }
        if (change == InvalidRequestCount::Change::warned) {
            diagnostics.writeDiagnostic(
                base::levelWarning,
                "{} invalid requests (401, 403 and 429 answers) in the last 10 minutes, the "
                "latest for {}; at 10000 the service bans this address for an hour or more",
                total, url);
        } else if (change == InvalidRequestCount::Change::held) {
            diagnostics.writeDiagnostic(
                base::levelError,
                "{} invalid requests (401, 403 and 429 answers) in the last 10 minutes: no REST "
                "request goes out until fewer than {} are left in that time, so that the service "
                "does not ban this address (at 10000)",
                total, settings.invalidRequests.warnAt);
        }
    }

    // Waits while the guard holds every request; false when the client closes meanwhile.
    bool waitOutInvalidHold() {
        for (;;) {
            std::optional<SteadyTime> until;
            bool ended = false;
            size_t total = 0;
            {
                std::lock_guard guard(invalidLock);
                auto now = std::chrono::steady_clock::now();
                until = invalid.heldUntil(now);
                if (!until && invalidHeld) {
                    invalidHeld = false;
                    ended = true;
                    total = invalid.total(now);
                }
            }
            if (ended) {
                diagnostics.writeDiagnostic(
                    base::levelError,
                    "REST requests go out again: {} invalid requests in the last 10 minutes",
                    total);
            }
            if (!until) return true;
            if (!throttle.pauseUntil(*until)) return false;
        }
    }

    // When the bucket of `key` has no request left until a reset still to come, that reset.
    std::optional<SteadyTime> spentUntil(std::string_view key) {
        auto bucket = throttle.bucketState(key);
        if (!bucket || bucket->remaining >= 1 || !bucket->resetAt) return std::nullopt;
        if (*bucket->resetAt <= std::chrono::steady_clock::now()) return std::nullopt;
        return bucket->resetAt;
    }

    RestSettings settings;
    const base::Diagnostics& diagnostics;
    net::HttpClient http;
    RequestThrottle throttle;
    const std::string userAgent;
    const std::shared_ptr<const net::PreparedHeaders> plainHeaders;
    const std::shared_ptr<const net::PreparedHeaders> jsonHeaders;

    std::mutex throttledLock;
    std::deque<SteadyTime> throttledTimes;  // guarded by throttledLock

    std::mutex invalidLock;
    InvalidRequestCount invalid{settings.invalidRequests};  // guarded by invalidLock
    bool invalidHeld = false;                               // guarded by invalidLock

    // Guarded by replyLock: everything below.
    mutable std::mutex replyLock;
    std::condition_variable queuesGone;                          // no queue and no sender left
    std::map<std::string, ReplyQueue, std::less<>> replyQueues;  // by URL
    std::deque<std::string> channelsInLine;  // URLs of queues waiting for a sender, oldest first
    // Queues waiting for their bucket's reset before they go back in line, by that time.
    std::multimap<SteadyTime, std::string> channelsResting;
    std::map<std::string, Silence, std::less<>> silenced;  // by URL
    bool timekeeper = false;              // a sender waits for the first resting channel's time
    std::condition_variable lineChanged;  // a channel is in line, or the client closes
    size_t senders = 0;                   // threads sending replies; at most replySenderLimit
    size_t waitingReplies = 0;            // over all queues
    std::list<std::thread> workers;       // started for channels in line, while they serve
    std::vector<std::thread> finishedWorkers;  // to be joined
    bool closing = false;
};

RestClient::RestClient(RestSettings settings, const base::Diagnostics& diagnostics)
    : state_(std::make_unique<State>(std::move(settings), diagnostics)) {}

RestClient::~RestClient() {
    State& s = *state_;
    std::vector<std::thread> workers;
    {
        std::unique_lock lock(s.replyLock);
        s.closing = true;
        for (auto& [url, queue] : s.replyQueues) {
            if (queue.waiting.empty()) continue;
            s.diagnostics.writeDiagnostic(
                base::levelError, "{} replies to channel {} not sent: the session is closing",
                queue.waiting.size(), queue.channelId);
            for (PendingReply& reply : queue.waiting) {
                if (reply.result)
                    reply.result->set_value(fail(ErrorKind::plain, "the session is closing"));
            }
            queue.waiting.clear();
        }
        // A queue with a message in flight goes when its sender is done with it.
        std::erase_if(s.replyQueues, [](const auto& entry) { return entry.second.inFlight == 0; });
        s.channelsInLine.clear();
        s.channelsResting.clear();
        s.lineChanged.notify_all();
        s.waitingReplies = 0;
        s.throttle.close();
        // Each sender ends after its exchange in flight, which the HTTP client's time-out bounds.
        s.queuesGone.wait(lock, [&] { return s.replyQueues.empty() && s.senders == 0; });
        workers.swap(s.finishedWorkers);
    }
    for (std::thread& worker : workers) worker.join();
}

std::string RestClient::restApiBase() const {
    return fmt::format("{}api/v{}/", state_->settings.serviceOrigin, model::discordApiVersion);
}

std::string RestClient::userAgentText() const { return state_->userAgent; }

RequestThrottle& RestClient::throttle() { return state_->throttle; }

Result<std::string> RestClient::restRequest(std::string_view method, std::string_view url,
                                            std::optional<std::string> body,
                                            std::string_view bucketKey,
                                            const RequestOptions& options) {
    State& s = *state_;
    // Built once: every attempt sends the same method, URL, headers and body bytes.
    net::HttpRequest request;
    request.method = std::string(method);
    request.url = std::string(url);
    if (options.authorized) {
        request.preparedHeaders = body ? s.jsonHeaders : s.plainHeaders;
        if (!request.preparedHeaders) request.headerLines = s.headerLines(body.has_value());
    } else {
        request.headerLines = s.headerLines(body.has_value(), false);
    }
    request.body = std::move(body);
    request.proxy = s.settings.proxyFor ? s.settings.proxyFor(url) : net::proxyForUrl(url);

    const std::string_view shown = options.shownUrl.empty() ? url : options.shownUrl;
    if (!s.waitOutInvalidHold())
        return fail(ErrorKind::plain,
                    fmt::format("{} {}: the REST client is closing", method, shown));
    std::string_view key = bucketKey.empty() ? url.substr(0, url.find('?')) : bucketKey;
    const bool global = options.underGlobalLimit;
    BucketHold hold = s.throttle.acquireBucket(key, global);

    for (int attempt = 0;;) {
        if (s.throttle.closed()) {
            (void)s.throttle.releaseBucket(hold, nullptr);
            return fail(ErrorKind::plain,
                        fmt::format("{} {}: the REST client is closing", method, shown));
        }
        // The bucket is released as soon as the answer's headers are in, before its body is read;
        // a 429 keeps it until its wait has been set from the body.
        ThrottledHead throttledHead;
        if (s.settings.onExchangeStart) s.settings.onExchangeStart();
        auto answer = s.http.perform(request, [&](const net::HttpAnswerHead& head) {
            RateLimitHeaders headers = rateLimitHeaders(head);
            if (head.status != 429) return s.throttle.releaseBucket(hold, &headers);
            throttledHead.seen = true;
            throttledHead.retryAfter = std::string(head.header("Retry-After").value_or(""));
            const std::string_view scope = head.header("X-RateLimit-Scope").value_or("");
            throttledHead.global = saysGlobal(headers) || base::equalsIgnoringCase(scope, "global");
            throttledHead.shared = base::equalsIgnoringCase(scope, "shared");
            return s.throttle.applyThrottledHeaders(hold, headers);
        });
        if (s.settings.onExchangeEnd) s.settings.onExchangeEnd(answer ? &answer->head : nullptr);

        // A 429's wait is set before anything else happens, whether its body reads or not.
        std::optional<Result<model::ThrottleAdvice>> advice;
        ThrottledWait throttled;
        if (throttledHead.seen) {
            if (answer && answer->head.status == 429) advice = decodeThrottleAdvice(answer->body);
            auto [wait, global, count] = s.blockAfterThrottled(hold, throttledHead, advice);
            throttled = wait;
            s.diagnostics.writeDiagnostic(
                base::levelWarning,
                "Rate Limiting {}, retry in {}{}; 429 number {} in the last 10 minutes", shown,
                base::formatDuration(wait.wait),
                global         ? " (global)"
                : wait.guessed ? " (no wait given)"
                               : "",
                count);
            if (count % 1000 == 0) {
                s.diagnostics.writeDiagnostic(
                    base::levelError,
                    "{} answers of 429 in the last 10 minutes, the latest for {}; at 10000 "
                    "refused requests in 10 minutes the service bans the client",
                    count, shown);
            }
        }
        if (hold.held()) (void)s.throttle.releaseBucket(hold, nullptr);  // no answer headers came
        if (!answer) {
            Error error = std::move(answer).error();
            if (shown != url) error.text = base::replacedAll(error.text, url, shown);
            return std::unexpected(std::move(error));
        }

        int status = answer->head.status;
        if (status == 200 || status == 201 || status == 204) return std::move(answer->body);
        if (status == 401 || status == 403 || (status == 429 && !throttledHead.shared))
            s.countInvalid(shown);
        if (status == 401 && s.settings.onUnauthorized) {
            HttpStatusError record = statusRecord(request, std::move(*answer));
            s.settings.onUnauthorized(record);
            return fail(httpStatusError(std::move(record), s.diagnostics.secret()));
        }

        if (status == 502) {
            if (attempt >= s.settings.restRetryLimit)
                return fail(
                    exceededRetriesError(statusRecord(request, *answer), s.diagnostics.secret()));
            s.diagnostics.writeDiagnostic(base::levelInfo, "{} Failed ({}), Retrying...", shown,
                                          answer->head.statusText);
            hold = s.throttle.acquireBucket(hold.shared(), global);
            ++attempt;
            continue;
        }

        if (status == 429) {
            if (!*advice) {
                s.diagnostics.writeDiagnostic(base::levelError, "rate limit unmarshal error, {}",
                                              advice->error().text);
                return std::unexpected(std::move(*advice).error());
            }
            model::ThrottleNotice notice{std::move(**advice), std::string(shown)};
            notice.advice.retryAfter = throttled.wait;
            if (!s.settings.retryWhenThrottled) return fail(throttledError(std::move(notice)));
            if (s.settings.onRateLimit) s.settings.onRateLimit(notice);
            // Sent again with the same attempt number once the bucket's block (or the global
            // one) has passed: acquiring the bucket waits for it.
            hold = s.throttle.acquireBucket(hold.shared(), global);
            continue;
        }

        return fail(
            httpStatusError(statusRecord(request, std::move(*answer)), s.diagnostics.secret()));
    }
}

Result<std::string> RestClient::sendReply(const std::string& url, std::string_view channelId,
                                          std::string body) {
    State& s = *state_;
    auto outcome = restRequest("POST", url, std::move(body), url);
    if (!outcome && refusesTheChannel(outcome.error())) {
        silenceChannel(url, channelId, outcome.error());
    } else if (!outcome && !(rejectsTheToken(outcome.error()) && s.settings.onUnauthorized)) {
        s.diagnostics.writeDiagnostic(
            base::levelError, "reply to channel {} failed: {}", channelId,
            base::cappedText(outcome.error().text, failedReplyReasonLimit, s.diagnostics.secret()));
    }
    return outcome;
}

void RestClient::silenceChannel(const std::string& url, std::string_view channelId,
                                const Error& refusal) {
    State& s = *state_;
    const auto now = std::chrono::steady_clock::now();
    size_t dropped = 0;
    {
        std::lock_guard lock(s.replyLock);
        // A full table forgets what has run out, then the silence that ends first.
        if (s.silenced.size() >= std::max<size_t>(s.settings.silencedChannelLimit, 1)) {
            std::erase_if(s.silenced, [&](const auto& entry) { return entry.second.until <= now; });
        }
        if (s.silenced.size() >= std::max<size_t>(s.settings.silencedChannelLimit, 1)) {
            s.silenced.erase(std::ranges::min_element(
                s.silenced, {}, [](const auto& entry) { return entry.second.until; }));
        }
        s.silenced.insert_or_assign(
            url, Silence{now + s.settings.timings.channelSilence, std::string(channelId), 0});
        // What waits for the channel would only be refused too.
        if (auto queue = s.replyQueues.find(url); queue != s.replyQueues.end()) {
            for (PendingReply& reply : queue->second.waiting) {
                if (reply.result) reply.result->set_value(fail(refusal));
            }
            dropped = queue->second.waiting.size();
            s.waitingReplies -= dropped;
            queue->second.waiting.clear();
        }
    }
    s.diagnostics.writeDiagnostic(
        base::levelError,
        "reply to channel {} failed: {}; no reply goes to that channel for {}{}: give the bot "
        "View Channel and Send Messages there",
        channelId, base::cappedText(refusal.text, failedReplyReasonLimit, s.diagnostics.secret()),
        base::formatDuration(s.settings.timings.channelSilence),
        dropped == 0 ? std::string() : fmt::format(" ({} waiting replies dropped)", dropped));
}

namespace {

// The end of a channel's turn: back in line when more of its messages wait, else forgotten.
void endTurn(std::map<std::string, ReplyQueue, std::less<>>& queues,
             std::deque<std::string>& inLine, const std::string& url) {
    auto queue = queues.find(url);
    queue->second.inFlight = 0;
    if (queue->second.waiting.empty()) {
        queues.erase(queue);
    } else {
        inLine.push_back(url);
    }
}

}  // namespace

void RestClient::serveReplies(std::unique_lock<std::mutex>& lock) {
    State& s = *state_;
    while (!s.closing) {
        auto now = std::chrono::steady_clock::now();
        while (!s.channelsResting.empty() && s.channelsResting.begin()->first <= now) {
            s.channelsInLine.push_back(std::move(s.channelsResting.begin()->second));
            s.channelsResting.erase(s.channelsResting.begin());
        }
        if (s.channelsInLine.empty()) {
            // One sender keeps the time for the resting channels; the others go.
            if (s.channelsResting.empty() || s.timekeeper) break;
            s.timekeeper = true;
            s.lineChanged.wait_until(lock, s.channelsResting.begin()->first);
            s.timekeeper = false;
            continue;
        }
        std::string url = std::move(s.channelsInLine.front());
        s.channelsInLine.pop_front();
        // A channel whose bucket is spent would hold this place through its wait: it rests
        // instead, and the place serves the next channel.
        if (auto until = s.spentUntil(url)) {
            s.channelsResting.emplace(*until, std::move(url));
            continue;
        }
        ReplyQueue& queue = s.replyQueues.find(url)->second;
        PendingReply reply = std::move(queue.waiting.front());
        queue.waiting.pop_front();
        queue.inFlight = 1;
        --s.waitingReplies;
        std::string channelId = queue.channelId;
        lock.unlock();
        auto outcome = sendReply(url, channelId, std::move(reply.body));
        if (!reply.result && s.settings.onReplyAnswered)
            s.settings.onReplyAnswered(channelId, outcome.has_value());
        if (reply.result) reply.result->set_value(std::move(outcome));
        lock.lock();
        endTurn(s.replyQueues, s.channelsInLine, url);
    }
    --s.senders;
    if (s.closing) s.queuesGone.notify_all();
}

void RestClient::endOwnTurn(const std::string& url, bool serve) {
    State& s = *state_;
    std::unique_lock lock(s.replyLock);
    endTurn(s.replyQueues, s.channelsInLine, url);
    // Any other sender serves the line before it gives up its place, so the last one leaving
    // must not leave a line behind.
    bool nothingWaits = s.channelsInLine.empty() && s.channelsResting.empty();
    if (!serve && (s.closing || nothingWaits || s.senders > 1)) {
        --s.senders;
        if (s.closing) s.queuesGone.notify_all();
        return;
    }
    if (!serve) {
        // The worker takes over this caller's place; it starts serving once the lock is free.
        auto worker = s.workers.emplace(s.workers.end());
        try {
            *worker = std::thread([this, worker] {
                State& state = *state_;
                std::unique_lock workerLock(state.replyLock);
                serveReplies(workerLock);
                state.finishedWorkers.push_back(std::move(*worker));
                state.workers.erase(worker);
            });
            return;
        } catch (const std::system_error&) {
            s.workers.erase(worker);  // no thread to be had: this caller serves them itself
        }
    }
    serveReplies(lock);
}

Result<bool> RestClient::enqueueReply(std::string_view channelId, const std::string& url,
                                      std::string& body,
                                      std::shared_ptr<std::promise<Result<std::string>>> result) {
    State& s = *state_;
    std::vector<std::thread> finished;
    Result<bool> outcome = false;
    bool silent = false;  // dropped without a line of its own
    {
        std::lock_guard lock(s.replyLock);
        finished.swap(s.finishedWorkers);
        auto found = s.replyQueues.find(url);
        size_t waiting = found == s.replyQueues.end() ? 0 : found->second.waiting.size();
        auto silence = s.silenced.find(url);
        if (silence != s.silenced.end() &&
            silence->second.until <= std::chrono::steady_clock::now()) {
            if (silence->second.dropped > 0) {
                s.diagnostics.writeDiagnostic(
                    base::levelWarning,
                    "replies to channel {} go out again; {} were dropped while it refused them",
                    channelId, silence->second.dropped);
            }
            s.silenced.erase(silence);
            silence = s.silenced.end();
        }
        bool mine = found == s.replyQueues.end() &&
                    s.senders < std::max<size_t>(s.settings.replySenderLimit, 1);
        if (s.closing) {
            outcome =
                fail(ErrorKind::plain,
                     fmt::format("reply to channel {} dropped: the session is closing", channelId));
        } else if (silence != s.silenced.end()) {
            // Its one line was written when the silence began.
            ++silence->second.dropped;
            silent = true;
            outcome = fail(ErrorKind::plain,
                           fmt::format("reply to channel {} dropped: the channel refuses the "
                                       "bot's replies",
                                       channelId));
        } else if (waiting >= s.settings.replyQueueLimit) {
            outcome = fail(ErrorKind::plain,
                           fmt::format("reply to channel {} dropped: {} replies already waiting",
                                       channelId, waiting));
        } else if (mine) {
            // Nothing is ahead of it and a place is free: the caller sends it, and later ones
            // queue behind it.
            ReplyQueue& queue = s.replyQueues[url];
            queue.channelId = std::string(channelId);
            queue.inFlight = 1;
            ++s.senders;
            outcome = true;
        } else if (s.waitingReplies >= s.settings.replyBacklogLimit) {
            outcome = fail(ErrorKind::plain,
                           fmt::format("reply to channel {} dropped: {} replies already waiting "
                                       "over all channels",
                                       channelId, s.waitingReplies));
        } else {
            if (found == s.replyQueues.end()) {
                // Idle, but every place is taken: in line, for the next sender that is free.
                found = s.replyQueues.try_emplace(url).first;
                found->second.channelId = std::string(channelId);
                s.channelsInLine.push_back(url);
                s.lineChanged.notify_one();
            }
            found->second.waiting.push_back(PendingReply{std::move(body), std::move(result)});
            ++s.waitingReplies;
        }
    }
    for (std::thread& worker : finished) worker.join();
    if (!outcome && !silent)
        s.diagnostics.writeDiagnostic(base::levelError, "{}", outcome.error().text);
    return outcome;
}

Result<model::IncomingMessage> RestClient::sendChannelMessage(std::string_view channelId,
                                                              std::string_view content) {
    std::string url = channelMessagesUrl(restApiBase(), channelId);
    std::string body = channelMessageBody(content);
    auto result = std::make_shared<std::promise<Result<std::string>>>();
    auto answered = result->get_future();
    PINGBOT_TRY_ASSIGN(sendHere, enqueueReply(channelId, url, body, std::move(result)));
    auto answer = [&]() -> Result<std::string> {
        if (!sendHere) return answered.get();
        auto sent = sendReply(url, channelId, std::move(body));
        // This caller has its answer: what came meanwhile goes to the other senders.
        endOwnTurn(url, false);
        return sent;
    }();
    if (!answer) return std::unexpected(std::move(answer).error());
    auto created = decodeResponse(*answer, model::decodeIncomingMessage);
    if (!created) created.error().text += " (reading the answer to POST " + url + ")";
    return created;
}

bool RestClient::queueChannelMessage(std::string_view channelId, std::string_view content) {
    std::string url = channelMessagesUrl(restApiBase(), channelId);
    std::string body = channelMessageBody(content);
    auto sendHere = enqueueReply(channelId, url, body, nullptr);
    if (!sendHere) return false;
    if (*sendHere) {
        // Nothing was ahead of it: the calling thread sends it, and then serves the channels in
        // line, so an idle channel costs no hand-off and no thread start; a call that finds the
        // channel busy, or every place taken, only queues and returns.
        auto sent = sendReply(url, channelId, std::move(body));
        if (state_->settings.onReplyAnswered)
            state_->settings.onReplyAnswered(channelId, sent.has_value());
        endOwnTurn(url, true);
    }
    return true;
}

size_t RestClient::invalidRequests() const {
    State& s = *state_;
    std::lock_guard guard(s.invalidLock);
    return s.invalid.total(std::chrono::steady_clock::now());
}

size_t RestClient::pendingMessages() const {
    State& s = *state_;
    std::lock_guard lock(s.replyLock);
    size_t count = 0;
    for (const auto& [url, queue] : s.replyQueues) count += queue.waiting.size() + queue.inFlight;
    return count;
}

std::string channelMessageBody(std::string_view content) {
    std::string body = "{\"content\":";
    base::appendJsonString(body, content);
    body += ",\"embeds\":null,\"tts\":false,\"components\":null}";
    return body;
}

std::string pathSegment(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string segment;
    for (char c : text) {
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                          c == '~';  // "." too is encoded, so ".." cannot climb the path
        if (unreserved) {
            segment += c;
        } else {
            auto byte = static_cast<unsigned char>(c);
            segment += '%';
            segment += hex[byte >> 4];
            segment += hex[byte & 0xF];
        }
    }
    return segment;
}

std::string channelMessagesUrl(std::string_view restApiBase, std::string_view channelId) {
    return std::string(restApiBase) + "channels/" + pathSegment(channelId) + "/messages";
}

}  // namespace pingbot::chat::rest
