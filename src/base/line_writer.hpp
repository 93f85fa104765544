#pragma once
// The process's standard line writer: whole lines, each in one write(2), under one lock, so lines
// from different threads never interleave and a pipe sees each line at once.

#include <string>
#include <string_view>

namespace pingbot::base {

// "YYYY/MM/DD hh:mm:ss" in local time.
[[nodiscard]] std::string localTimestamp();

// Writes `text` to `fd` in one write (looping only over partial writes), under the writer's lock.
void writeWhole(int fd, std::string_view text);

// The standard line writer: local date and time, a blank, the text, and a line feed unless the
// text already ends with one; to standard error.
void writeStandardLine(std::string_view text);

// The same line as writeStandardLine would write, without writing it.
[[nodiscard]] std::string formatStandardLine(std::string_view text);

}  // namespace pingbot::base
