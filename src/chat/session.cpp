#include "chat/session.hpp"

namespace pingbot::chat {

Result<std::unique_ptr<ChatSession>> ChatSession::create(std::string authorization) {
    return create(std::move(authorization), SessionOptions::fromEnvironment());
}

Result<std::unique_ptr<ChatSession>> ChatSession::create(std::string authorization,
                                                         SessionOptions options) {
    return std::unique_ptr<ChatSession>(new ChatSession(std::move(authorization), std::move(options)));
}

ChatSession::ChatSession(std::string authorization, SessionOptions options)
    : authorization_(std::move(authorization)),
      options_(std::move(options)),
      identify_(),
      diagnostics_(options_.diagnosticLevel, options_.diagnosticSink,
                   authorization_.starts_with("Bot ") ? authorization_.substr(4) : authorization_),
      events_(*this, diagnostics_),
      rest_(RestSettings{authorization_, options_}, diagnostics_, events_),
      gateway_(authorization_, identify_, options_, diagnostics_, events_, rest_) {
    identify_.token = authorization_;
    identify_.browser = std::string("pingbot ") + PINGBOT_VERSION;
}

ChatSession::~ChatSession() = default;

RemovalOperation ChatSession::addMessageHandler(MessageHandler handler) {
    return events_.addMessageHandler(std::move(handler));
}

}  // namespace pingbot::chat
