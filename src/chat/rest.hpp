#pragma once
// The REST side of a ChatSession: one HTTP client for the session's life, restRequest with its
// rate limiter, retries and error values, and sendChannelMessage.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "chat/diagnostics.hpp"
#include "chat/records.hpp"
#include "chat/rest_decode.hpp"
#include "chat/rest_errors.hpp"
#include "chat/session_options.hpp"
#include "chat/throttle.hpp"
#include "support/result.hpp"

namespace pingbot::chat {

class EventHub;

// Fixed when the session is created.
struct RestSettings {
    std::string authorization{};  // the authorization string, "Bot " + token
    SessionOptions options{};     // serviceOrigin, caBundlePath, restTimeout, restConnectTimeout
    int restRetryLimit = 3;     // retries after 502 answers
    bool retryWhenThrottled = true;  // after a 429, wait as advised and send again
    // The proxy for a URL ("" direct); empty: proxyForUrl, the process environment's choice.
    std::function<std::string(std::string_view url)> proxyFor = {};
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

    // One REST exchange with rate limiting and retries; the answer body on a 200, 201 or 204.
    // `body` is JSON text, sent unchanged on every attempt; an empty `bucketKey` means the URL up
    // to its first "?". Blocks through every wait and retry. Errors:
    //  - ErrorKind::transport: no answer (connection, TLS, proxy, time-out, malformed URL) or a
    //    failed body read; the text names method, URL and cause;
    //  - ErrorKind::parse: a rate-limit header that does not read (the body is left unread), or
    //    a 429 body that does not decode (the reader's text; also written as a level-0 line);
    //  - ErrorKind::httpStatus: any other status (detail: HttpStatusError), including
    //    "Exceeded Max retries HTTP ..." after the fourth 502;
    //  - ErrorKind::throttled: a 429 while retryWhenThrottled is off (detail: ThrottleNotice).
    [[nodiscard]] Result<std::string> restRequest(std::string_view method, std::string_view url,
                                                  std::optional<std::string> body,
                                                  std::string_view bucketKey);

    // POSTs {"content":...,"embeds":null,"tts":false,"components":null} to the channel and
    // decodes the created message. Errors: restRequest's, and "json unmarshal: " + the reader's
    // text when the answer is not a message.
    [[nodiscard]] Result<IncomingMessage> sendChannelMessage(std::string_view channelId,
                                                             std::string_view content);

    // The session's rate limiter (for inspection).
    [[nodiscard]] RequestThrottle& throttle();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The body of a channel message: exactly four members, in order, with no white space.
[[nodiscard]] std::string channelMessageBody(std::string_view content);

// restApiBase + "channels/" + the channel id + "/messages"; bytes of the id that cannot stand in
// a path segment (anything but letters, digits, "-", "_" and "~") are percent-encoded, so a
// snowflake is left as it is.
[[nodiscard]] std::string channelMessagesUrl(std::string_view restApiBase, std::string_view channelId);

}  // namespace pingbot::chat
