#pragma once
// The process's standard line writer: whole lines, each in one write(2), so that lines from
// different threads never interleave and a pipe sees each line at once. Once started, writing a
// line only queues it for the writer threads (see LineQueue): no thread waits on a stream that
// takes nothing. Before that, the start-up's lines are written directly.

#include <chrono>
#include <string>
#include <string_view>

namespace pingbot::base {

// How long the end of the process waits for its last lines, and the start-up for a stream.
inline constexpr std::chrono::milliseconds flushLimit{2000};

// "YYYY/MM/DD hh:mm:ss" in local time.
[[nodiscard]] std::string localTimestamp();

// Starts the writer threads of standard output and error; from then on every line is queued.
// Once in a process; a thread that cannot be started leaves its stream to direct writes that
// never wait.
void startLineWriter();

// Waits until the lines written so far have reached their streams, at most `limit`; false when
// some were left. The process's ends call it before they exit.
bool flushLines(std::chrono::milliseconds limit = flushLimit);

// Writes `text` to `fd` as one whole line: queued once the writer has started, else written
// directly, waiting at most flushLimit for the stream.
void writeWhole(int fd, std::string_view text);

// The standard line writer: local date and time, a blank, the text, and a line feed unless the
// text already ends with one; to standard error.
void writeStandardLine(std::string_view text);

// The same line as writeStandardLine would write, without writing it.
[[nodiscard]] std::string formatStandardLine(std::string_view text);

}  // namespace pingbot::base
