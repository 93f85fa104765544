#pragma once
// The sandbox's REST interface under /api/v9/, as the service answers it:
//   GET  gateway                   {"url": the gateway's ws:// or wss:// address}
//   GET  gateway/bot               the same, with shards and session start limits
//   GET  users/@me                 the bot's user
//   POST channels/{id}/messages    200 with the new message (the bot as author) and rate-limit
//                                  headers; MESSAGE_CREATE follows on the gateway
//   GET  channels/{id}/messages    the channel's latest messages, newest first
//   GET  applications/{id}/commands   the application's global commands
//   POST applications/{id}/commands   a command created (201) or overwritten by name (200)
//   POST interactions/{id}/{token}/callback   the answer to an interaction (204), no
//                                  Authorization needed
// Every other request must carry "Authorization: Bot <token>" (401 with the service's error
// body otherwise, and always while the token counts as reset). Another application's commands
// are refused with 403 (50001 Missing Access). Posts to a refused channel get its refusal. Posts
// beyond the channel's limit get 429 with retry_after. Injected faults answer the next posts with a
// chosen status, or late; a strict 429 also answers further posts to its channel with 429 until its
// retry_after has passed.

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "application_commands.hpp"
#include "chat_room.hpp"
#include "interactions.hpp"
#include "rate_buckets.hpp"
#include "recorder.hpp"
#include "rest_refusals.hpp"
#include "testkit/fake_rest_server.hpp"
#include "throttle_penalties.hpp"
#include "time_texts.hpp"
#include "transcript.hpp"

namespace pingbot::sandbox {

struct RestSettings {
    std::string authorization;  // "Bot " + token
    std::optional<testing::FakeRestServer::Tls> tls;
    std::string host = "127.0.0.1";
    int rateLimitCount = 5;
    std::chrono::milliseconds rateLimitWindow{5'000};
};

// The next `count` message posts are answered with `status`: 429 carries retry_after (and the
// global flag), 502 a gateway's HTML page, any other status the service's error body.
struct RestFault {
    int status = 502;
    int count = 1;
    // A 429's retry_after; none: the body has no retry_after and there is no Retry-After.
    std::optional<double> retryAfterSeconds = 1.0;
    // A 429's X-RateLimit-Reset-After; none: the same as retry_after (0 without one).
    std::optional<double> resetAfterSeconds;
    bool global = false;
    // After this 429, posts to that channel (to any, when global) before retry_after has passed
    // get 429 again, as a strict service answers them.
    bool strict = false;
};

// The next `count` message posts are answered `delay` late, whatever the answer: a slow service
// that has already acted on them (a new message is created before the wait). With a `span`,
// every post that arrives within it instead, however many.
struct RestDelay {
    std::chrono::milliseconds delay{1'000};
    int count = 1;
    std::chrono::milliseconds span{0};
};

// What the REST interface serves besides the messages.
struct RestParts {
    ApplicationCommands& commands;
    InteractionDesk& interactions;
    RestRefusals& refusals;
};

class RestService {
  public:
    RestService(RestSettings settings, ChatRoom& room, RestParts parts,
                std::function<std::string()> gatewayUrl, const SandboxClock& clock,
                Recorder& recorder, Transcript& transcript);
    ~RestService();
    RestService(const RestService&) = delete;
    RestService& operator=(const RestService&) = delete;

    // "http://host:port/" (https with TLS): what DISCORD_ORIGIN is set to.
    [[nodiscard]] std::string origin() const;
    void inject(RestFault fault);
    void inject(RestDelay delay);

  private:
    testing::Answer answer(const testing::RecordedRequest& request);
    testing::Answer route(const testing::RecordedRequest& request, std::string& note);
    testing::Answer postMessage(const testing::RecordedRequest& request,
                                const std::string& channelId, std::string& note);
    testing::Answer commands(const testing::RecordedRequest& request,
                             std::string_view applicationId, std::string& note);
    // None when the path is not a callback's.
    std::optional<testing::Answer> callback(const testing::RecordedRequest& request,
                                            std::string_view path, std::string& note);
    std::optional<RestFault> takeFault();
    std::chrono::milliseconds takeDelay();

    RestSettings settings_;
    ChatRoom& room_;
    RestParts parts_;
    std::function<std::string()> gatewayUrl_;
    const SandboxClock& clock_;
    Recorder& recorder_;
    Transcript& transcript_;
    RateBuckets buckets_;
    ThrottlePenalties penalties_;
    std::mutex lock_;
    std::deque<RestFault> faults_;
    std::deque<RestDelay> delays_;
    std::deque<std::pair<SteadyClock::time_point, std::chrono::milliseconds>> slowSpans_;  // ends
    std::unique_ptr<testing::FakeRestServer>
        server_;  // its threads call in: made last, ended first
};

}  // namespace pingbot::sandbox
