/*
 * Stamps text with the local time and sends it down one of two paths, chosen by a process-wide
 * queue pointer. While the pointer is null, writeWhole writes on the calling thread; once
 * startLineWriter has stored a queue, it hands over a copy of the text instead. flushLines waits
 * on that same queue.
 */
#include "base/line_writer.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <ctime>

#include "base/line_queue.hpp"

namespace pingbot::base {

namespace {
// Set once, never destroyed: threads that outlive main's return may still write a line.
std::atomic<LineQueue*> processQueue{nullptr};
}  // namespace

void startLineWriter() {
    static LineQueue* const queue = new LineQueue({STDOUT_FILENO, STDERR_FILENO}, {});
    // Release pairs with the acquire loads, so a thread that sees the pointer also sees the
    // finished queue behind it.
    processQueue.store(queue, std::memory_order_release);
}

bool flushLines(std::chrono::milliseconds limit) {
    LineQueue* queue = processQueue.load(std::memory_order_acquire);
    // Without a queue nothing is pending, since direct writes end before writeWhole returns.
    return queue == nullptr || queue->flush(std::chrono::steady_clock::now() + limit);
}

std::string localTimestamp() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", local.tm_year + 1900,
                       local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

void writeWhole(int fd, std::string_view text) {
    if (LineQueue* queue = processQueue.load(std::memory_order_acquire)) {
        queue->push(fd, std::string(text));
    } else {
        (void)writeWithin(fd, text, flushLimit);  // nowhere left to report a failing stream
    }
}

std::string formatStandardLine(std::string_view text) {
    std::string line = localTimestamp();
    line += ' ';
    line += text;
    if (line.empty() || line.back() != '\n') line += '\n';
    return line;
}

void writeStandardLine(std::string_view text) {
    writeWhole(STDERR_FILENO, formatStandardLine(text));
}

}  // namespace pingbot::base
