/*
 * Builds each transcript line whole, then writes it straight to the standard output descriptor
 * under a lock. message(), action() and event() pass their texts through printable() first, so the
 * only newline in a line is the one that ends it. When disabled, they return before formatting.
 */
#include "transcript.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "time_texts.hpp"

namespace pingbot::sandbox {

std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // char may be signed; without the cast, UTF-8 bytes from 0x80 up could turn negative and
        // be escaped like control characters.
        auto byte = static_cast<unsigned char>(c);
        if (c == '\n') {
            out += "\\n";
        } else if (byte < 0x20 || byte == 0x7f) {
            out += fmt::format("\\x{:02x}", byte);
        } else {
            out += c;
        }
    }
    return out;
}

void Transcript::message(std::string_view channelName, std::string_view author,
                         std::string_view text) {
    if (!enabled_) return;
    write(fmt::format("{} #{} {}: {}\n", timeOfDay(WallClock::now()), printable(channelName),
                      printable(author), printable(text)));
}

void Transcript::action(std::string_view channelName, std::string_view author,
                        std::string_view text) {
    if (!enabled_) return;
    write(fmt::format("{} #{} {} {}\n", timeOfDay(WallClock::now()), printable(channelName),
                      printable(author), printable(text)));
}

void Transcript::event(std::string_view text) {
    if (!enabled_) return;
    write(fmt::format("{} * {}\n", timeOfDay(WallClock::now()), printable(text)));
}

void Transcript::write(const std::string& line) {
    // One write per line, so lines from the sandbox's threads never mix.
    std::lock_guard guard(lock_);
    size_t done = 0;
    while (done < line.size()) {
        // write() may take only part of the line, so the loop goes on from the first unwritten
        // byte.
        ssize_t n = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // nobody reads any more: the transcript is lost, the service goes on
        done += static_cast<size_t>(n);
    }
}

}  // namespace pingbot::sandbox
