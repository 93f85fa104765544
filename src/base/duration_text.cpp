/*
 * Turns a nanosecond count into text in the largest unit that fits: ns, µs or ms below a second,
 * then seconds with minutes and hours split off in front. fixedPoint does the fractions in integer
 * arithmetic, so no digit is lost to rounding.
 */
#include "base/duration_text.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace pingbot::base {

namespace {

// `value` with `decimals` implied decimal places, trailing zeros (and a bare point) dropped.
std::string fixedPoint(uint64_t value, int decimals) {
    uint64_t scale = 1;
    for (int i = 0; i < decimals; ++i) scale *= 10;
    std::string text = fmt::format("{}", value / scale);
    uint64_t fraction = value % scale;
    if (fraction != 0) {
        // Zero padding keeps the place value: 1050000 with 6 decimals leaves 50000, padded to
        // "050000" and trimmed to "05", so the result is "1.05".
        std::string digits = fmt::format("{:0{}}", fraction, decimals);
        while (!digits.empty() && digits.back() == '0') digits.pop_back();
        text += "." + digits;
    }
    return text;
}

}  // namespace

std::string formatDuration(std::chrono::nanoseconds duration) {
    int64_t count = duration.count();
    if (count == 0) return "0s";
    std::string sign = count < 0 ? "-" : "";
    // Negating after the cast to unsigned also covers the smallest int64_t, whose magnitude
    // int64_t cannot hold.
    uint64_t ns = count < 0 ? 0 - static_cast<uint64_t>(count) : static_cast<uint64_t>(count);
    if (ns < 1'000) return sign + fmt::format("{}ns", ns);
    if (ns < 1'000'000) return sign + fixedPoint(ns, 3) + "µs";
    if (ns < 1'000'000'000) return sign + fixedPoint(ns, 6) + "ms";
    uint64_t totalSeconds = ns / 1'000'000'000;
    uint64_t hours = totalSeconds / 3600;
    uint64_t minutes = (totalSeconds / 60) % 60;
    std::string seconds = fixedPoint(ns % 60'000'000'000ULL, 9) + "s";
    if (hours > 0) return sign + fmt::format("{}h{}m", hours, minutes) + seconds;
    if (minutes > 0) return sign + fmt::format("{}m", minutes) + seconds;
    return sign + seconds;
}

}  // namespace pingbot::base
