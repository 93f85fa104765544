/*
 * Serves an HTTP endpoint on the local machine that drives a running sandbox: it posts messages
 * and interactions, starts floods, injects faults and reads back state and recordings. The helper
 * functions turn a fault's JSON body into a typed value or an error text, and the routes pass that
 * value to the gateway, the REST side or the refusals. Input is checked before a part is changed,
 * so a request answered with 400 has no effect. Handlers run on the HTTP server's threads and take
 * no lock here, so the parts must bear concurrent calls.
 */
#include "control_service.hpp"

#include <fmt/format.h>
#include <httplib.h>

#include <stdexcept>

#include "json_text.hpp"

namespace pingbot::sandbox {

namespace {

void reply(httplib::Response& response, int status, const std::string& body) {
    response.status = status;
    response.set_content(body, "application/json");
}

void refuse(httplib::Response& response, int status, std::string_view why) {
    // The reason goes through jsonString because it can carry text from the request, such as an
    // unknown fault kind in quotes.
    reply(response, status, fmt::format(R"({{"error":{}}})", jsonString(why)));
}

std::string messageSummaryJson(const ChatMessageRecord& message) {
    // The time is rounded to three decimals, so 12.3456 ms is written as 12.346.
    return fmt::format(
        R"({{"id":{},"channel_id":{},"author_id":{},"author":{},"bot":{},"content":{},"t_ms":{:.3f}}})",
        jsonString(message.id), jsonString(message.channelId), jsonString(message.author.id),
        jsonString(message.author.username), message.author.bot ? "true" : "false",
        jsonString(message.content), message.tMs);
}

// A close frame's code and reason from a control request.
Result<std::pair<int, std::string>> closeFrame(const JsonObject& body, std::string_view kind) {
    int code = static_cast<int>(body.integer("code").value_or(4000));
    std::string reason = body.text("reason").value_or("");
    // A WebSocket control frame holds at most 125 bytes of payload and the close code takes two of
    // them, which leaves 123 for the reason. The size is in bytes, so characters beyond ASCII use
    // up more of it. `kind` serves only to name the fault in the error.
    if (code < 1000 || code > 4999 || reason.size() > 123) {
        return fail(ErrorKind::parse, std::string(kind) +
                                          " needs a code from 1000 to 4999 and a reason of at "
                                          "most 123 bytes");
    }
    return std::pair{code, std::move(reason)};
}

// The fault a control request describes, or why it describes none.
Result<GatewayFault> gatewayFault(const JsonObject& body, const std::string& kind) {
    // Each branch reads just the keys its own kind uses, so other keys in the body are ignored,
    // and fields a branch does not set keep GatewayFault's defaults.
    GatewayFault fault;
    if (kind == "stop_heartbeat_acks") {
        fault.kind = GatewayFault::Kind::stopHeartbeatAcks;
        fault.newConnectionsToo = body.boolean("new_connections").value_or(false);
    } else if (kind == "heartbeat_acks") {
        fault.kind = GatewayFault::Kind::heartbeatAcks;
    } else if (kind == "reconnect") {
        fault.kind = GatewayFault::Kind::reconnect;
    } else if (kind == "invalid_session") {
        fault.kind = GatewayFault::Kind::invalidSession;
        // Without the key the session is reported as not resumable.
        fault.resumable = body.boolean("resumable").value_or(false);
    } else if (kind == "close") {
        fault.kind = GatewayFault::Kind::close;
        PINGBOT_TRY_ASSIGN(frame, closeFrame(body, kind));
        fault.code = frame.first;
        fault.reason = std::move(frame.second);
    } else if (kind == "drop") {
        fault.kind = GatewayFault::Kind::drop;
    } else if (kind == "half_close") {
        fault.kind = GatewayFault::Kind::halfClose;
    } else if (kind == "ping_flood" || kind == "text_flood") {
        fault.kind =
            kind == "ping_flood" ? GatewayFault::Kind::pingFlood : GatewayFault::Kind::textFlood;
        // Both floods share this check and differ only in the kind set above. The default is one
        // second and the longest is ten minutes.
        int64_t ms = body.integer("duration_ms").value_or(1000);
        if (ms < 1 || ms > 600'000)
            return fail(ErrorKind::parse, kind + " needs 1 <= duration_ms <= 600000");
        fault.duration = std::chrono::milliseconds(ms);
    } else {
        // The /faults route sends each kind it does not handle itself to this function, so a
        // misspelt kind ends here, and so does a missing one, which arrives as an empty string.
        return fail(ErrorKind::parse, "unknown fault kind \"" + kind + "\"");
    }
    return fault;
}

// The answer to the next Identify payloads a control request describes, or why it describes
// none.
Result<IdentifyAnswer> identifyAnswer(const JsonObject& body, const std::string& kind) {
    IdentifyAnswer answer;
    answer.count = static_cast<int>(body.integer("count").value_or(1));
    if (answer.count < 1 || answer.count > 1'000'000)
        return fail(ErrorKind::parse, kind + " needs a count >= 1");
    // The route calls this with "close_on_identify" or "after_identify" only, so the else branch
    // can take the second for granted.
    if (kind == "close_on_identify") {
        answer.kind = IdentifyAnswer::Kind::close;
    } else {
        // There is no default action: a missing one becomes an empty string and is refused below.
        std::string action = body.text("action").value_or("");
        if (action == "invalid_session") {
            answer.kind = IdentifyAnswer::Kind::readyThenInvalidSession;
        } else if (action == "close") {
            answer.kind = IdentifyAnswer::Kind::readyThenClose;
        } else {
            return fail(ErrorKind::parse,
                        "after_identify needs \"action\": \"invalid_session\" or \"close\"");
        }
    }
    // The code and reason are read for "invalid_session" as well, so a code out of range is
    // refused there too. Without the keys, 4000 and an empty reason are used.
    PINGBOT_TRY_ASSIGN(frame, closeFrame(body, kind));
    answer.code = frame.first;
    answer.reason = std::move(frame.second);
    return answer;
}

// A rest_status fault. "retry_after": null asks for a 429 without one.
Result<RestFault> restFault(const JsonObject& body) {
    RestFault fault;
    fault.status = static_cast<int>(body.integer("status").value_or(502));
    fault.count = static_cast<int>(body.integer("count").value_or(1));
    // Null and absent differ: null leaves the field empty, while an absent key gives 1 second.
    // "reset_after" below has no such default and stays empty when absent.
    if (body.isNull("retry_after")) {
        fault.retryAfterSeconds.reset();
    } else {
        fault.retryAfterSeconds = body.number("retry_after").value_or(1.0);
    }
    fault.resetAfterSeconds = body.number("reset_after");
    fault.global = body.boolean("global").value_or(false);
    fault.strict = body.boolean("strict").value_or(false);
    auto seconds = [](const std::optional<double>& value) {
        // An empty value passes, since both fields may be left out of the answer; a value that is
        // there must lie within an hour.
        return !value || (*value >= 0 && *value <= 3600);
    };
    if (fault.status < 400 || fault.status > 599 || fault.count < 1 || fault.count > 1'000'000 ||
        !seconds(fault.retryAfterSeconds) || !seconds(fault.resetAfterSeconds)) {
        return fail(ErrorKind::parse,
                    "rest_status needs a status from 400 to 599, a count >= 1 and "
                    "0 <= retry_after, reset_after <= 3600");
    }
    return fault;
}

// A rest_delay fault: the next `count` posts answered `delay_ms` late, or with "for_ms" every
// post in that span.
Result<RestDelay> restDelay(const JsonObject& body) {
    RestDelay delay;
    int64_t ms = body.integer("delay_ms").value_or(1000);
    // A span of 0 means the delay goes by count; the route looks at the same value to choose its
    // answer.
    int64_t span = body.integer("for_ms").value_or(0);
    delay.count = static_cast<int>(body.integer("count").value_or(1));
    // The count is checked even when a span is given; its default of 1 passes, so "for_ms" can be
    // sent alone.
    if (ms < 0 || ms > 600'000 || delay.count < 1 || delay.count > 1'000'000 || span < 0 ||
        span > 600'000) {
        return fail(ErrorKind::parse,
                    "rest_delay needs 0 <= delay_ms <= 600000, a count >= 1 and "
                    "0 <= for_ms <= 600000");
    }
    delay.delay = std::chrono::milliseconds(ms);
    delay.span = std::chrono::milliseconds(span);
    return delay;
}

// A channel_refusal fault: posts to the channel get `status` with the error body for `code`
// until it is lifted.
Result<std::pair<std::string, std::optional<ChannelRefusal>>> channelRefusal(
    const JsonObject& body) {
    std::string channel = body.text("channel_id").value_or("");
    if (!isChannelId(channel))
        return fail(ErrorKind::parse, "channel_refusal needs a numeric \"channel_id\"");
    // An empty second member tells the route to lift the refusal. Status and code are not read in
    // that case, so bad values for them do not matter.
    if (body.boolean("lift").value_or(false)) return std::pair{std::move(channel), std::nullopt};
    ChannelRefusal refusal;
    refusal.status = static_cast<int>(body.integer("status").value_or(403));
    refusal.code = static_cast<int>(body.integer("code").value_or(50013));
    if (refusal.status < 400 || refusal.status > 599 || refusal.code < 0 ||
        refusal.code > 999'999) {
        return fail(ErrorKind::parse,
                    "channel_refusal needs a status from 400 to 599 and a code from 0 to 999999");
    }
    // The refusal is wrapped in an optional to match the lift case above, where the same place is
    // empty.
    return std::pair{std::move(channel), std::optional(refusal)};
}

}  // namespace

ControlService::ControlService(ControlParts parts)
    : parts_(std::move(parts)), server_(std::make_unique<httplib::Server>()) {
    // The routes are registered before the listener thread starts, so no request can arrive while
    // they are being added.
    addRoutes();
    // Binding happens here and not on the thread, so the port is known, and url() is right, as
    // soon as the constructor returns.
    port_ = server_->bind_to_any_port("127.0.0.1");
    // Throwing at this point is fine for cleanup, as the thread has not been started and there is
    // nothing to join.
    if (port_ <= 0) throw std::runtime_error("cannot listen on 127.0.0.1 for the control endpoint");
    listener_ = std::thread([this] { server_->listen_after_bind(); });
    // Waits, for up to 5000 sleeps of 1 ms, until the server runs. cpp-httplib's stop() acts on a
    // running server, so destroying the service before that could leave the join waiting on a
    // listener that was never stopped.
    for (int i = 0; i < 5000 && !server_->is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

ControlService::~ControlService() {
    // Stopping makes listen_after_bind return, which lets the join finish. The join must come
    // before the members go, because the handlers use them through `this`.
    server_->stop();
    if (listener_.joinable()) listener_.join();
}

std::string ControlService::url() const { return fmt::format("http://127.0.0.1:{}/", port_); }

void ControlService::addRoutes() {
    httplib::Server& http = *server_;

    http.Get("/state", [this](const httplib::Request&, httplib::Response& response) {
        const ChatUserRecord& bot = parts_.room.store().botUser();
        // Strings go through jsonString, while the sessions, flood state and commands are JSON
        // already and go in as they are. Each value is fetched by its own call, so under load the
        // answer is not a snapshot of one instant.
        reply(
            response, 200,
            fmt::format(
                R"({{"token":{},"rest":{},"gateway":{},"resume_gateway":{},)"
                R"("bot_user":{{"id":{},"username":{}}},)"
                R"("guild_id":{},"default_channel_id":{},"live_connections":{},"sessions":{},"flood":{},)"
                R"("gateway_floods_running":{},"application_id":{},"commands":{},)"
                R"("refused_channels":{},"unauthorized":{}}})",
                jsonString(parts_.token), jsonString(parts_.rest.origin()),
                jsonString(parts_.gateway.url()), jsonString(parts_.gateway.resumeUrl()),
                jsonString(bot.id), jsonString(bot.username),
                jsonString(parts_.room.store().guildId()),
                jsonString(parts_.room.store().defaultChannelId()),
                parts_.gateway.liveConnections(), parts_.gateway.sessionsJson(),
                parts_.flood.stateJson(), parts_.gateway.floodsRunning(),
                jsonString(parts_.commands.applicationId()), parts_.commands.json(),
                parts_.refusals.refusedChannels(),
                parts_.refusals.unauthorized() ? "true" : "false"));
    });

    http.Get("/commands", [this](const httplib::Request&, httplib::Response& response) {
        reply(response, 200, parts_.commands.json());
    });

    http.Post("/interactions", [this](const httplib::Request& request,
                                      httplib::Response& response) {
        auto body = JsonObject::parse(request.body);
        // The handler returns void, so `return refuse(...)` both writes the answer and leaves.
        if (!body) return refuse(response, 400, body.error().text);
        std::string name = body->text("name").value_or("");
        const int64_t type = body->integer("type").value_or(interactionCommand);
        std::string channel =
            body->text("channel_id").value_or(parts_.room.store().defaultChannelId());
        // The limit counts bytes, not characters, and a missing name is caught here as an empty
        // one.
        if (name.empty() || name.size() > 100)
            return refuse(response, 400, "an interaction needs a \"name\" of 1 to 100 bytes");
        if (type < interactionPing || type > interactionModalSubmit)
            return refuse(response, 400, "\"type\" must be from 1 to 5");
        if (!isChannelId(channel))
            return refuse(response, 400, "\"channel_id\" must be a numeric id");
        // userNamed creates a user it has not seen, so it is called after the checks and a refused
        // request leaves no user behind. `reached` is reported as "connections".
        auto [record, reached] = parts_.interactions.invoke(
            type, std::move(name), std::move(channel),
            parts_.room.store().userNamed(body->text("author").value_or(parts_.defaultUser)));
        reply(response, 200,
              fmt::format(
                  R"({{"id":{},"token":{},"type":{},"name":{},"channel_id":{},"connections":{}}})",
                  jsonString(record.id), jsonString(record.token), record.type,
                  jsonString(record.name), jsonString(record.channelId), reached));
    });

    http.Get("/interactions", [this](const httplib::Request&, httplib::Response& response) {
        reply(response, 200, parts_.interactions.json());
    });

    http.Post("/messages", [this](const httplib::Request& request, httplib::Response& response) {
        auto body = JsonObject::parse(request.body);
        if (!body) return refuse(response, 400, body.error().text);
        // With "mentions_bot" and the default bot, "ping" becomes "<@1000000000000000010> ping",
        // and ChatStore::add then finds the mention as it would in typed text.
        auto content = body->text("content");
        if (!content) return refuse(response, 400, "a message needs \"content\"");
        // As a user writes "@pingbot ping": the mention goes first.
        if (body->boolean("mentions_bot").value_or(false))
            *content = "<@" + parts_.room.store().botUser().id + "> " + *content;
        std::string channel =
            body->text("channel_id").value_or(parts_.room.store().defaultChannelId());
        if (!isChannelId(channel))
            return refuse(response, 400, "\"channel_id\" must be a numeric id");
        // "as_bot" takes precedence over "author". An author with the bot's name is still an
        // ordinary user, because userNamed looks only among the people, so the flag is the way to
        // post as the bot.
        ChatUserRecord author =
            body->boolean("as_bot").value_or(false)
                ? parts_.room.store().botUser()
                : parts_.room.store().userNamed(body->text("author").value_or(parts_.defaultUser));
        MessageExtras extras;
        // The parts are kept as raw JSON, which messageObjectJson later pastes in unchanged. Keys
        // outside this list are ignored.
        for (std::string_view name : messageExtraNames) {
            if (auto part = body->raw(name)) extras.emplace(name, std::move(*part));
        }
        // ChatRoom::post calls the delivery itself, so when the answer goes out that call has
        // already returned.
        ChatMessageRecord message = parts_.room.post(std::move(channel), std::move(author),
                                                     std::move(*content), std::move(extras));
        reply(response, 200, messageSummaryJson(message));
    });

    http.Get("/messages", [this](const httplib::Request& request, httplib::Response& response) {
        std::optional<std::string> channel;
        // The id is used as a plain filter and not checked; one that no message has gives an empty
        // array.
        if (request.has_param("channel_id")) channel = request.get_param_value("channel_id");
        std::string body = "[";
        for (const auto& message : parts_.room.store().messages(channel)) {
            if (body.size() > 1) body += ',';
            body += messageSummaryJson(message);
        }
        reply(response, 200, body + "]");
    });

    http.Post("/faults", [this](const httplib::Request& request, httplib::Response& response) {
        auto body = JsonObject::parse(request.body);
        if (!body) return refuse(response, 400, body.error().text);
        // Kinds meant for the REST side, the refusals and the Identify answers are handled first,
        // each with its own return; what is left goes to gatewayFault. A new kind for another part
        // has to be added before that call, or it is refused as unknown.
        std::string kind = body->text("kind").value_or("");
        if (kind == "rest_status") {
            auto fault = restFault(*body);
            if (!fault) return refuse(response, 400, fault.error().text);
            parts_.rest.inject(*fault);
            return reply(response, 200, fmt::format(R"({{"queued":{}}})", fault->count));
        }
        if (kind == "rest_delay") {
            auto delay = restDelay(*body);
            if (!delay) return refuse(response, 400, delay.error().text);
            parts_.rest.inject(*delay);
            // The answer tells which mode applies: the span in milliseconds when one was given,
            // otherwise the number of posts.
            if (delay->span.count() > 0)
                return reply(response, 200, fmt::format(R"({{"for_ms":{}}})", delay->span.count()));
            return reply(response, 200, fmt::format(R"({{"queued":{}}})", delay->count));
        }
        if (kind == "channel_refusal") {
            auto refusal = channelRefusal(*body);
            if (!refusal) return refuse(response, 400, refusal.error().text);
            // The optional decides: a refusal is set for the channel when there is one and lifted
            // when it is empty.
            if (refusal->second) {
                parts_.refusals.refuse(refusal->first, *refusal->second);
            } else {
                parts_.refusals.lift(refusal->first);
            }
            return reply(
                response, 200,
                fmt::format(R"({{"refused_channels":{}}})", parts_.refusals.refusedChannels()));
        }
        if (kind == "unauthorized") {
            // Sending the kind alone turns the state on, and "lift": true turns it off, hence the
            // negation.
            parts_.refusals.setUnauthorized(!body->boolean("lift").value_or(false));
            return reply(response, 200,
                         fmt::format(R"({{"unauthorized":{}}})",
                                     parts_.refusals.unauthorized() ? "true" : "false"));
        }
        if (kind == "close_on_identify" || kind == "after_identify") {
            auto answer = identifyAnswer(*body, kind);
            if (!answer) return refuse(response, 400, answer.error().text);
            // The count is copied first because the answer is moved away on the next line.
            int count = answer->count;
            parts_.gateway.queue(std::move(*answer));
            return reply(response, 200, fmt::format(R"({{"queued":{}}})", count));
        }
        auto fault = gatewayFault(*body, kind);
        if (!fault) return refuse(response, 400, fault.error().text);
        reply(response, 200, fmt::format(R"({{"applied":{}}})", parts_.gateway.apply(*fault)));
    });

    http.Get("/recorded", [this](const httplib::Request&, httplib::Response& response) {
        reply(response, 200, *parts_.recorder.json());
    });
    // The group takes letters, digits and underscores, so /recorded/frames asks for "frames",
    // while a name with a dash does not match this route at all.
    http.Get(R"(/recorded/(\w+))",
             [this](const httplib::Request& request, httplib::Response& response) {
                 auto part = parts_.recorder.json(request.matches[1].str());
                 if (!part)
                     return refuse(response, 404,
                                   "recorded parts: connections, frames, sent, requests, floods");
                 reply(response, 200, *part);
             });

    http.Post("/flood", [this](const httplib::Request& request, httplib::Response& response) {
        auto body = JsonObject::parse(request.body);
        if (!body) return refuse(response, 400, body.error().text);
        FloodPlan plan;
        plan.channelId = body->text("channel_id").value_or(parts_.room.store().defaultChannelId());
        // Values out of range are pulled to the nearest bound and not refused: a count of
        // 20,000,000 becomes 10,000,000. The clamp works on 64 bits before the cast, so a huge
        // number cannot wrap around in an int.
        plan.count = static_cast<int>(
            std::clamp<int64_t>(body->integer("count").value_or(0), 0, 10'000'000));
        plan.perSecond = body->number("per_second").value_or(100);
        // Absent means 10 here but 0 for "pong_every" below; for both, anything lower than -1
        // becomes -1.
        plan.pingEvery = static_cast<int>(
            std::clamp<int64_t>(body->integer("ping_every").value_or(10), -1, 1'000'000));
        plan.pongEvery = static_cast<int>(
            std::clamp<int64_t>(body->integer("pong_every").value_or(0), -1, 1'000'000));
        plan.author = body->text("author").value_or("flood");
        if (!isChannelId(plan.channelId))
            return refuse(response, 400, "\"channel_id\" must be a numeric id");
        auto started = parts_.flood.start(std::move(plan));
        // The request itself was well formed by this point, so a flood that cannot start is
        // answered with 409, apart from the 400 for bad input.
        if (!started) return refuse(response, 409, started.error().text);
        // The status is 202 because the flood has been accepted, not finished; GET /state shows
        // its state later.
        reply(response, 202, parts_.flood.stateJson());
    });
}

}  // namespace pingbot::sandbox
