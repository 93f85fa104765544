/*
 * Turns rate-limit header text into numbers and times, and reports text it cannot read as a parse
 * error. Seconds take two paths: parseDouble decides whether the text is a number at all, then
 * plain decimals are read again digit by digit for exact milliseconds, while forms such as "1e3"
 * go through the double. Dates are tried against three fixed layouts, each read front to back by a
 * DateReader, and makeDate then checks the calendar. Nothing is kept between calls; the one
 * outside input is the system clock, which settles two-digit years.
 */
#include "chat/rest/throttle_headers.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <optional>

#include "base/text.hpp"

namespace pingbot::chat::rest {

namespace {

using std::chrono::milliseconds;

// 2^40 s is about 1.1e15 ms, far inside int64_t, so a value held to this cap can be multiplied by
// 1000 without overflow.
constexpr int64_t secondsCap = int64_t{1} << 40;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// [+-]digits[.digits], or digits-less forms "5." and ".5": the text a decimal reading covers
// exactly.
bool isPlainDecimal(std::string_view text) {
    // One sign at most: in "+-5" the second one reaches the loop and is refused there.
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
    bool digits = false, point = false;
    for (char c : text) {
        if (isDigit(c))
            digits = true;
        else if (c == '.' && !point)
            point = true;
        else
            return false;
    }
    // Text such as "", "-" or "." gets this far without a digit and is no number.
    return digits;
}

// The text must have passed isPlainDecimal: front() needs a character, and the digit arithmetic
// needs nothing but digits around the point. "-1.5" splits into "1" and "5", giving 1000 + 500,
// negated to -1500 ms.
milliseconds plainDecimalToMilliseconds(std::string_view text) {
    bool negative = text.front() == '-';
    if (text.front() == '+' || text.front() == '-') text.remove_prefix(1);
    auto point = text.find('.');
    std::string_view whole = text.substr(0, point);
    std::string_view fraction =
        point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
    int64_t seconds = 0;
    for (char c : whole) {
        seconds = seconds * 10 + (c - '0');
        // Tested after each digit, so a long run of digits stops before it can overflow. The
        // fraction is dropped too, which makes the clamped result the cap exactly, as in
        // secondsToMilliseconds.
        if (seconds >= secondsCap) {
            seconds = secondsCap;
            fraction = {};
            break;
        }
    }
    int64_t millis = 0;
    // Missing digits count as zero and those past the third are ignored: "5" gives 500, and "0015"
    // gives 1.
    for (size_t i = 0; i < 3; ++i)
        millis = millis * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
    int64_t total = seconds * 1000 + millis;
    return milliseconds(negative ? -total : total);
}

// from_chars takes a leading minus but no plus, so the plus is removed here. The sign after it has
// to be refused by hand, or "+-5" would be read as -5.
std::optional<double> parseDouble(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && (text.front() == '+' || text.front() == '-')) return std::nullopt;
    }
    double value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A value too large for a double is still a number: it is clamped below.
    if (error == std::errc::result_out_of_range && end == text.data() + text.size()) {
        return text.front() == '-' ? -HUGE_VAL : HUGE_VAL;
    }
    // from_chars stops at the first character it cannot use, so the comparison with the end is
    // what refuses "1.5s". It also accepts "nan", which names no length of time.
    if (error != std::errc() || end != text.data() + text.size() || std::isnan(value))
        return std::nullopt;
    return value;
}

constexpr std::array<std::string_view, 7> shortDays = {"Mon", "Tue", "Wed", "Thu",
                                                       "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> longDays = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                      "Friday", "Saturday", "Sunday"};
constexpr std::array<std::string_view, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A small cursor over the date text: each step consumes exactly what it names or fails.
struct DateReader {
    // The text still unread. It is a view, so the caller's text must outlive the reader. A step
    // that fails leaves it as it was, which lets a caller try another step at the same place;
    // clock, made of several steps, may stop halfway.
    std::string_view rest;

    bool literal(std::string_view text) {
        if (!rest.starts_with(text)) return false;
        rest.remove_prefix(text.size());
        return true;
    }
    // The index counts from zero and is written only on a match. No name in a table is the
    // beginning of another there, so the order of the tries does not matter.
    template <size_t N>
    bool oneOf(const std::array<std::string_view, N>& names, int* index = nullptr) {
        for (size_t i = 0; i < N; ++i) {
            if (literal(names[i])) {
                if (index != nullptr) *index = static_cast<int>(i);
                return true;
            }
        }
        return false;
    }
    // Takes exactly `digits` digits: number(2) fails on "6 " and reads 19 from "1994". On failure
    // `out` may already have changed.
    bool number(size_t digits, int& out) {
        if (rest.size() < digits) return false;
        out = 0;
        for (size_t i = 0; i < digits; ++i) {
            if (!isDigit(rest[i])) return false;
            out = out * 10 + (rest[i] - '0');
        }
        rest.remove_prefix(digits);
        return true;
    }
    bool clock(int& hour, int& minute, int& second) {
        return number(2, hour) && literal(":") && number(2, minute) && literal(":") &&
               number(2, second);
    }
};

// `month` is an index into the months table, hence the + 1. date.ok() refuses day 0, 31 April and
// 29 February outside leap years. Second 60 is let through for leap seconds and rolls over, so
// 23:59:60 becomes midnight of the next day.
std::optional<std::chrono::sys_seconds> makeDate(int year, int month, int day, int hour, int minute,
                                                 int second) {
    using namespace std::chrono;
    year_month_day date{std::chrono::year(year),
                        std::chrono::month(static_cast<unsigned>(month + 1)),
                        std::chrono::day(static_cast<unsigned>(day))};
    if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
    return sys_days(date) + hours(hour) + minutes(minute) + seconds(second);
}

std::optional<std::chrono::sys_seconds> imfFixdate(std::string_view text) {
    DateReader r{text};
    int day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;
    // The && chain consumes the text strictly in this order, and the final empty() refuses
    // anything after "GMT". The weekday must be a known name but is not compared with the date.
    if (!(r.oneOf(shortDays) && r.literal(", ") && r.number(2, day) && r.literal(" ") &&
          r.oneOf(months, &month) && r.literal(" ") && r.number(4, year) && r.literal(" ") &&
          r.clock(hour, minute, second) && r.literal(" GMT") && r.rest.empty())) {
        return std::nullopt;
    }
    return makeDate(year, month, day, hour, minute, second);
}

std::optional<std::chrono::sys_seconds> rfc850Date(std::string_view text) {
    DateReader r{text};
    int day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;
    if (!(r.oneOf(longDays) && r.literal(", ") && r.number(2, day) && r.literal("-") &&
          r.oneOf(months, &month) && r.literal("-") && r.number(2, year) && r.literal(" ") &&
          r.clock(hour, minute, second) && r.literal(" GMT") && r.rest.empty())) {
        return std::nullopt;
    }
    // A two-digit year more than 50 years ahead names the most recent past year with those digits.
    using namespace std::chrono;
    // With 2024 as the current year, "94" first becomes 2094, which lies beyond 2074, and so ends
    // as 1994; "30" stays 2030.
    int thisYear = static_cast<int>(year_month_day(floor<days>(system_clock::now())).year());
    int full = thisYear / 100 * 100 + year;
    if (full > thisYear + 50) full -= 100;
    return makeDate(full, month, day, hour, minute, second);
}

std::optional<std::chrono::sys_seconds> asctimeDate(std::string_view text) {
    DateReader r{text};
    int day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;
    if (!(r.oneOf(shortDays) && r.literal(" ") && r.oneOf(months, &month) && r.literal(" ")))
        return std::nullopt;
    // This form pads a one-digit day with a second space. The first space is already consumed, so
    // "Nov  6" leaves " 6" and one digit is read, while "Nov 16" leaves "16".
    if (!(r.literal(" ") ? r.number(1, day) : r.number(2, day))) return std::nullopt;
    if (!(r.literal(" ") && r.clock(hour, minute, second) && r.literal(" ") && r.number(4, year) &&
          r.rest.empty())) {
        return std::nullopt;
    }
    return makeDate(year, month, day, hour, minute, second);
}

}  // namespace

bool saysGlobal(const RateLimitHeaders& headers) {
    return base::equalsIgnoringCase(base::trimmed(headers.global), "true");
}

// The caps are tested before any cast, because casting a double outside int64_t's range is
// undefined. modf gives both parts the sign of the input, so -1.5 becomes -1000 - 500. A double
// can fall just short of its decimal: 2.3 comes out as 2299 ms here, which is why parseSecondsText
// keeps plain decimals away from it.
milliseconds secondsToMilliseconds(double seconds) {
    if (std::isnan(seconds)) return milliseconds(0);
    double cap = static_cast<double>(secondsCap);
    if (seconds >= cap) return milliseconds(secondsCap * 1000);
    if (seconds <= -cap) return milliseconds(-secondsCap * 1000);
    double whole = 0;
    double fraction = std::modf(seconds, &whole);
    return milliseconds(static_cast<int64_t>(whole) * 1000 +
                        static_cast<int64_t>(std::trunc(fraction * 1000)));
}

Result<milliseconds> parseSecondsText(std::string_view text, std::string_view name) {
    auto value = parseDouble(text);
    if (!value) return fail(ErrorKind::parse, fmt::format("{}: invalid number \"{}\"", name, text));
    if (isPlainDecimal(text)) return plainDecimalToMilliseconds(text);
    return secondsToMilliseconds(*value);
}

Result<int32_t> parseInt32Text(std::string_view text, std::string_view name) {
    std::string_view digits = text;
    // As in parseDouble, from_chars knows no plus. Emptying `digits` for "+-5" sends it to the
    // common error below, which still quotes the whole text.
    if (!digits.empty() && digits.front() == '+') {
        digits.remove_prefix(1);
        if (!digits.empty() && digits.front() == '-') digits = {};
    }
    int32_t value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 10);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
        return fail(ErrorKind::parse, fmt::format("{}: invalid 32-bit integer \"{}\"", name, text));
    }
    return value;
}

Result<std::chrono::sys_seconds> parseHttpDate(std::string_view text) {
    // At most one form can fit: after "Sun" comes a comma in the first, the rest of the name in
    // the second and a space in the third.
    if (auto date = imfFixdate(text)) return *date;
    if (auto date = rfc850Date(text)) return *date;
    if (auto date = asctimeDate(text)) return *date;
    return fail(ErrorKind::parse, fmt::format("Date: invalid HTTP date \"{}\"", text));
}

}  // namespace pingbot::chat::rest
