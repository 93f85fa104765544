#include "chat/events/handler_pool.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "chat/events/wake_signal.hpp"

namespace pingbot::chat::events {

struct HandlerPool::Core {
    // One worker's mailbox: the next call, and the wake-up that says it is there. Shared with
    // whoever hands it a call, so the wake-up can be sent after the pool's lock is let go
    // without outliving the worker. The signal is the worker's alone: a hand-off wakes this one
    // thread, in one system call, and the worker takes the call without touching the lock.
    struct Worker {
        WakeSignal ready;
        std::function<void()> call;  // set by the hand-off before `ready` is posted
    };

    Core(std::chrono::milliseconds idle, size_t limit)
        : idleLimit(idle), workerLimit(std::max<size_t>(limit, 1)) {}

    const std::chrono::milliseconds idleLimit;
    const size_t workerLimit;
    mutable std::mutex lock;
    std::vector<std::shared_ptr<Worker>> idle;  // the last to finish on top; guarded by lock
    std::deque<std::function<void()>> waiting;  // calls no worker was free for; guarded by lock
    size_t workers = 0;                         // guarded by lock
    bool closing = false;                       // guarded by lock

    // A worker's life: its first call, then the calls waiting for a worker, then the calls handed
    // to it while it waits on top of the idle stack, until it has waited for idleLimit in vain or
    // the pool is gone (an empty call).
    static void serve(const std::shared_ptr<Core>& core, const std::shared_ptr<Worker>& self,
                      std::function<void()> call) {
        for (;;) {
            call();
            call = nullptr;  // whatever the call holds (its record) is let go before the wait
            {
                std::lock_guard guard(core->lock);
                if (!core->closing && !core->waiting.empty()) {
                    call = std::move(core->waiting.front());
                    core->waiting.pop_front();
                    continue;
                }
                bool kept = !core->closing;
                if (kept) {
                    try {
                        core->idle.push_back(self);
                    } catch (...) {
                        // No room to wait in: this thread ends, and a later call starts another.
                        kept = false;
                    }
                }
                if (!kept) {
                    --core->workers;
                    return;
                }
            }
            if (!self->ready.waitFor(core->idleLimit)) {
                std::unique_lock guard(core->lock);
                auto found = std::find(core->idle.begin(), core->idle.end(), self);
                if (found != core->idle.end()) {
                    core->idle.erase(found);  // nobody took it: retired
                    --core->workers;
                    return;
                }
                // Taken off the stack just now: its call is on the way.
                guard.unlock();
                self->ready.wait();
            }
            call = std::move(self->call);
            self->call = nullptr;
            if (!call) {
                std::lock_guard guard(core->lock);
                --core->workers;
                return;  // the pool is gone
            }
        }
    }
};

HandlerPool::HandlerPool(std::chrono::milliseconds idleLimit, size_t workerLimit)
    : core_(std::make_shared<Core>(idleLimit, workerLimit)) {}

HandlerPool::~HandlerPool() {
    std::vector<std::shared_ptr<Core::Worker>> idle;
    std::deque<std::function<void()>> dropped;  // let go of outside the lock
    {
        std::lock_guard guard(core_->lock);
        core_->closing = true;
        idle.swap(core_->idle);
        dropped.swap(core_->waiting);
    }
    for (const auto& worker : idle) worker->ready.post();  // with no call: ends it
}

void HandlerPool::run(std::function<void()> call) {
    std::shared_ptr<Core::Worker> worker;
    {
        std::lock_guard guard(core_->lock);
        if (!core_->idle.empty()) {
            worker = std::move(core_->idle.back());
            core_->idle.pop_back();
        } else if (core_->workers >= core_->workerLimit) {
            core_->waiting.push_back(std::move(call));  // a busy worker takes it when it is done
            return;
        } else {
            ++core_->workers;
        }
    }
    if (worker) {
        // Off the stack, the worker is this caller's alone until its signal is posted.
        worker->call = std::move(call);
        worker->ready.post();
        return;
    }
    // The first call waits in the new worker's mailbox, so it is still here if no thread starts.
    auto self = std::make_shared<Core::Worker>();
    self->call = std::move(call);
    try {
        std::thread([core = core_, self] {
            std::function<void()> first = std::move(self->call);
            self->call = nullptr;
            Core::serve(core, self, std::move(first));
        }).detach();
    } catch (...) {
        std::lock_guard guard(core_->lock);
        --core_->workers;
        if (core_->workers == 0) throw;
        core_->waiting.push_back(std::move(self->call));  // a worker that exists takes it in turn
    }
}

size_t HandlerPool::workers() const {
    std::lock_guard guard(core_->lock);
    return core_->workers;
}

size_t HandlerPool::waitingCalls() const {
    std::lock_guard guard(core_->lock);
    return core_->waiting.size();
}

size_t HandlerPool::idleWorkers() const {
    std::lock_guard guard(core_->lock);
    return core_->idle.size();
}

}  // namespace pingbot::chat::events
