#pragma once
// The sandbox's clocks and the ways it writes times: milliseconds since its start (in records),
// the local time of day (in the transcript), HTTP dates and Discord's timestamps (in answers).

#include <chrono>
#include <string>

namespace pingbot::sandbox {

using SteadyClock = std::chrono::steady_clock;
using WallClock = std::chrono::system_clock;

// Times of records are milliseconds since the sandbox started, with microseconds.
class SandboxClock {
  public:
    SandboxClock() : start_(SteadyClock::now()) {}
    [[nodiscard]] double millisecondsAt(SteadyClock::time_point when) const {
        return std::chrono::duration<double, std::milli>(when - start_).count();
    }
    [[nodiscard]] double millisecondsNow() const { return millisecondsAt(SteadyClock::now()); }

  private:
    SteadyClock::time_point start_;
};

// "hh:mm:ss", local time.
[[nodiscard]] std::string timeOfDay(WallClock::time_point when);
// "Sun, 06 Nov 1994 08:49:37 GMT".
[[nodiscard]] std::string httpDate(WallClock::time_point when);
// "2024-05-01T12:30:05.123000+00:00", as Discord writes message timestamps.
[[nodiscard]] std::string discordTimestamp(WallClock::time_point when);
// Seconds since the Unix epoch with three decimals, as in X-RateLimit-Reset.
[[nodiscard]] std::string epochSecondsText(WallClock::time_point when);
// A duration in seconds with three decimals, as in X-RateLimit-Reset-After ("0.250").
[[nodiscard]] std::string secondsText(std::chrono::milliseconds duration);

}  // namespace pingbot::sandbox
