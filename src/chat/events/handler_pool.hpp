#pragma once
// HandlerPool: the threads that handler calls run on. Every call has a thread of its own while it
// runs (no two calls in flight share one, and the caller never waits for a call), but a thread
// that has finished its call waits for the next one instead of ending, so a steady stream of
// deliveries costs a wake-up each rather than a thread start and end each.
//
// At most workerLimit workers exist: a call that finds them all busy waits, in the order handed
// over, for the first to finish its call. So a burst or a stall of any size costs a bounded
// number of threads, and room stays for the gateway's. A call that waits for a later call can
// wait forever once workerLimit calls are in flight: handler calls must not wait for each other.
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
    // 32: the reply senders hold at most 16 handler threads through a stall (RestClient's
    // replySenderLimit), and the others keep serving deliveries; 32 stacks are 256 MiB of
    // address space at most.
    static constexpr size_t defaultWorkerLimit = 32;

    explicit HandlerPool(std::chrono::milliseconds idleLimit,
                         size_t workerLimit = defaultWorkerLimit);
    ~HandlerPool();
    HandlerPool(const HandlerPool&) = delete;
    HandlerPool& operator=(const HandlerPool&) = delete;

    // Runs `call` on an idle worker, or on a new one when all are busy, or else once a worker is
    // free (at the limit, or when no thread can be started but a worker exists); returns at
    // once. Throws std::system_error when there is no worker at all and no thread can be started
    // (the call is then not run). Calls still waiting when the pool goes are not run. What the
    // call throws is its own concern: it must not throw.
    void run(std::function<void()> call);

    // Workers that exist (busy or idle), those waiting for a call, and calls waiting for a
    // worker.
    [[nodiscard]] size_t workers() const;
    [[nodiscard]] size_t idleWorkers() const;
    [[nodiscard]] size_t waitingCalls() const;

  private:
    struct Core;
    std::shared_ptr<Core> core_;
};

}  // namespace pingbot::chat::events
