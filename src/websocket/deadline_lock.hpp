#pragma once
// A lock that a waiter may give up on at a deadline, and that tells its holder how many threads
// wait for it. Built on a plain mutex and a condition variable rather than a clock-based timed
// mutex, so that thread checkers can follow it. Meets Lockable for std::unique_lock and
// std::condition_variable_any.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace pingbot::websocket {

class DeadlineLock {
  public:
    void lock() {
        std::unique_lock guard(state_);
        ++waiting_;
        freed_.wait(guard, [&] { return !held_; });
        --waiting_;
        held_ = true;
    }

    // False, without the lock, when it did not come free before `deadline`.
    [[nodiscard]] bool try_lock_until(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock guard(state_);
        ++waiting_;
        const bool got = freed_.wait_until(guard, deadline, [&] { return !held_; });
        --waiting_;
        if (got) held_ = true;
        return got;
    }

    void unlock() {
        {
            std::lock_guard guard(state_);
            held_ = false;
        }
        freed_.notify_one();
    }

    // Threads in lock() or try_lock_until() at this moment.
    [[nodiscard]] int waiting() const {
        std::lock_guard guard(state_);
        return waiting_;
    }

  private:
    mutable std::mutex state_;
    std::condition_variable freed_;
    bool held_ = false;
    int waiting_ = 0;
};

}  // namespace pingbot::websocket
