#pragma once
// The REST side of a ChatSession: one HTTP client for the session's life, restRequest with its
// rate limiter, retries and error values, and sendChannelMessage.
//
// FIRST-CUT INTERFACE: the channel-message-sending work fills this in.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "chat/diagnostics.hpp"
#include "chat/records.hpp"
#include "chat/session_options.hpp"
#include "support/result.hpp"

namespace pingbot::chat {

class EventHub;

struct RestSettings {
    std::string authorization;  // the authorization string, "Bot " + token
    SessionOptions options;
};

class RestClient {
public:
    RestClient(RestSettings settings, const Diagnostics& diagnostics, EventHub& events);
    ~RestClient();
    RestClient(const RestClient&) = delete;
    RestClient& operator=(const RestClient&) = delete;

    // serviceOrigin + "api/v9/".
    [[nodiscard]] std::string restApiBase() const;
    // "DiscordBot (<project URL>, v<version>)".
    [[nodiscard]] std::string userAgentText() const;

    // One REST exchange with rate limiting and retries. `body` is JSON text, sent unchanged on
    // every attempt; an empty `bucketKey` means the URL up to its first "?".
    [[nodiscard]] Result<std::string> restRequest(std::string_view method, std::string_view url,
                                                  std::optional<std::string> body,
                                                  std::string_view bucketKey);

    // POSTs {"content":...,"embeds":null,"tts":false,"components":null} to the channel.
    [[nodiscard]] Result<IncomingMessage> sendChannelMessage(std::string_view channelId,
                                                             std::string_view content);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The "url" member of the gateway lookup's answer; errors read "json unmarshal: " + reason.
[[nodiscard]] Result<std::string> decodeGatewayUrl(std::string_view body);

}  // namespace pingbot::chat
