#include "base/line_queue.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "base/line_writer.hpp"

namespace pingbot::base {

namespace {

using Clock = std::chrono::steady_clock;

// Counted per queued line beside its text, so that many short lines are bounded too.
constexpr size_t entryCost = 64;

// Whether `fd` can take bytes within `limit` (negative: however long it takes).
bool writable(int fd, std::chrono::milliseconds limit) {
    const bool forever = limit.count() < 0;
    const auto deadline = forever ? Clock::time_point::max() : Clock::now() + limit;
    for (;;) {
        int timeout = -1;
        if (!forever) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            timeout = static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT_MAX));
        }
        pollfd target{fd, POLLOUT, 0};
        const int ready = ::poll(&target, 1, timeout);
        if (ready > 0) return true;  // POLLERR and POLLHUP too: the write then says what failed
        if (ready == 0 || errno != EINTR) return false;
    }
}

// The writer thread's write: the whole text in one write(2) unless the target takes less; a
// descriptor someone made non-blocking is waited for.
bool writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN && writable(fd, std::chrono::milliseconds(-1))) continue;
            return false;  // nowhere left to report a failing target
        }
        if (written == 0) return false;  // a target that takes nothing would otherwise spin here
        text.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

// Serialises the direct writes, so that lines written without a writer thread stay whole.
std::mutex& directLock() {
    // Never destroyed: threads that outlive main's return may still write a line.
    static auto* lock = new std::mutex;
    return *lock;
}

// In pieces no larger than a pipe's atomic write: a pipe that polls writable takes such a piece
// at once, so not even a long line waits on a reader for longer than `limit`.
bool writePieces(int fd, std::string_view text, std::chrono::milliseconds limit) {
    while (!text.empty()) {
        if (!writable(fd, limit)) return false;
        const size_t piece = std::min<size_t>(text.size(), PIPE_BUF);
        const ssize_t written = ::write(fd, text.data(), piece);
        if (written < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return false;
        }
        if (written == 0) return false;
        text.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

}  // namespace

bool writeWithin(int fd, std::string_view text, std::chrono::milliseconds limit) {
    std::lock_guard guard(directLock());
    return writePieces(fd, text, limit);
}

std::string droppedLinesNote(size_t count) {
    return formatStandardLine(
        fmt::format("{} line{} of the log dropped: the stream did not take them in time", count,
                    count == 1 ? "" : "s"));
}

struct LineQueue::Core {
    struct Entry {
        uint64_t order = 0;
        int fd = -1;
        std::string text;
        size_t droppedBefore = 0;  // lines of this target dropped just before this one
    };
    // One target and its writer.
    struct Target {
        std::vector<int> fds;
        int noteFd = -1;  // where the note of dropped lines goes: standard error if it is here
        std::deque<Entry> pending;
        size_t pendingBytes = 0;
        size_t dropped = 0;  // since the last queued line
        bool writing = false;
        uint64_t writingOrder = 0;
        Clock::time_point writingSince;
        std::thread writer;
        bool threaded = false;
    };

    Options options;
    std::mutex lock;
    std::condition_variable changed;
    std::deque<Target> targets;  // stable addresses: the writers hold theirs
    uint64_t nextOrder = 0;
    bool stopping = false;
    size_t directDropped = 0;  // lines the direct writes could not place; guarded by directLock

    Target* targetOf(int fd) {
        for (Target& target : targets) {
            if (std::find(target.fds.begin(), target.fds.end(), fd) != target.fds.end())
                return &target;
        }
        return nullptr;
    }

    // The earliest line of `target` not yet written, or none.
    static uint64_t earliestUnwritten(const Target& target) {
        if (target.writing) return target.writingOrder;
        return target.pending.empty() ? std::numeric_limits<uint64_t>::max()
                                      : target.pending.front().order;
    }

    // Whether `target` may write its line `order` now, or else until when it waits (none: until
    // something changes). Under `lock`.
    std::optional<Clock::time_point> waitBefore(const Target& target, uint64_t order) const {
        std::optional<Clock::time_point> until;
        bool blocked = false;
        for (const Target& other : targets) {
            if (&other == &target || earliestUnwritten(other) > order) continue;
            if (!other.writing) {
                blocked = true;  // its writer is about to take the earlier line
                continue;
            }
            const Clock::time_point stuck = other.writingSince + options.orderPatience;
            if (Clock::now() >= stuck) continue;  // that target is stuck: do not wait for it
            blocked = true;
            until = until ? std::min(*until, stuck) : stuck;
        }
        if (!blocked) return std::nullopt;
        return until.value_or(Clock::time_point::max());
    }

    void run(Target& target) {
        std::unique_lock guard(lock);
        for (;;) {
            if (stopping) return;
            if (target.pending.empty()) {
                if (target.dropped == 0) {
                    changed.wait(guard);
                    continue;
                }
                // Lines were dropped since the last one queued: say so once the target takes.
                Entry note{nextOrder++, target.noteFd, std::string(), target.dropped};
                target.dropped = 0;
                target.pendingBytes += entryCost;
                target.pending.push_back(std::move(note));
            }
            Entry& next = target.pending.front();
            if (auto until = waitBefore(target, next.order)) {
                if (*until == Clock::time_point::max()) {
                    changed.wait(guard);
                } else {
                    changed.wait_until(guard, *until);
                }
                continue;
            }
            Entry entry = std::move(next);
            target.pending.pop_front();
            target.pendingBytes -= entry.text.size() + entryCost;
            target.writing = true;
            target.writingOrder = entry.order;
            target.writingSince = Clock::now();
            guard.unlock();
            changed.notify_all();  // a writer waiting for this line may now time its wait
            if (entry.droppedBefore > 0) {
                (void)writeAll(target.noteFd, droppedLinesNote(entry.droppedBefore));
            }
            if (!entry.text.empty()) (void)writeAll(entry.fd, entry.text);
            guard.lock();
            target.writing = false;
            changed.notify_all();
        }
    }

    void writeDirect(int fd, std::string_view line) {
        std::lock_guard guard(directLock());
        if (directDropped > 0) {
            if (!writePieces(STDERR_FILENO, droppedLinesNote(directDropped),
                             std::chrono::milliseconds(0))) {
                ++directDropped;
                return;
            }
            directDropped = 0;
        }
        if (!writePieces(fd, line, std::chrono::milliseconds(0))) ++directDropped;
    }

    [[nodiscard]] bool idle() const {
        return std::all_of(targets.begin(), targets.end(), [](const Target& target) {
            return target.pending.empty() && !target.writing && target.dropped == 0;
        });
    }
};

namespace {
// The target behind `fd`: the same device and inode for every descriptor that leads to it.
std::optional<std::pair<dev_t, ino_t>> identityOf(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return std::nullopt;
    return std::pair{status.st_dev, status.st_ino};
}
}  // namespace

LineQueue::LineQueue(const std::vector<int>& fds, Options options)
    : core_(std::make_shared<Core>()) {
    core_->options = options;
    std::vector<std::optional<std::pair<dev_t, ino_t>>> identities;
    for (int fd : fds) {
        const auto identity = identityOf(fd);
        Core::Target* shared = nullptr;
        for (size_t i = 0; i < identities.size(); ++i) {
            if (identity && identities[i] == identity) shared = &core_->targets[i];
        }
        if (shared != nullptr) {
            shared->fds.push_back(fd);
        } else {
            core_->targets.emplace_back().fds.push_back(fd);
            identities.push_back(identity);
        }
        if (fd == STDERR_FILENO) (shared != nullptr ? shared : &core_->targets.back())->noteFd = fd;
    }
    for (Core::Target& target : core_->targets) {
        if (target.noteFd < 0) target.noteFd = target.fds.front();
        try {
            target.writer = std::thread([core = core_.get(), &target] { core->run(target); });
            target.threaded = true;
        } catch (const std::system_error&) {
            // No thread to be had: this target's lines are written directly, without waiting.
        }
    }
}

LineQueue::~LineQueue() {
    {
        std::lock_guard guard(core_->lock);
        core_->stopping = true;
    }
    core_->changed.notify_all();
    for (Core::Target& target : core_->targets) {
        if (target.writer.joinable()) target.writer.join();
    }
}

void LineQueue::push(int fd, std::string line) {
    Core::Target* target = core_->targetOf(fd);
    if (target == nullptr || !target->threaded) {
        core_->writeDirect(fd, line);
        return;
    }
    {
        std::lock_guard guard(core_->lock);
        const size_t cost = line.size() + entryCost;
        if (target->pendingBytes + cost > core_->options.boundBytes) {
            ++target->dropped;
        } else {
            target->pendingBytes += cost;
            target->pending.push_back(
                {core_->nextOrder++, fd, std::move(line), std::exchange(target->dropped, 0)});
        }
    }
    core_->changed.notify_all();  // after a drop too: the note is the writer's to write
}

bool LineQueue::flush(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock guard(core_->lock);
    return core_->changed.wait_until(guard, deadline, [this] { return core_->idle(); });
}

bool LineQueue::threaded(int fd) const {
    const Core::Target* target = core_->targetOf(fd);
    return target != nullptr && target->threaded;
}

}  // namespace pingbot::base
