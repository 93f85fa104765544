#pragma once
// ChatSession: the bot's one connection to Discord, made of the diagnostic writer, the event hub
// (handlers and cache), the REST client and the gateway.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/diagnostics.hpp"
#include "base/result.hpp"
#include "chat/events/events.hpp"
#include "chat/gateway/gateway.hpp"
#include "chat/gateway/identify_settings.hpp"
#include "chat/model/records.hpp"
#include "chat/reply_timing.hpp"
#include "chat/rest/application_commands.hpp"
#include "chat/rest/rest.hpp"
#include "chat/session_options.hpp"
#include "health/process_health.hpp"

namespace pingbot::chat {

class ChatSession {
  public:
    // Creation contacts nobody. `authorization` is "Bot " + token; options default to the
    // environment's (DISCORD_ORIGIN, SSL_CERT_FILE).
    [[nodiscard]] static Result<std::unique_ptr<ChatSession>> create(std::string authorization);
    [[nodiscard]] static Result<std::unique_ptr<ChatSession>> create(std::string authorization,
                                                                     SessionOptions options);
    ~ChatSession();
    ChatSession(const ChatSession&) = delete;
    ChatSession& operator=(const ChatSession&) = delete;

    // Registers a MESSAGE_CREATE handler; the result removes exactly this entry.
    events::RemovalOperation addMessageHandler(events::MessageHandler handler);
    // The same for the messages that pass `predicate`: a cheap, non-blocking test that runs on
    // the gateway's reader thread, so the messages it declines never take a handler thread.
    events::RemovalOperation addMessageHandler(events::MessagePredicate predicate,
                                               events::MessageHandler handler);

    // Handlers of READY and of INTERACTION_CREATE (a slash command and its kin), on threads of
    // their own like every handler; the predicate runs on the gateway's reader thread.
    events::RemovalOperation addReadyHandler(events::EventHandler<model::ReadyRecord> handler) {
        return events_.registry().addHandler<model::ReadyRecord>(std::move(handler));
    }
    events::RemovalOperation addInteractionHandler(
        events::EventPredicate<model::InteractionCreate> predicate,
        events::EventHandler<model::InteractionCreate> handler) {
        return events_.registry().addHandler<model::InteractionCreate>(std::move(predicate),
                                                                       std::move(handler));
    }

    // Answers an interaction with a message (see rest::answerInteraction); blocks until the
    // service has answered.
    [[nodiscard]] Result<> answerInteraction(std::string_view id, std::string_view token,
                                             std::string_view content) {
        return rest::answerInteraction(rest_, id, token, content);
    }

    // Change before openGateway; the bot sets only the intents.
    gateway::IdentifySettings& identifySettings() { return identify_; }

    [[nodiscard]] Result<> openGateway() { return gateway_.openGateway(); }
    // Always succeeds; callers may discard the result.
    Result<> closeGateway(int code) { return gateway_.closeGateway(code); }

    [[nodiscard]] Result<model::IncomingMessage> sendChannelMessage(std::string_view channelId,
                                                                    std::string_view content) {
        return rest_.sendChannelMessage(channelId, content);
    }

    // Hands the message to the channel's reply queue (see RestClient::queueChannelMessage):
    // however long the channel stalls, a waiting reply costs a queue entry, and all channels
    // together hold at most RestSettings::replySenderLimit sending threads. Sent
    // in order, once; a reply that fails, or finds the queue full, is written as an error line.
    // False when it was dropped at once.
    bool queueChannelMessage(std::string_view channelId, std::string_view content);

    [[nodiscard]] std::optional<model::ChatUser> ownUser() const { return events_.ownUser(); }

    // Told, on a connection thread, when the service refuses the bot for good after the first
    // open; see Gateway::setRefusedHandler. Set it before openGateway.
    // A 401 to any later REST request (the token was reset) is told the same way.
    void setRefusedHandler(std::function<void(const Error&)> handler) {
        refusedHandler_ = handler;
        gateway_.setRefusedHandler(std::move(handler));
    }

    // diagnosticLevel lives here.
    base::Diagnostics& diagnostics() { return diagnostics_; }
    events::EventHub& eventHub() { return events_; }
    rest::RestClient& restClient() { return rest_; }
    gateway::Gateway& gatewayConnection() { return gateway_; }

    // What the shards and the REST path tell of their health, for the notifier and the metrics.
    [[nodiscard]] const health::ProcessHealth& health() const { return health_; }
    // From now on, the replies' latencies are measured too (the metrics are on).
    void measureReplies() { replyTiming_.measure(); }

  private:
    ChatSession(std::string authorization, SessionOptions options);
    rest::RestSettings restSettings();
    gateway::GatewaySettings gatewaySettings() const;
    gateway::GatewayHooks gatewayHooks();
    void exchangeEnded(const net::HttpAnswerHead* head);

    std::string authorization_;
    SessionOptions options_;
    std::function<void(const Error&)> refusedHandler_;
    std::atomic<bool> tokenRejected_{false};
    gateway::IdentifySettings identify_;
    base::Diagnostics diagnostics_;
    health::ProcessHealth health_;  // one shard: the gateway's connection
    ReplyTiming replyTiming_{health_.replies};
    events::EventHub events_;
    rest::RestClient rest_;
    gateway::Gateway gateway_;
};

}  // namespace pingbot::chat
