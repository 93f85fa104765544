#pragma once
// The writer threads behind the standard streams: whoever writes a line only queues it, and one
// thread per target (a pipe, a file, a terminal) writes the lines to it, each in one write(2). A
// target that takes nothing therefore never holds up the thread that wrote the line, nor a
// target that does take lines. Lines that find their target's queue full are dropped and
// counted; once the target takes lines again, one line says how many were lost.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pingbot::base {

class LineQueue {
  public:
    struct Options {
        size_t boundBytes = 1 << 20;  // of queued text per target; beyond it lines are dropped
        // How long a line waits for an earlier line of another target, so that lines reach the
        // targets in the order they were queued; beyond it that target counts as stuck.
        std::chrono::milliseconds orderPatience{250};
    };

    // A queue for each of `fds`; descriptors that lead to the same target (as standard output
    // and error after "2>&1") share one writer, so their lines keep their order exactly. Where a
    // thread cannot be started, that target's lines are written directly without waiting.
    explicit LineQueue(const std::vector<int>& fds, Options options);
    ~LineQueue();  // ends the writers once the line each is writing has gone
    LineQueue(const LineQueue&) = delete;
    LineQueue& operator=(const LineQueue&) = delete;

    // Queues a whole line for `fd`; never waits on a target. A descriptor not given at
    // construction is written directly without waiting.
    void push(int fd, std::string line);

    // Waits until every line queued so far has been written (or failed), at most until
    // `deadline`; false when lines were left.
    bool flush(std::chrono::steady_clock::time_point deadline);

    // Whether `fd` has a writer thread (false where it could not be started).
    [[nodiscard]] bool threaded(int fd) const;

  private:
    struct Core;
    std::shared_ptr<Core> core_;
};

// Writes `text` to `fd` without a writer thread, in pieces no longer than a pipe's atomic write,
// each once `fd` is writable within `limit` (zero: only what it takes at once); false when not
// all was written. Under one lock for all such writes, so that their lines stay whole.
bool writeWithin(int fd, std::string_view text, std::chrono::milliseconds limit);

// The line that says how many lines a target did not take.
[[nodiscard]] std::string droppedLinesNote(size_t count);

}  // namespace pingbot::base
