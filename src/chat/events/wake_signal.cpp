#include "chat/events/wake_signal.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>
#include <optional>

namespace pingbot::chat::events {

namespace {

using Clock = std::chrono::steady_clock;

// Sleeps while `*word` holds `expected`, until woken or `timeout` (none: for ever). Spurious
// returns are fine: the caller looks at the word again.
void futexWait(std::atomic<int>* word, int expected, std::optional<Clock::duration> timeout) {
    timespec relative{};
    if (timeout) {
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(*timeout).count();
        relative.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
        relative.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    }
    (void)::syscall(SYS_futex, reinterpret_cast<int*>(word), FUTEX_WAIT_PRIVATE, expected,
                    timeout ? &relative : nullptr, nullptr, 0);
}

void futexWakeOne(std::atomic<int>* word) {
    (void)::syscall(SYS_futex, reinterpret_cast<int*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr,
                    nullptr, 0);
}

static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free);

}  // namespace

void WakeSignal::post() {
    if (state_.exchange(posted, std::memory_order_acq_rel) == sleeping) futexWakeOne(&state_);
}

bool WakeSignal::waitFor(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        int seen = empty;
        // Announce the sleep; a post in between turns the word to `posted` first.
        if (state_.compare_exchange_strong(seen, sleeping, std::memory_order_acq_rel) ||
            seen == sleeping) {
            const auto left = deadline - Clock::now();
            if (left > Clock::duration::zero()) futexWait(&state_, sleeping, left);
        }
        if (state_.load(std::memory_order_acquire) == posted) {
            state_.store(empty, std::memory_order_relaxed);  // only the waiter clears it
            return true;
        }
        if (Clock::now() >= deadline) {
            seen = sleeping;
            if (state_.compare_exchange_strong(seen, empty, std::memory_order_acq_rel))
                return false;
            // Posted at the last moment: it counts.
            state_.store(empty, std::memory_order_relaxed);
            return true;
        }
    }
}

void WakeSignal::wait() {
    for (;;) {
        int seen = empty;
        if (state_.compare_exchange_strong(seen, sleeping, std::memory_order_acq_rel) ||
            seen == sleeping) {
            futexWait(&state_, sleeping, std::nullopt);
        }
        if (state_.load(std::memory_order_acquire) == posted) {
            state_.store(empty, std::memory_order_relaxed);
            return;
        }
    }
}

}  // namespace pingbot::chat::events
