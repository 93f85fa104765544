#pragma once
// What the REST client is given when it is made: its own settings, and the one way it reports
// to the rest of the session (rate-limit notices). Every long wait comes from RestTimings, so
// tests inject short ones.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "chat/model/throttle_notice.hpp"
#include "chat/rest/invalid_requests.hpp"
#include "chat/rest/rest_errors.hpp"
#include "net/http_client.hpp"

namespace pingbot::chat::rest {

struct RestTimings {
    std::chrono::milliseconds restTimeout{20'000};  // one whole REST exchange, body included
    std::chrono::milliseconds restConnectTimeout{
        10'000};  // TCP connect plus TLS handshake of a request
    std::chrono::milliseconds restWaitLimit{
        600'000};  // a longer wait from an answer is broken: cut to this
    std::chrono::milliseconds restThrottledWait{
        1'000};  // after a 429 that names no wait; doubles while they repeat
    std::chrono::milliseconds restThrottledMaxWait{60'000};  // the cap of that doubling
    std::chrono::milliseconds restBucketIdle{
        60'000};  // a bucket this quiet past its reset is dropped
    std::chrono::milliseconds channelSilence{
        600'000};  // how long a channel that refused the bot's replies gets none
};

struct RestSettings {
    std::string authorization{};                         // the authorization string, "Bot " + token
    std::string serviceOrigin = "https://discord.com/";  // always ends with "/"
    std::string caBundlePath{};                          // empty: the platform's trust
    RestTimings timings{};
    int restRetryLimit = 3;          // retries after 502 answers
    bool retryWhenThrottled = true;  // after a 429, wait as advised and send again
    size_t replyQueueLimit = 1000;   // messages waiting for one channel; more are dropped
    // Messages waiting over all channels; more are dropped. With replyQueueLimit it bounds what
    // a stall of any size holds: a few hundred bytes per message.
    size_t replyBacklogLimit = 10'000;
    // Threads sending replies at once, over all channels (callers' own sends and workers); the
    // other channels wait their turn. 16 exchanges at the service's usual 100-300 ms already
    // carry more than its global limit of 50 requests a second, and keep a stall's cost to 16
    // threads, far below what the gateway and the handlers need room for. At least 1.
    size_t replySenderLimit = 16;
    // The proxy for a URL ("" direct); empty: proxyForUrl, the process environment's choice.
    std::function<std::string(std::string_view url)> proxyFor = {};
    // Told of each 429 before it is waited out (the session delivers it as the rate-limit
    // notification); empty: nobody is told.
    std::function<void(const model::ThrottleNotice&)> onRateLimit = {};
    // Told of every 401 answer, whatever the request (the token was reset: the session ends the
    // bot as after close 4004); empty: nobody is told.
    std::function<void(const HttpStatusError&)> onUnauthorized = {};
    // The marks of the guard against the service's ban of the client's address.
    InvalidRequestLimits invalidRequests{};
    // Channels silenced at once; past it the one whose silence ends first is forgotten.
    size_t silencedChannelLimit = 10'000;
    // Told as each exchange with the service begins, and once it has ended with the answer's
    // head (null when no answer came): the session counts statuses and 429s, and watches that
    // exchanges end. Empty: nobody is told.
    std::function<void()> onExchangeStart = {};
    std::function<void(const net::HttpAnswerHead*)> onExchangeEnd = {};
    // Told of each message handed to a channel's reply queue (queueChannelMessage) once the
    // service has answered it: taken (true) or failed. Empty: nobody is told.
    std::function<void(std::string_view channelId, bool sent)> onReplyAnswered = {};
};

}  // namespace pingbot::chat::rest
