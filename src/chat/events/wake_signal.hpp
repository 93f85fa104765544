#pragma once
// WakeSignal: a one-slot wake-up for one waiting thread, on a futex of its own. Posting to a
// sleeping waiter costs one FUTEX_WAKE and the waiter's sleep one FUTEX_WAIT; posting to a waiter
// that is not asleep costs no system call at all. No spinning and no yielding in between, since a
// handler thread waits for seconds as often as for microseconds.

#include <atomic>
#include <chrono>

namespace pingbot::chat::events {

class WakeSignal {
  public:
    // Sets the signal (a second post before the wait counts once) and wakes the waiter.
    void post();
    // Takes the signal, waiting up to `limit` for it; false when it did not come in time.
    [[nodiscard]] bool waitFor(std::chrono::milliseconds limit);
    // Takes the signal, however long it takes.
    void wait();

  private:
    enum : int { empty = 0, posted = 1, sleeping = 2 };
    std::atomic<int> state_{empty};
};

}  // namespace pingbot::chat::events
