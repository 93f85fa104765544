/*
 * Splits a wall-clock time into calendar fields with brokenDown(), local or UTC, and formats them.
 * The epoch and duration texts skip the calendar and work on a millisecond count.
 */
#include "time_texts.hpp"

#include <fmt/format.h>

#include <ctime>

namespace pingbot::sandbox {

namespace {

std::tm brokenDown(WallClock::time_point when, bool local) {
    std::time_t seconds = WallClock::to_time_t(when);
    std::tm parts{};
    if (local) {
        // The _r forms fill the caller's struct instead of a shared static one, so threads can
        // format times at once.
        localtime_r(&seconds, &parts);
    } else {
        gmtime_r(&seconds, &parts);
    }
    return parts;
}

int64_t millisecondsSinceEpoch(WallClock::time_point when) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
}

}  // namespace

std::string timeOfDay(WallClock::time_point when) {
    std::tm t = brokenDown(when, true);
    return fmt::format("{:02}:{:02}:{:02}", t.tm_hour, t.tm_min, t.tm_sec);
}

std::string httpDate(WallClock::time_point when) {
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm t = brokenDown(when, false);
    // The names come from the tables above because strftime's would follow the locale.
    return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} GMT", days[t.tm_wday % 7], t.tm_mday,
                       months[t.tm_mon % 12], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
}

std::string discordTimestamp(WallClock::time_point when) {
    std::tm t = brokenDown(when, false);
    // std::tm stops at whole seconds, so the fraction comes from the time point: 5.123 s past the
    // epoch leaves 123000.
    int64_t micros =
        std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count() %
        1'000'000;
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}+00:00", t.tm_year + 1900,
                       t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, micros);
}

std::string epochSecondsText(WallClock::time_point when) {
    int64_t millis = millisecondsSinceEpoch(when);
    return fmt::format("{}.{:03}", millis / 1000, millis % 1000);
}

std::string secondsText(std::chrono::milliseconds duration) {
    // A negative duration is written as 0.000; 1,050 ms splits into 1 and 50, padded to 1.050.
    int64_t millis = std::max<int64_t>(0, duration.count());
    return fmt::format("{}.{:03}", millis / 1000, millis % 1000);
}

}  // namespace pingbot::sandbox
