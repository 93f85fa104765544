// The writer threads behind the standard streams: a stream that takes nothing never holds up the
// threads that write lines, nor another stream; what does not fit is dropped and counted; lines
// stay whole and in order; without a thread the lines are written directly, without waiting.

#include "base/line_queue.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace pingbot::base {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr size_t filler = 4096;  // what fills a stalled pipe

// A pipe of one page whose reader the test controls: stalled (full, nothing read) until drain().
class TestPipe {
  public:
    explicit TestPipe(bool stalled) {
        EXPECT_EQ(::pipe2(ends_, O_CLOEXEC), 0);
        (void)::fcntl(ends_[1], F_SETPIPE_SZ, static_cast<int>(filler));
        if (stalled) {
            const int flags = ::fcntl(ends_[1], F_GETFL);
            ::fcntl(ends_[1], F_SETFL, flags | O_NONBLOCK);
            const std::string dots(filler, '.');
            while (::write(ends_[1], dots.data(), dots.size()) > 0) {
            }
            ::fcntl(ends_[1], F_SETFL, flags);
            stalled_ = true;
        } else {
            drain();
        }
    }
    ~TestPipe() {
        (void)untilEnd();
        ::close(ends_[0]);
    }
    TestPipe(const TestPipe&) = delete;
    TestPipe& operator=(const TestPipe&) = delete;

    [[nodiscard]] int writeEnd() const { return ends_[1]; }

    // From now on everything is read.
    void drain() {
        if (reader_.joinable() || ends_[1] < 0) return;
        reader_ = std::thread([this] {
            char buffer[65536];
            for (ssize_t got; (got = ::read(ends_[0], buffer, sizeof buffer)) > 0;) {
                std::lock_guard guard(lock_);
                received_.append(buffer, static_cast<size_t>(got));
            }
        });
    }

    // What was read so far, without the filler of a stalled pipe.
    std::string received() {
        std::lock_guard guard(lock_);
        return stalled_ && received_.size() >= filler ? received_.substr(filler) : received_;
    }

    // Closes the write end and reads to the end: everything written to the pipe.
    std::string untilEnd() {
        drain();
        if (ends_[1] >= 0) ::close(std::exchange(ends_[1], -1));
        if (reader_.joinable()) reader_.join();
        return received();
    }

    // Waits until `text` was read; false when `limit` passed first.
    bool waitFor(const std::string& text, std::chrono::milliseconds limit = 10s) {
        const auto deadline = Clock::now() + limit;
        while (received().find(text) == std::string::npos) {
            if (Clock::now() >= deadline) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

  private:
    int ends_[2] = {-1, -1};
    bool stalled_ = false;
    std::thread reader_;
    std::mutex lock_;
    std::string received_;
};

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Four threads write 2000 lines while the stream takes nothing: none of them waits. What the
// bound holds arrives once the stream reads again, and lines that tell how many others did not.
TEST(LineQueue, AStreamThatTakesNothingHoldsUpNoWriterAndTheDroppedAreCounted) {
    TestPipe stream(true);
    LineQueue queue({stream.writeEnd()}, {.boundBytes = 64 * 1024});
    constexpr int threads = 4, perThread = 500;
    auto writing = std::async(std::launch::async, [&] {
        std::vector<std::thread> writers;
        for (int t = 0; t < threads; ++t) {
            writers.emplace_back([&, t] {
                for (int i = 0; i < perThread; ++i) {
                    queue.push(stream.writeEnd(), "line " + std::to_string(t) + " " +
                                                      std::to_string(i) + " " +
                                                      std::string(200, 'x') + "\n");
                }
            });
        }
        for (auto& writer : writers) writer.join();
    });
    const bool done = writing.wait_for(10s) == std::future_status::ready;
    EXPECT_TRUE(done) << "a writer waited on the stream";
    EXPECT_FALSE(queue.flush(Clock::now() + 100ms));

    stream.drain();
    if (!done) writing.wait();
    ASSERT_TRUE(queue.flush(Clock::now() + 10s));
    queue.push(stream.writeEnd(), "last\n");
    ASSERT_TRUE(queue.flush(Clock::now() + 10s));
    ASSERT_TRUE(stream.waitFor("last\n"));

    // Each gap is marked where it was, by one line with its size; the last one before "last".
    const auto lines = linesOf(stream.received());
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.back(), "last");
    static const std::regex note(
        "[0-9/]{10} [0-9:]{8} ([0-9]+) lines? of the log dropped: the stream did not take them "
        "in time");
    static const std::regex whole("line [0-3] [0-9]+ x{200}");
    size_t written = 0, dropped = 0;
    bool lastWasNote = false;
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        std::smatch gap;
        const bool isNote = std::regex_match(lines[i], gap, note);
        if (isNote) {
            EXPECT_FALSE(lastWasNote) << "two notes in a row, line " << i;
            dropped += std::stoul(gap[1]);
        } else {
            EXPECT_TRUE(std::regex_match(lines[i], whole)) << "line " << i << ": " << lines[i];
            ++written;
        }
        lastWasNote = isNote;
    }
    EXPECT_TRUE(lastWasNote);
    EXPECT_GT(dropped, 0u);
    EXPECT_EQ(written + dropped, size_t{threads * perThread});
}

// A line for one stream waits for an earlier line of another, so the streams see the order of
// writing; but a stream stuck in a write longer than the patience holds up the other no more.
TEST(LineQueue, LinesKeepTheirOrderAcrossStreamsUnlessOneIsStuck) {
    for (bool patient : {true, false}) {
        SCOPED_TRACE(patient ? "patience longer than the test" : "short patience");
        TestPipe first(true), second(false);
        LineQueue queue({first.writeEnd(), second.writeEnd()},
                        {.orderPatience = patient ? std::chrono::milliseconds(10min) : 100ms});
        queue.push(first.writeEnd(), "one\n");
        queue.push(second.writeEnd(), "two\n");
        if (patient) {
            EXPECT_FALSE(second.waitFor("two", 300ms)) << "written before the earlier line";
            first.drain();
        }
        EXPECT_TRUE(second.waitFor("two"));
        first.drain();
        EXPECT_TRUE(first.waitFor("one"));
        EXPECT_TRUE(queue.flush(Clock::now() + 10s));
    }
}

// Two descriptors of one pipe, as standard output and error after "2>&1": one writer, so long
// lines from many threads arrive whole and in each thread's order.
TEST(LineQueue, DescriptorsOfOneStreamShareOneWriterAndLinesStayWhole) {
    TestPipe stream(false);
    const int other = ::dup(stream.writeEnd());
    ASSERT_GE(other, 0);
    {
        LineQueue queue({stream.writeEnd(), other}, {.boundBytes = size_t{64} << 20});
        ASSERT_TRUE(queue.threaded(stream.writeEnd()) && queue.threaded(other));
        std::vector<std::thread> writers;
        for (char mark : {'a', 'b', 'c', 'd'}) {
            writers.emplace_back([&, mark] {
                const int fd = mark < 'c' ? stream.writeEnd() : other;
                for (int i = 0; i < 20; ++i)
                    queue.push(fd, std::string(1, mark) + std::to_string(i % 10) +
                                       std::string(20000, mark) + "\n");
            });
        }
        for (auto& writer : writers) writer.join();
        ASSERT_TRUE(queue.flush(Clock::now() + 10s));
    }
    ::close(other);
    const auto lines = linesOf(stream.untilEnd());
    ASSERT_EQ(lines.size(), 80u);
    std::map<char, int> next;
    for (const std::string& line : lines) {
        ASSERT_EQ(line.size(), 20002u);
        const char mark = line[0];
        EXPECT_EQ(line[1] - '0', next[mark]++ % 10) << "out of order: " << mark;
        EXPECT_EQ(line.find_first_not_of(mark, 2), std::string::npos) << "mixed lines";
    }
}

// With no thread to be had (the address space is full), the lines are written directly: to a
// stream that takes nothing they are dropped at once, to one that reads they arrive.
TEST(LineQueue, WithoutAThreadLinesAreWrittenDirectlyWithoutWaiting) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer's own memory does not fit a limited address space";
#endif
    TestPipe stalled(true), reading(false);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int quiet = ::open("/dev/null", O_WRONLY);  // the note of the dropped lines
        if (quiet < 0 || ::dup2(quiet, STDERR_FILENO) < 0) ::_exit(2);
        std::ifstream status("/proc/self/status");
        size_t kib = 0;
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("VmSize:", 0) == 0) kib = std::stoul(line.substr(7));
        }
        // Room for what the queue allocates, not for a thread's stack (nor a cached one).
        pthread_attr_t stacks;
        if (kib == 0 || pthread_attr_init(&stacks) != 0 ||
            pthread_attr_setstacksize(&stacks, size_t{256} << 20) != 0 ||
            pthread_setattr_default_np(&stacks) != 0)
            ::_exit(2);
        const rlimit room{(kib + 16 * 1024) * 1024, RLIM_INFINITY};
        if (::setrlimit(RLIMIT_AS, &room) != 0) ::_exit(2);
        LineQueue queue({stalled.writeEnd(), reading.writeEnd()}, {});
        if (queue.threaded(stalled.writeEnd()) || queue.threaded(reading.writeEnd())) ::_exit(3);
        for (int i = 0; i < 100; ++i) queue.push(stalled.writeEnd(), std::string(100, 's') + "\n");
        queue.push(reading.writeEnd(), "arrived\n");
        ::_exit(queue.flush(Clock::now()) ? 0 : 4);
    }
    int status = -1;
    const auto deadline = Clock::now() + 10s;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (Clock::now() >= deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            FAIL() << "the child waited on a stream";
        }
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(reading.waitFor("arrived\n"));
}

}  // namespace
}  // namespace pingbot::base
