// What a REST answer carries, on arbitrary bytes: the bodies of the gateway lookup, of a 429 and
// of Discord's error object, the error texts made from a failing answer, and the rate-limit
// headers (Remaining, Reset, Reset-After, Retry-After, Date in its three forms, the global flag)
// as the throttle applies them, on a clock that jumps instead of sleeping. The first byte
// chooses the input.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/utf8.hpp"
#include "chat/rest/rest_decode.hpp"
#include "chat/rest/rest_errors.hpp"
#include "chat/rest/throttle.hpp"
#include "chat/rest/throttle_headers.hpp"
#include "fuzz/fuzz_input.hpp"

namespace {

using pingbot::fuzz::broken;
using namespace pingbot::chat::rest;
using std::chrono::milliseconds;

// A reset worked out from Reset and Date is waited for a little longer than the limit allows.
constexpr milliseconds resetMargin{250};
// A token that error texts must leave out; also in the dictionary, so bodies echo it.
constexpr std::string_view fuzzSecret = "MTIz.fuzz-token.Q9x";

// Time moves only by the waits the throttle sleeps, at once.
class JumpingClock final : public ThrottleClock {
  public:
    SteadyTime steadyNow() override { return steady_; }
    bool waitUntil(std::condition_variable&, std::unique_lock<std::mutex>&, SteadyTime deadline,
                   const std::function<bool()>& stop) override {
        if (deadline > steady_) steady_ = deadline;
        return stop();
    }

  private:
    SteadyTime steady_{std::chrono::hours(1000)};
};

void answerBodies(uint8_t choice, std::string_view body) {
    switch (choice % 3) {
        case 0:
            (void)decodeResponse(body, decodeGatewayUrl);
            break;
        case 1:
            if (auto advice = decodeThrottleAdvice(body)) {
                const auto limit = std::chrono::seconds(int64_t{1} << 40) + std::chrono::seconds(1);
                if (advice->retryAfter > limit || advice->retryAfter < -limit)
                    broken("a retry_after beyond the clamp");
            }
            break;
        default: {
            HttpStatusError record;
            record.method = "POST";
            record.url = "https://discord.example/api/v9/channels/1/messages";
            record.status = 400;
            record.statusText = "400 Bad Request";
            record.serviceError = decodeServiceErrorBody(body);
            record.body = std::string(body);
            const pingbot::Error error = httpStatusError(record, fuzzSecret);
            if (error.text.size() > quotedBodyLimit + 64) broken("an error text quotes too much");
            // The token goes before the cut: a piece of it in the text is one the body also held
            // outside every whole token. (The cut's own "... (N bytes)" is left out: its dots
            // can lengthen a piece the body held, which shows nothing of the token.)
            std::string redacted(body);
            for (size_t at; (at = redacted.find(fuzzSecret)) != std::string::npos;)
                redacted.replace(at, fuzzSecret.size(), "<token>");
            std::string_view quoted = error.text;
            if (const size_t marker = quoted.rfind("... (");
                quoted.ends_with(" bytes)") && marker != std::string_view::npos)
                quoted = quoted.substr(0, marker);
            for (size_t at = 0; at + 8 <= fuzzSecret.size(); ++at) {
                const std::string_view piece = fuzzSecret.substr(at, 8);
                if (quoted.find(piece) != std::string_view::npos &&
                    redacted.find(piece) == std::string::npos)
                    broken("an error text holds a piece of the token");
            }
            if (pingbot::base::isValidUtf8(body) && !pingbot::base::isValidUtf8(error.text))
                broken("an error text cut inside a character");
            break;
        }
    }
}

// Header values separated by NUL bytes, in the order of RateLimitHeaders, then Retry-After; a
// flags byte first (bit 0: the answer is a 429, bit 1: its body says global).
void rateLimitHeaders(pingbot::fuzz::FuzzInput& input) {
    const uint8_t flags = input.byte();
    RateLimitHeaders headers;
    headers.remaining = input.until('\0');
    headers.reset = input.until('\0');
    headers.global = input.until('\0');
    headers.resetAfter = input.until('\0');
    headers.date = input.until('\0');
    const std::string retryAfter(input.until('\0'));

    // Each parser alone: any bytes give a value or a parse error.
    (void)parseInt32Text(headers.remaining, "X-RateLimit-Remaining");
    (void)parseSecondsText(headers.reset, "X-RateLimit-Reset");
    (void)parseSecondsText(headers.resetAfter, "X-RateLimit-Reset-After");
    (void)parseHttpDate(headers.date);

    ThrottleSettings settings;
    auto clock = std::make_shared<JumpingClock>();
    settings.clock = clock;
    RequestThrottle throttle(settings);
    const SteadyTime start = clock->steadyNow();
    BucketHold hold = throttle.acquireBucket("https://discord.example/api/v9/channels/1/messages");
    if ((flags & 1) == 0) {
        (void)throttle.releaseBucket(hold, &headers);
    } else {
        (void)throttle.applyThrottledHeaders(hold, headers);
        std::optional<milliseconds> advised;
        if (auto header = parseSecondsText(retryAfter, "Retry-After");
            header && *header > milliseconds::zero())
            advised = *header;
        const ThrottledWait wait = throttle.releaseThrottled(hold, advised, (flags & 2) != 0);
        if (wait.wait > settings.waitLimit + resetMargin) broken("a 429's wait past the limit");
    }
    // The next request waits at most as long as the limit allows, however wild the headers.
    BucketHold next = throttle.acquireBucket(hold.bucket().key());
    if (clock->steadyNow() - start > settings.waitLimit + resetMargin)
        broken("a wait past the limit");
    (void)throttle.releaseBucket(next, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    pingbot::fuzz::FuzzInput input(data, size);
    const uint8_t choice = input.byte();
    if (choice % 4 == 3) {
        rateLimitHeaders(input);
    } else {
        answerBodies(choice, input.rest());
    }
    return 0;
}
