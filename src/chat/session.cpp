/*
 * Ties the diagnostics, event hub, REST client and gateway of one bot together through callbacks
 * that capture the session. The REST client reports rate limits, exchanges and a rejected token
 * through its settings. The gateway looks up its address through the REST client and hands each
 * dispatch to the event hub. On the way, both feed the health record, and replies are timed from
 * the dispatch that caused them. Because the callbacks hold `this`, the session must stay at one
 * address.
 */
#include "chat/session.hpp"

#include "base/text.hpp"
#include "chat/events/dispatch_time.hpp"
#include "chat/gateway/gateway_close_codes.hpp"

namespace pingbot::chat {

Result<std::unique_ptr<ChatSession>> ChatSession::create(std::string authorization) {
    return create(std::move(authorization), SessionOptions::fromEnvironment());
}

Result<std::unique_ptr<ChatSession>> ChatSession::create(std::string authorization,
                                                         SessionOptions options) {
    // The constructor is private, out of reach of make_unique.
    return std::unique_ptr<ChatSession>(
        new ChatSession(std::move(authorization), std::move(options)));
}

// Members are built in the order the class declares them, not the order written here. The options
// and diagnostics must come before the parts that take them, and health_ before gateway_, since
// gatewaySettings reads its shards. The diagnostics get the bare token: "Bot abc" is passed as
// "abc".
ChatSession::ChatSession(std::string authorization, SessionOptions options)
    : authorization_(std::move(authorization)),
      options_(std::move(options)),
      identify_(),
      diagnostics_(options_.diagnosticLevel, options_.diagnosticSink,
                   authorization_.starts_with("Bot ") ? authorization_.substr(4) : authorization_),
      events_(*this, diagnostics_, options_.timings),
      rest_(restSettings(), diagnostics_),
      gateway_(gatewaySettings(), identify_, diagnostics_, gatewayHooks()) {
    identify_.token = authorization_;
    identify_.browser = std::string("pingbot ") + PINGBOT_VERSION;
    // The HTTP client ends every exchange within restTimeout; past that and a margin, it is stuck.
    health_.restStallLimit = options_.timings.restTimeout + std::chrono::seconds(15);
    // A callback instead of a number, so each reading of the health gets the count of that moment.
    health_.invalidRequests = [this] { return static_cast<uint64_t>(rest_.invalidRequests()); };
}

// Members are destroyed in reverse order of declaration: the gateway first, then the REST client,
// then the event hub. What the gateway's hooks use therefore outlives it, and reordering the
// members would break that.
ChatSession::~ChatSession() = default;

// Runs while rest_ is still to be built, so the callbacks may only capture `this` here; they use
// rest_ when they are called.
rest::RestSettings ChatSession::restSettings() {
    rest::RestSettings settings;
    settings.authorization = authorization_;
    settings.serviceOrigin = options_.serviceOrigin;
    settings.caBundlePath = options_.caBundlePath;
    settings.timings = options_.timings;
    settings.onRateLimit = [this](const model::ThrottleNotice& notice) {
        events_.deliverRateLimit(notice);
    };
    // A 401 to any request but the gateway lookup (which the gateway reports itself) means the
    // token was reset: the bot ends as after close 4004, once.
    settings.onUnauthorized = [this](const rest::HttpStatusError& record) {
        // The address is compared first, so a failed gateway lookup does not use up the flag.
        // exchange returns the old value, so of several 401s arriving at once just one goes on to
        // report.
        if (record.url == rest_.restApiBase() + "gateway" || tokenRejected_.exchange(true)) return;
        diagnostics_.writeDiagnostic(
            base::levelError, "{}",
            gateway::rejectedTokenLine(record.method + " " + record.url, record.statusText));
        if (refusedHandler_)
            refusedHandler_(Error(ErrorKind::refused, "HTTP " + record.statusText));
    };
    settings.onExchangeStart = [this] {
        health_.rest.exchangeStarted(std::chrono::steady_clock::now());
    };
    // The head is null when the exchange ended without an answer.
    settings.onExchangeEnd = [this](const net::HttpAnswerHead* head) { exchangeEnded(head); };
    settings.onReplyAnswered = [this](std::string_view channelId, bool sent) {
        replyTiming_.answered(channelId, sent, std::chrono::steady_clock::now());
    };
    return settings;
}

namespace {

// The scope a 429 names: X-RateLimit-Scope, or X-RateLimit-Global for one that names none.
health::ThrottleScope throttleScopeOf(const net::HttpAnswerHead& head) {
    const std::string_view scope = head.header("X-RateLimit-Scope").value_or("");
    if (base::equalsIgnoringCase(scope, "user")) return health::ThrottleScope::user;
    if (base::equalsIgnoringCase(scope, "shared")) return health::ThrottleScope::shared;
    // The scope header is looked at first, so "shared" stays shared even beside
    // X-RateLimit-Global: true. A scope with some other text falls through to that header just as
    // an absent one does.
    if (base::equalsIgnoringCase(scope, "global") ||
        base::equalsIgnoringCase(head.header("X-RateLimit-Global").value_or(""), "true"))
        return health::ThrottleScope::global;
    return health::ThrottleScope::unknown;
}

}  // namespace

void ChatSession::exchangeEnded(const net::HttpAnswerHead* head) {
    const auto now = std::chrono::steady_clock::now();
    // Status 0 stands for an exchange that brought no answer.
    health_.rest.exchangeEnded(head != nullptr ? head->status : 0, now);
    if (head != nullptr && head->status == 429) health_.rest.rateLimited(throttleScopeOf(*head));
}

bool ChatSession::queueChannelMessage(std::string_view channelId, std::string_view content) {
    // The ticket is taken before the message is queued, since a sending thread may report the
    // answer before queueChannelMessage returns. Latency counts from the dispatch being handled,
    // or from now outside one. While nothing is measured the ticket is 0.
    const uint64_t ticket =
        replyTiming_.measuring()
            ? replyTiming_.queued(channelId,
                                  events::dispatchTime().value_or(std::chrono::steady_clock::now()))
            : 0;
    const bool taken = rest_.queueChannelMessage(channelId, content);
    // Takes back the measurement begun above, as no answer will come for this reply.
    if (!taken) replyTiming_.dropped(channelId, ticket);
    return taken;
}

gateway::GatewaySettings ChatSession::gatewaySettings() const {
    return gateway::GatewaySettings{authorization_, options_.caBundlePath, options_.timings,
                                    options_.dialer, health_.shards.front()};
}

// The gateway reaches the rest of the session only through these.
gateway::GatewayHooks ChatSession::gatewayHooks() {
    gateway::GatewayHooks hooks;
    hooks.lookupGatewayUrl = [this]() -> Result<std::string> {
        const std::string url = rest_.restApiBase() + "gateway";
        auto body = rest_.restRequest("GET", url, std::nullopt, url);
        if (!body) {
            Error error = std::move(body).error();
            // A rejected token: reconnecting cannot help, as after close 4004.
            const auto* status = std::any_cast<rest::HttpStatusError>(&error.detail);
            if (status != nullptr && status->status == 401) {
                error.kind = ErrorKind::refused;
                // This assignment destroys the record `status` points into, so `status` must not
                // be used after it.
                error.detail = gateway::RejectedLookup{status->statusText};
            }
            return fail(std::move(error));
        }
        auto looked = rest::decodeGatewayUrl(*body);
        // The decoder does not see the address, so it is added here for whoever reads the error.
        if (!looked) looked.error().text += " (reading the answer to GET " + url + ")";
        return looked;
    };
    hooks.dispatch =
        [this](
            const model::GatewayMessage& message,
            std::shared_ptr<model::EventRecord> decoded) -> std::optional<gateway::SessionStart> {
        auto record = events_.handleDispatch(message, std::move(decoded));
        if (record && std::holds_alternative<model::IncomingMessage>(*record))
            health_.shards.front()->messageReceived();
        // get_if gives null for a null record as well as for another kind of event, so both return
        // nullopt. READY alone yields a SessionStart, with an empty string when it names no resume
        // address.
        const auto* ready = std::get_if<model::ReadyRecord>(record.get());
        if (ready == nullptr) return std::nullopt;
        return gateway::SessionStart{ready->sessionId, ready->resumeGatewayUrl.value_or("")};
    };
    hooks.connected = [this] { events_.deliverConnect(); };
    hooks.disconnected = [this] { events_.deliverDisconnect(); };
    return hooks;
}

events::RemovalOperation ChatSession::addMessageHandler(events::MessageHandler handler) {
    return events_.addMessageHandler(std::move(handler));
}

events::RemovalOperation ChatSession::addMessageHandler(events::MessagePredicate predicate,
                                                        events::MessageHandler handler) {
    return events_.addMessageHandler(std::move(predicate), std::move(handler));
}

}  // namespace pingbot::chat
