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
    reply(response, status, fmt::format(R"({{"error":{}}})", jsonString(why)));
}

std::string messageSummaryJson(const ChatMessageRecord& message) {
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
    if (code < 1000 || code > 4999 || reason.size() > 123) {
        return fail(ErrorKind::parse, std::string(kind) +
                                          " needs a code from 1000 to 4999 and a reason of at "
                                          "most 123 bytes");
    }
    return std::pair{code, std::move(reason)};
}

// The fault a control request describes, or why it describes none.
Result<GatewayFault> gatewayFault(const JsonObject& body, const std::string& kind) {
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
    } else {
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
    if (kind == "close_on_identify") {
        answer.kind = IdentifyAnswer::Kind::close;
    } else {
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
    if (body.isNull("retry_after")) {
        fault.retryAfterSeconds.reset();
    } else {
        fault.retryAfterSeconds = body.number("retry_after").value_or(1.0);
    }
    fault.resetAfterSeconds = body.number("reset_after");
    fault.global = body.boolean("global").value_or(false);
    fault.strict = body.boolean("strict").value_or(false);
    auto seconds = [](const std::optional<double>& value) {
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

// A rest_delay fault: the next `count` posts answered `delay_ms` late.
Result<RestDelay> restDelay(const JsonObject& body) {
    RestDelay delay;
    int64_t ms = body.integer("delay_ms").value_or(1000);
    delay.count = static_cast<int>(body.integer("count").value_or(1));
    if (ms < 0 || ms > 600'000 || delay.count < 1 || delay.count > 1'000'000)
        return fail(ErrorKind::parse, "rest_delay needs 0 <= delay_ms <= 600000 and a count >= 1");
    delay.delay = std::chrono::milliseconds(ms);
    return delay;
}

}  // namespace

ControlService::ControlService(ControlParts parts)
    : parts_(std::move(parts)), server_(std::make_unique<httplib::Server>()) {
    addRoutes();
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot listen on 127.0.0.1 for the control endpoint");
    listener_ = std::thread([this] { server_->listen_after_bind(); });
    for (int i = 0; i < 5000 && !server_->is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

ControlService::~ControlService() {
    server_->stop();
    if (listener_.joinable()) listener_.join();
}

std::string ControlService::url() const { return fmt::format("http://127.0.0.1:{}/", port_); }

void ControlService::addRoutes() {
    httplib::Server& http = *server_;

    http.Get("/state", [this](const httplib::Request&, httplib::Response& response) {
        const ChatUserRecord& bot = parts_.room.store().botUser();
        reply(
            response, 200,
            fmt::format(
                R"({{"token":{},"rest":{},"gateway":{},"resume_gateway":{},)"
                R"("bot_user":{{"id":{},"username":{}}},)"
                R"("guild_id":{},"default_channel_id":{},"live_connections":{},"sessions":{},"flood":{}}})",
                jsonString(parts_.token), jsonString(parts_.rest.origin()),
                jsonString(parts_.gateway.url()), jsonString(parts_.gateway.resumeUrl()),
                jsonString(bot.id), jsonString(bot.username),
                jsonString(parts_.room.store().guildId()),
                jsonString(parts_.room.store().defaultChannelId()),
                parts_.gateway.liveConnections(), parts_.gateway.sessionsJson(),
                parts_.flood.stateJson()));
    });

    http.Post("/messages", [this](const httplib::Request& request, httplib::Response& response) {
        auto body = JsonObject::parse(request.body);
        if (!body) return refuse(response, 400, body.error().text);
        auto content = body->text("content");
        if (!content) return refuse(response, 400, "a message needs \"content\"");
        std::string channel =
            body->text("channel_id").value_or(parts_.room.store().defaultChannelId());
        if (!isChannelId(channel))
            return refuse(response, 400, "\"channel_id\" must be a numeric id");
        ChatUserRecord author =
            body->boolean("as_bot").value_or(false)
                ? parts_.room.store().botUser()
                : parts_.room.store().userNamed(body->text("author").value_or(parts_.defaultUser));
        MessageExtras extras;
        for (std::string_view name : messageExtraNames) {
            if (auto part = body->raw(name)) extras.emplace(name, std::move(*part));
        }
        ChatMessageRecord message = parts_.room.post(std::move(channel), std::move(author),
                                                     std::move(*content), std::move(extras));
        reply(response, 200, messageSummaryJson(message));
    });

    http.Get("/messages", [this](const httplib::Request& request, httplib::Response& response) {
        std::optional<std::string> channel;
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
            return reply(response, 200, fmt::format(R"({{"queued":{}}})", delay->count));
        }
        if (kind == "close_on_identify" || kind == "after_identify") {
            auto answer = identifyAnswer(*body, kind);
            if (!answer) return refuse(response, 400, answer.error().text);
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
    http.Get(
        R"(/recorded/(\w+))", [this](const httplib::Request& request, httplib::Response& response) {
            auto part = parts_.recorder.json(request.matches[1].str());
            if (!part)
                return refuse(response, 404, "recorded parts: connections, frames, sent, requests");
            reply(response, 200, *part);
        });

    http.Post("/flood", [this](const httplib::Request& request, httplib::Response& response) {
        auto body = JsonObject::parse(request.body);
        if (!body) return refuse(response, 400, body.error().text);
        FloodPlan plan;
        plan.channelId = body->text("channel_id").value_or(parts_.room.store().defaultChannelId());
        plan.count = static_cast<int>(
            std::clamp<int64_t>(body->integer("count").value_or(0), 0, 10'000'000));
        plan.perSecond = body->number("per_second").value_or(100);
        plan.pingEvery = static_cast<int>(
            std::clamp<int64_t>(body->integer("ping_every").value_or(10), -1, 1'000'000));
        plan.pongEvery = static_cast<int>(
            std::clamp<int64_t>(body->integer("pong_every").value_or(0), -1, 1'000'000));
        plan.author = body->text("author").value_or("flood");
        if (!isChannelId(plan.channelId))
            return refuse(response, 400, "\"channel_id\" must be a numeric id");
        auto started = parts_.flood.start(std::move(plan));
        if (!started) return refuse(response, 409, started.error().text);
        reply(response, 202, parts_.flood.stateJson());
    });
}

}  // namespace pingbot::sandbox
