#pragma once
// HandlerPool: the threads that handler calls run on. Every call still has a thread of its own
// while it runs (no two calls in flight share one, and the caller never waits for a call), but a
// thread that has finished its call waits for the next one instead of ending, so a steady stream
// of deliveries costs a wake-up each rather than a thread start and end each.
//
// Idle workers form a stack: the one that finished last is woken first, with its stack and
// caches still warm, and each has a wake-up of its own, so a hand-off wakes exactly one thread. A
// worker idle for longer than the pool's idle limit ends, so a quiet process is back to the
// threads it had before the first call. Workers are detached: the pool's end does not wait for a
// call in flight (the process may end under them), it only lets the idle ones go.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace pingbot::chat::events {

class HandlerPool {
  public:
    explicit HandlerPool(std::chrono::milliseconds idleLimit);
    ~HandlerPool();
    HandlerPool(const HandlerPool&) = delete;
    HandlerPool& operator=(const HandlerPool&) = delete;

    // Runs `call` on an idle worker, or on a new one when all are busy; returns at once. Throws
    // std::system_error when a new worker is needed and no thread can be started (the call is
    // then not run). What the call throws is its own concern: it must not throw.
    void run(std::function<void()> call);

    // Workers that exist (busy or idle), and those waiting for a call.
    [[nodiscard]] size_t workers() const;
    [[nodiscard]] size_t idleWorkers() const;

  private:
    struct Core;
    std::shared_ptr<Core> core_;
};

}  // namespace pingbot::chat::events
