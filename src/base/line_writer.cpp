#include "base/line_writer.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

namespace pingbot::base {

namespace {
std::mutex& writerLock() {
    // Never destroyed: threads that outlive main's return may still write a line.
    static auto* lock = new std::mutex;
    return *lock;
}
}  // namespace

std::string localTimestamp() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", local.tm_year + 1900,
                       local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

void writeWhole(int fd, std::string_view text) {
    std::lock_guard guard(writerLock());
    while (!text.empty()) {
        ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return;  // nowhere left to report a failing standard stream
        }
        if (written == 0) return;  // a stream that takes nothing would otherwise spin here
        text.remove_prefix(static_cast<size_t>(written));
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
