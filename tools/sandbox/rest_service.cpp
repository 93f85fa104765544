/*
 * Answers the HTTP requests of a bot under test, from gateway lookups to message posts, commands
 * and interaction callbacks. The server's handler calls answer(), which lets route() pick the
 * reply, then stamps, records and, where notable, logs it. A message post goes through standing
 * refusal, penalty, injected fault, rate bucket and body checks in that order, and the first that
 * objects decides the reply. Injected faults and delays wait in queues under lock_, because
 * inject() and the request handler both change them.
 */
#include "rest_service.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <string_view>

#include "json_text.hpp"

namespace pingbot::sandbox {

namespace {

constexpr std::string_view apiPrefix = "/api/v9/";
constexpr size_t contentLimit = 2000;  // characters

testing::Answer jsonAnswer(int status, std::string body) {
    testing::Answer answer;
    answer.status = status;
    answer.body = std::move(body);
    return answer;
}

// The message placeholder has no quotes of its own, so jsonString has to supply them along with
// the escaping.
testing::Answer serviceError(int status, std::string_view message, int code) {
    return jsonAnswer(status,
                      fmt::format(R"({{"message": {}, "code": {}}})", jsonString(message), code));
}

size_t characterCount(std::string_view text) {
    size_t count = 0;
    // UTF-8 continuation bytes look like 10xxxxxx and are skipped, so each character counts once
    // by its lead byte. "é" is C3 A9: C3 counts, A9 does not, which gives 1.
    for (char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return count;
}

void addRateLimitHeaders(testing::Answer& answer, const BucketVerdict& verdict) {
    answer.headers.emplace_back("X-RateLimit-Limit", std::to_string(verdict.limit));
    answer.headers.emplace_back("X-RateLimit-Remaining", std::to_string(verdict.remaining));
    answer.headers.emplace_back("X-RateLimit-Reset", epochSecondsText(verdict.resetAt));
    answer.headers.emplace_back("X-RateLimit-Reset-After", secondsText(verdict.resetAfter));
    answer.headers.emplace_back("X-RateLimit-Bucket", "sandbox-channel-messages");
}

// A 429 as the service writes it. Without a retry_after the body leaves it out; without a
// usable one there is no Retry-After header.
testing::Answer throttled(std::optional<std::chrono::milliseconds> retryAfter,
                          std::chrono::milliseconds resetAfter, bool global, int limit) {
    // The part carries its own trailing comma, so the JSON stays valid when it is left out.
    std::string retryPart =
        retryAfter ? fmt::format(R"("retry_after": {}, )", secondsText(*retryAfter)) : "";
    auto answer = jsonAnswer(
        429, fmt::format(R"({{"message": "You are being rate limited.", {}"global": {}}})",
                         retryPart, global ? "true" : "false"));
    // No bucket was asked here, so the verdict is made by hand: not allowed, nothing remaining,
    // and a reset time that agrees with resetAfter.
    BucketVerdict verdict{false, limit, 0, resetAfter, WallClock::now() + resetAfter};
    addRateLimitHeaders(answer, verdict);
    if (retryAfter && retryAfter->count() > 0) {
        // Rounded up to whole seconds, since rounding down would call the client back too early:
        // 1200 ms gives 2199 / 1000 = 2, and 1000 ms gives 1.
        answer.headers.emplace_back("Retry-After",
                                    std::to_string((retryAfter->count() + 999) / 1000));
    }
    answer.headers.emplace_back("X-RateLimit-Scope", global ? "global" : "user");
    if (global) answer.headers.emplace_back("X-RateLimit-Global", "true");
    return answer;
}

std::chrono::milliseconds fromSeconds(double seconds) {
    // Rounds instead of truncating, because 1.005 * 1000 comes out just under 1005 in a double and
    // a plain cast would give 1004 ms.
    return std::chrono::milliseconds(static_cast<int64_t>(std::llround(seconds * 1000)));
}

// The wait an injected 429 asks for.
ThrottleWait injectedWait(const RestFault& fault) {
    ThrottleWait wait;
    wait.retryAfter = fromSeconds(fault.retryAfterSeconds.value_or(0));
    // Falls back from the reset time to the retry time to 0. With a retry of 2.5 and no reset,
    // both waits are 2500 ms.
    wait.resetAfter =
        fromSeconds(fault.resetAfterSeconds.value_or(fault.retryAfterSeconds.value_or(0)));
    wait.global = fault.global;
    return wait;
}

testing::Answer injected(const RestFault& fault, int limit) {
    if (fault.status == 429) {
        ThrottleWait wait = injectedWait(fault);
        // injectedWait turns a missing retry_after into 0, so the fault itself is asked again
        // here. A given 0 still appears in the body, while none leaves the field out.
        std::optional<std::chrono::milliseconds> retryAfter;
        if (fault.retryAfterSeconds) retryAfter = wait.retryAfter;
        return throttled(retryAfter, wait.resetAfter, fault.global, limit);
    }
    // The only injected answer that is not JSON, which shows how a client copes with an HTML body
    // on an error status.
    if (fault.status == 502) {
        testing::Answer answer;
        answer.status = 502;
        answer.contentType = "text/html";
        answer.body =
            "<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n<center><h1>502 "
            "Bad "
            "Gateway</h1></center>\r\n</body>\r\n</html>\r\n";
        return answer;
    }
    return serviceError(fault.status, fmt::format("{}: injected by the sandbox", fault.status), 0);
}

// The path as the transcript shows it: a callback's interaction token, long and secret, left out.
std::string shownPath(std::string_view path) {
    constexpr std::string_view callbackRoute = "/api/v9/interactions/";
    if (!path.starts_with(callbackRoute) || !path.ends_with("/callback")) return std::string(path);
    // For /api/v9/interactions/12/abc/callback this finds the slash after 12, and all between it
    // and the final /callback is replaced. A path with no slash after the route, such as
    // /api/v9/interactions/callback, has no token to hide and is returned whole.
    const size_t idEnd = path.find('/', callbackRoute.size());
    if (idEnd == std::string_view::npos) return std::string(path);
    return std::string(path.substr(0, idEnd)) + "/<token>/callback";
}

}  // namespace

// buckets_ reads settings_, not the parameter that was moved from. This relies on settings_ being
// declared before buckets_, as members are initialised in declaration order.
RestService::RestService(RestSettings settings, ChatRoom& room, RestParts parts,
                         std::function<std::string()> gatewayUrl, const SandboxClock& clock,
                         Recorder& recorder, Transcript& transcript)
    : settings_(std::move(settings)),
      room_(room),
      parts_(parts),
      gatewayUrl_(std::move(gatewayUrl)),
      clock_(clock),
      recorder_(recorder),
      transcript_(transcript),
      buckets_(settings_.rateLimitCount, settings_.rateLimitWindow) {
    // Made in the body, once all other members exist, because requests handled on the server's
    // threads use them.
    server_ = settings_.tls ? std::make_unique<testing::FakeRestServer>(*settings_.tls)
                            : std::make_unique<testing::FakeRestServer>();
    server_->setDefault(
        [this](const testing::RecordedRequest& request) { return answer(request); });
}

// Ends the server while the members its handler reaches through this are still alive.
RestService::~RestService() { server_.reset(); }

// The port is asked of the running server, while the host is just the configured text.
std::string RestService::origin() const {
    return fmt::format("{}://{}:{}/", settings_.tls ? "https" : "http", settings_.host,
                       server_->port());
}

// Faults are used up in the order they were injected, each for its own count of posts.
void RestService::inject(RestFault fault) {
    std::lock_guard guard(lock_);
    faults_.push_back(fault);
}

void RestService::inject(RestDelay delay) {
    std::lock_guard guard(lock_);
    if (delay.span.count() > 0) {
        // A span is stored as the moment it ends, counted from now, and its count is ignored.
        slowSpans_.emplace_back(SteadyClock::now() + delay.span, delay.delay);
        return;
    }
    delays_.push_back(delay);
}

// Picks the delay for one post. An active span goes first and leaves the counted delays untouched:
// with a 500 ms span and a delay of count 3, posts inside the span get the span's delay, and the
// next three after it get the counted one.
std::chrono::milliseconds RestService::takeDelay() {
    std::lock_guard guard(lock_);
    const auto now = SteadyClock::now();
    // A span that ends exactly now is already over.
    std::erase_if(slowSpans_, [&](const auto& span) { return span.first <= now; });
    if (!slowSpans_.empty()) {
        // Where spans overlap the longest delay wins, not their sum: 200 ms and 900 ms give 900
        // ms.
        auto longest =
            std::max_element(slowSpans_.begin(), slowSpans_.end(),
                             [](const auto& a, const auto& b) { return a.second < b.second; });
        return longest->second;
    }
    while (!delays_.empty() && delays_.front().count <= 0) delays_.pop_front();
    if (delays_.empty()) return std::chrono::milliseconds(0);
    auto delay = delays_.front().delay;
    // With a count of 2, the first post leaves 1 and the second brings it to 0 and removes the
    // entry. The delay was copied out before, as pop_front destroys it.
    if (--delays_.front().count <= 0) delays_.pop_front();
    return delay;
}

// Takes one use of the front fault, or none when the queue is empty. Entries injected with a count
// of 0 or less are dropped without being used.
std::optional<RestFault> RestService::takeFault() {
    std::lock_guard guard(lock_);
    while (!faults_.empty() && faults_.front().count <= 0) faults_.pop_front();
    if (faults_.empty()) return std::nullopt;
    RestFault fault = faults_.front();
    if (--faults_.front().count <= 0) faults_.pop_front();
    return fault;
}

// Wraps route() so that every reply, errors included, gets a Date header and a record. The note is
// a short reason that route() and its helpers fill in for the transcript.
testing::Answer RestService::answer(const testing::RecordedRequest& request) {
    std::string note;
    testing::Answer answer = route(request, note);
    answer.headers.emplace_back("Date", httpDate(WallClock::now()));
    RequestRecord record;
    // Uses the arrival time, so time spent working out the reply does not shift the record.
    record.tMs = clock_.millisecondsAt(request.arrival);
    record.method = request.method;
    record.target = request.target;
    record.headers = request.headers;
    record.body = request.body;
    record.status = answer.status;
    if (answer.status == 429) {
        // What the 429 asked of the client, so a reader can tell whether it was obeyed.
        if (auto body = JsonObject::parse(answer.body)) {
            record.retryAfterSeconds = body->number("retry_after");
            record.global = body->boolean("global").value_or(false);
        }
    }
    // Nothing waits here: the delay travels on the returned answer, so the record and the event
    // are written first.
    record.delayMs = static_cast<double>(answer.delay.count());
    recorder_.addRequest(std::move(record));
    // Prompt 2xx replies make no event here, which leaves the transcript to errors and late
    // answers.
    if (answer.status >= 300 || answer.delay.count() > 0) {
        transcript_.event(fmt::format("REST {} for {} {}{}", answer.status, request.method,
                                      shownPath(request.path),
                                      note.empty() ? "" : " (" + note + ")"));
    }
    return answer;
}

testing::Answer RestService::route(const testing::RecordedRequest& request, std::string& note) {
    std::string_view path = request.path;
    if (path.substr(0, apiPrefix.size()) != apiPrefix)
        return serviceError(404, "404: Not Found", 0);
    path.remove_prefix(apiPrefix.size());

    // The interaction's token answers for the callback, whatever the Authorization header says.
    if (auto answer = callback(request, path, note)) return *answer;
    // A missing header counts as empty text. Since this comes before the route checks, an unknown
    // path under the prefix gets 401 without the right token and 404 only with it.
    if (request.header("Authorization").value_or("") != settings_.authorization) {
        note = "wrong token";
        return serviceError(401, "401: Unauthorized", 0);
    }
    // Checked after the comparison, so a client with a wrong token is noted as such even while the
    // token counts as reset.
    if (parts_.refusals.unauthorized()) {
        note = "the token counts as reset";
        return serviceError(401, "401: Unauthorized", 0);
    }
    const bool get = request.method == "GET";
    if (path == "gateway" || path == "gateway/bot") {
        if (!get) return serviceError(405, "405: Method Not Allowed", 0);
        if (path == "gateway")
            return jsonAnswer(200, fmt::format(R"({{"url": {}}})", jsonString(gatewayUrl_())));
        return jsonAnswer(
            200,
            fmt::format(R"({{"url": {}, "shards": 1, "session_start_limit": {{"total": 1000, )"
                        R"("remaining": 999, "reset_after": 86400000, "max_concurrency": 1}}}})",
                        jsonString(gatewayUrl_())));
    }
    if (path == "users/@me") {
        if (!get) return serviceError(405, "405: Method Not Allowed", 0);
        return jsonAnswer(200, userObjectJson(room_.store().botUser()));
    }
    constexpr std::string_view applications = "applications/", commandsPart = "/commands";
    // The size check demands a non-empty id and keeps the subtraction below from wrapping.
    // "applications/commands" matches both ends by sharing one slash, yet has 21 characters
    // against the 13 + 9 needed.
    if (path.starts_with(applications) && path.ends_with(commandsPart) &&
        path.size() > applications.size() + commandsPart.size()) {
        return commands(request,
                        path.substr(applications.size(),
                                    path.size() - applications.size() - commandsPart.size()),
                        note);
    }
    constexpr std::string_view channels = "channels/", messages = "/messages";
    // The strict comparison turns away an empty id: "channels//messages" has 18 characters,
    // exactly 9 + 9, and falls through to the 404.
    if (path.starts_with(channels) && path.ends_with(messages) &&
        path.size() > channels.size() + messages.size()) {
        std::string channelId(
            path.substr(channels.size(), path.size() - channels.size() - messages.size()));
        if (!isChannelId(channelId)) return serviceError(404, "Unknown Channel", 10003);
        if (request.method == "POST") {
            testing::Answer answer = postMessage(request, channelId, note);
            // Taken after the post is handled, so a new message already exists when the wait
            // begins. Refused and throttled posts use up a delay too.
            answer.delay = takeDelay();
            if (answer.delay.count() > 0) {
                note += fmt::format("{}answered {}ms late", note.empty() ? "" : ", ",
                                    answer.delay.count());
            }
            return answer;
        }
        if (!get) return serviceError(405, "405: Method Not Allowed", 0);
        auto kept = room_.store().messages(channelId);
        std::string body = "[";
        size_t shown = 0;
        // Walks from the back so that the message stored last comes first, and stops after 50.
        // Query parameters are not looked at.
        for (auto it = kept.rbegin(); it != kept.rend() && shown < 50; ++it, ++shown) {
            // A size above 1 means an entry follows the opening bracket, so commas fall only
            // between entries and no messages give [].
            if (body.size() > 1) body += ',';
            body += messageObjectJson(*it, false);
        }
        return jsonAnswer(200, body + "]");
    }
    return serviceError(404, "404: Not Found", 0);
}

testing::Answer RestService::postMessage(const testing::RecordedRequest& request,
                                         const std::string& channelId, std::string& note) {
    const auto arrival = request.arrival;
    if (auto refusal = parts_.refusals.refusalFor(channelId)) {
        note = "the channel refuses the bot";
        return serviceError(refusal->status, serviceErrorMessage(refusal->status, refusal->code),
                            refusal->code);
    }
    // Comes before the fault queue and the bucket, so a post turned away here uses up neither.
    if (auto wait = penalties_.pending(channelId, arrival)) {
        note = "still rate limited";
        return throttled(wait->retryAfter, wait->resetAfter, wait->global,
                         settings_.rateLimitCount);
    }
    // An injected answer is given before the bucket is asked, so it costs the channel none of its
    // allowance.
    if (auto fault = takeFault()) {
        note = "injected";
        if (fault->status == 429 && fault->strict)
            penalties_.impose(channelId, injectedWait(*fault), arrival);
        return injected(*fault, settings_.rateLimitCount);
    }
    // The slot is taken before the body is read, so a malformed, empty or overlong post still
    // counts against the limit. The answers after this point carry the verdict's headers.
    BucketVerdict verdict = buckets_.take(channelId);
    if (!verdict.allowed) {
        note = "rate limited";
        return throttled(verdict.resetAfter, verdict.resetAfter, false, verdict.limit);
    }
    auto body = JsonObject::parse(request.body);
    if (!body) {
        auto answer = serviceError(400, "The request body contains invalid JSON.", 50109);
        addRateLimitHeaders(answer, verdict);
        return answer;
    }
    std::string content = body->text("content").value_or("");
    // The limit is in characters, not bytes: 2000 two-byte letters take 4000 bytes and pass, while
    // 2001 are refused. A body without content is treated as empty.
    if (content.empty() || characterCount(content) > contentLimit) {
        auto answer =
            content.empty()
                ? serviceError(400, "Cannot send an empty message", 50006)
                : jsonAnswer(
                      400,
                      R"({"message": "Invalid Form Body", "code": 50035, "errors": {"content": )"
                      R"({"_errors": [{"code": "BASE_TYPE_MAX_LENGTH", "message": "Must be 2000 )"
                      R"(or fewer in length."}]}}})");
        addRateLimitHeaders(answer, verdict);
        return answer;
    }
    ChatMessageRecord message = room_.post(channelId, room_.store().botUser(), std::move(content));
    auto answer = jsonAnswer(200, messageObjectJson(message, false));
    addRateLimitHeaders(answer, verdict);
    return answer;
}

testing::Answer RestService::commands(const testing::RecordedRequest& request,
                                      std::string_view applicationId, std::string& note) {
    if (!isChannelId(applicationId)) return serviceError(404, "404: Not Found", 0);
    // A well-formed id of another application gets 403, while a malformed one has already got 404.
    if (applicationId != parts_.commands.applicationId()) {
        note = "another application";
        return serviceError(403, "Missing Access", 50001);
    }
    if (request.method == "GET") return jsonAnswer(200, parts_.commands.json());
    if (request.method != "POST") return serviceError(405, "405: Method Not Allowed", 0);
    auto written = parts_.commands.write(request.body);
    if (!written) {
        note = "refused command";
        // The error's text is sent unchanged as the response body, so write() has to produce it
        // ready to send.
        return jsonAnswer(400, written.error().text);
    }
    transcript_.event(fmt::format("application command /{} {}", written->command.name,
                                  written->created ? "created" : "overwritten"));
    return jsonAnswer(written->created ? 201 : 200, parts_.commands.objectJson(written->command));
}

std::optional<testing::Answer> RestService::callback(const testing::RecordedRequest& request,
                                                     std::string_view path, std::string& note) {
    constexpr std::string_view interactions = "interactions/", callbackPart = "/callback";
    if (!path.starts_with(interactions) || !path.ends_with(callbackPart)) return std::nullopt;
    std::string_view middle =
        path.substr(interactions.size(), path.size() - interactions.size() - callbackPart.size());
    const size_t slash = middle.find('/');
    // Wants exactly two non-empty segments: "12/abc" passes, while "/abc", "12/" and "12/a/b" do
    // not. Those return none, and route() goes on to the Authorization check.
    if (slash == std::string_view::npos || slash == 0 || slash + 1 == middle.size() ||
        middle.find('/', slash + 1) != std::string_view::npos) {
        return std::nullopt;
    }
    if (request.method != "POST") return serviceError(405, "405: Method Not Allowed", 0);
    // The request's arrival is passed along, so lateness can be judged by when the answer came in,
    // not by when it is handled.
    CallbackVerdict verdict = parts_.interactions.answer(
        middle.substr(0, slash), middle.substr(slash + 1), request.body, request.arrival);
    if (verdict.status == 404) note = "unknown, answered or late interaction";
    if (verdict.status == 400) note = "not a message answer";
    testing::Answer answer;
    answer.status = verdict.status;
    answer.body = std::move(verdict.body);
    // An answer without a body, such as a 204, should not announce a content type.
    if (answer.body.empty()) answer.contentType.clear();
    return answer;
}

}  // namespace pingbot::sandbox
