#pragma once
// The values of Discord's rate-limit headers, and the parsers that read them. Every parser
// accepts any bytes and gives a value or a parse error (ErrorKind::parse).

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace pingbot::chat::rest {

// The answer headers the rate limiter reads; a header that is absent reads as empty.
struct RateLimitHeaders {
    std::string remaining{};   // X-RateLimit-Remaining
    std::string reset{};       // X-RateLimit-Reset
    std::string global{};      // X-RateLimit-Global
    std::string resetAfter{};  // X-RateLimit-Reset-After
    std::string date{};        // Date
};

// Whether X-RateLimit-Global says the limit was the global one: only "true" does (the service
// sends the header only then, but an answer that says "false" must not hold every channel).
[[nodiscard]] bool saysGlobal(const RateLimitHeaders& headers);

// A decimal number of seconds ("1.5", "0.0015", "1e3") as whole seconds plus the fraction's
// milliseconds, each truncated toward zero. Plain decimal text is converted digit by digit, so
// "2.3" gives exactly 2300ms. Magnitudes beyond 2^40 s are clamped. `name` goes into the error.
[[nodiscard]] Result<std::chrono::milliseconds> parseSecondsText(std::string_view text,
                                                                 std::string_view name);

// The same conversion for a number that is already a double (a JSON "retry_after").
[[nodiscard]] std::chrono::milliseconds secondsToMilliseconds(double seconds);

// A base-10 integer that fits in 32 signed bits, with an optional sign.
[[nodiscard]] Result<int32_t> parseInt32Text(std::string_view text, std::string_view name);

// An HTTP date in the three forms, tried in this order: IMF-fixdate
// ("Sun, 06 Nov 1994 08:49:37 GMT"), the obsolete RFC 850 form ("Sunday, 06-Nov-94 08:49:37 GMT")
// and the asctime form ("Sun Nov  6 08:49:37 1994").
[[nodiscard]] Result<std::chrono::sys_seconds> parseHttpDate(std::string_view text);

}  // namespace pingbot::chat::rest
