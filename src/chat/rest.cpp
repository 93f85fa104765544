/*
 * Sends authorized requests to the service's REST API and turns each outcome into an answer body
 * or an error value. restRequest builds the request once, takes the throttle bucket for its key,
 * then loops: it performs the exchange, gives the bucket back from the header callback, and by
 * status returns, fails or takes the bucket again for another try. sendChannelMessage runs on top
 * of it, using the URL and JSON body functions at the end. State holds the settings, HTTP client
 * and throttle that the calls on one client share.
 */
#include "chat/rest.hpp"

#include <thread>

#include "chat/duration_text.hpp"
#include "chat/event_decode.hpp"
#include "chat/events.hpp"
#include "chat/http_client.hpp"
#include "chat/json_writer.hpp"
#include "chat/proxy.hpp"

namespace pingbot::chat {

namespace {

// An absent header becomes an empty string, so the throttle sees absent and empty alike.
RateLimitHeaders rateLimitHeaders(const HttpAnswerHead& head) {
    auto read = [&](std::string_view name) { return std::string(head.header(name).value_or("")); };
    return RateLimitHeaders{read("X-RateLimit-Remaining"), read("X-RateLimit-Reset"), read("X-RateLimit-Global"),
                            read("X-RateLimit-Reset-After"), read("Date")};
}

// Takes the answer by value: the 502 path passes a copy, while the final error path moves its
// answer in.
HttpStatusError statusRecord(const HttpRequest& request, HttpAnswer answer) {
    HttpStatusError record;
    record.method = request.method;
    record.url = request.url;
    record.status = answer.head.status;
    record.statusText = std::move(answer.head.statusText);
    record.headers = std::move(answer.head.headers);
    // Must come before the body is moved out on the next line, or it would decode a moved-from
    // string.
    record.serviceError = decodeServiceErrorBody(answer.body);
    record.body = std::move(answer.body);
    return record;
}

}  // namespace

struct RestClient::State {
    State(RestSettings s, const Diagnostics& d, EventHub& e)
        : settings(std::move(s)),
          diagnostics(d),
          events(e),
          http(HttpClientSettings{settings.options.timings.restTimeout, settings.options.timings.restConnectTimeout,
                                  settings.options.caBundlePath}) {}

    // Declared before http, whose initializer reads the time-outs and CA path from it: members are
    // initialized in declaration order.
    RestSettings settings;
    // Held by reference, like events, so both must outlive the client.
    const Diagnostics& diagnostics;
    EventHub& events;
    HttpClient http;
    RequestThrottle throttle;
};

RestClient::RestClient(RestSettings settings, const Diagnostics& diagnostics, EventHub& events)
    : state_(std::make_unique<State>(std::move(settings), diagnostics, events)) {}
// Defined here, where State is complete, because unique_ptr needs the full type to delete it.
RestClient::~RestClient() = default;

std::string RestClient::restApiBase() const { return state_->settings.options.serviceOrigin + "api/v9/"; }

std::string RestClient::userAgentText() const {
    return std::string("DiscordBot (") + PINGBOT_PROJECT_URL + ", v" + PINGBOT_VERSION + ")";
}

RequestThrottle& RestClient::throttle() { return state_->throttle; }

Result<std::string> RestClient::restRequest(std::string_view method, std::string_view url,
                                            std::optional<std::string> body, std::string_view bucketKey) {
    State& s = *state_;
    // Built once: every attempt sends the same method, URL, headers and body bytes.
    HttpRequest request;
    request.method = std::string(method);
    request.url = std::string(url);
    request.headerLines.push_back("Authorization: " + s.settings.authorization);
    if (body) request.headerLines.emplace_back("Content-Type: application/json");
    request.headerLines.push_back("User-Agent: " + userAgentText());
    request.body = std::move(body);
    request.proxy = s.settings.proxyFor ? s.settings.proxyFor(url) : proxyForUrl(url);

    // A key of "x/messages?limit=5" is cut to "x/messages", so requests that differ only in their
    // query share a bucket. Without a "?", find returns npos and substr keeps the whole URL.
    std::string_view key = bucketKey.empty() ? url.substr(0, url.find('?')) : bucketKey;
    BucketHold hold = s.throttle.acquireBucket(key);
    // Kept so that a retry takes this same bucket again without going through the key.
    ThrottleBucket& bucket = hold.bucket();

    for (int attempt = 0;;) {
        // The bucket is released as soon as the answer's headers are in, before its body is read.
        auto answer = s.http.perform(request, [&](const HttpAnswerHead& head) {
            RateLimitHeaders headers = rateLimitHeaders(head);
            return s.throttle.releaseBucket(hold, &headers);
        });
        if (hold.held()) (void)s.throttle.releaseBucket(hold, nullptr);  // no answer headers came
        if (!answer) return std::unexpected(std::move(answer).error());

        int status = answer->head.status;
        if (status == 200 || status == 201 || status == 204) return std::move(answer->body);

        if (status == 502) {
            // attempt counts 502 retries only. With a limit of 3, attempts 0, 1 and 2 are sent
            // again and a 502 on attempt 3 fails, after four such answers.
            if (attempt >= s.settings.restRetryLimit) return fail(exceededRetriesError(statusRecord(request, *answer)));
            s.diagnostics.writeDiagnostic(2, "{} Failed ({}), Retrying...", url, answer->head.statusText);
            hold = s.throttle.acquireBucket(bucket);
            ++attempt;
            continue;
        }

        if (status == 429) {
            auto advice = decodeThrottleAdvice(answer->body);
            // Without readable advice there is no wait to follow, so the request ends here instead
            // of being sent again blindly.
            if (!advice) {
                s.diagnostics.writeDiagnostic(0, "rate limit unmarshal error, {}", advice.error().text);
                return std::unexpected(std::move(advice).error());
            }
            ThrottleNotice notice{std::move(*advice), std::string(url)};
            // Checked before the line and the event: with retries off, the caller gets the notice
            // as an error and neither of those is produced.
            if (!s.settings.retryWhenThrottled) return fail(throttledError(std::move(notice)));
            s.diagnostics.writeDiagnostic(2, "Rate Limiting {}, retry in {}", url,
                                          formatDuration(notice.advice.retryAfter));
            // Handed to the hub before the sleep, so the notice is not held back until the wait is
            // over.
            s.events.deliverRateLimit(notice);
            // Waited out without the bucket, then sent again with the same attempt number.
            std::this_thread::sleep_for(notice.advice.retryAfter);
            hold = s.throttle.acquireBucket(bucket);
            continue;
        }

        return fail(httpStatusError(statusRecord(request, std::move(*answer))));
    }
}

Result<IncomingMessage> RestClient::sendChannelMessage(std::string_view channelId, std::string_view content) {
    std::string url = channelMessagesUrl(restApiBase(), channelId);
    // The full URL is also the bucket key, so each channel's messages have a bucket of their own.
    TRY_ASSIGN(answer, restRequest("POST", url, channelMessageBody(content), url));
    return decodeResponse(answer, decodeIncomingMessage);
}

std::string channelMessageBody(std::string_view content) {
    std::string body = "{\"content\":";
    appendJsonString(body, content);
    body += ",\"embeds\":null,\"tts\":false,\"components\":null}";
    return body;
}

std::string channelMessagesUrl(std::string_view restApiBase, std::string_view channelId) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string url(restApiBase);
    url += "channels/";
    for (char c : channelId) {
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '_' || c == '~';  // "." too is encoded, so ".." cannot climb the path
        if (unreserved) {
            url += c;
        } else {
            // Where char is signed, a byte such as 0xE9 would be negative and its shift would
            // index before the table; the cast keeps it in 0 to 255. For ".", 0x2E, the high half
            // picks "2" and the low half "E", giving "%2E".
            auto byte = static_cast<unsigned char>(c);
            url += '%';
            url += hex[byte >> 4];
            url += hex[byte & 0xF];
        }
    }
    url += "/messages";
    return url;
}

}  // namespace pingbot::chat
