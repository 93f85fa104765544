#include "chat/events/handler_pool.hpp"

#include <algorithm>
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

    explicit Core(std::chrono::milliseconds idle) : idleLimit(idle) {}

    const std::chrono::milliseconds idleLimit;
    mutable std::mutex lock;
    std::vector<std::shared_ptr<Worker>> idle;  // the last to finish on top; guarded by lock
    size_t workers = 0;                         // guarded by lock
    bool closing = false;                       // guarded by lock

    // A worker's life: its first call, then the calls handed to it while it waits on top of the
    // idle stack, until it has waited for idleLimit in vain or the pool is gone (an empty call).
    static void serve(const std::shared_ptr<Core>& core, const std::shared_ptr<Worker>& self,
                      std::function<void()> call) {
        for (;;) {
            call();
            call = nullptr;  // whatever the call holds (its record) is let go before the wait
            {
                std::lock_guard guard(core->lock);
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

HandlerPool::HandlerPool(std::chrono::milliseconds idleLimit)
    : core_(std::make_shared<Core>(idleLimit)) {}

HandlerPool::~HandlerPool() {
    std::vector<std::shared_ptr<Core::Worker>> idle;
    {
        std::lock_guard guard(core_->lock);
        core_->closing = true;
        idle.swap(core_->idle);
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
    try {
        std::thread([core = core_, self = std::make_shared<Core::Worker>(),
                     first = std::move(call)]() mutable {
            Core::serve(core, self, std::move(first));
        }).detach();
    } catch (...) {
        std::lock_guard guard(core_->lock);
        --core_->workers;
        throw;
    }
}

size_t HandlerPool::workers() const {
    std::lock_guard guard(core_->lock);
    return core_->workers;
}

size_t HandlerPool::idleWorkers() const {
    std::lock_guard guard(core_->lock);
    return core_->idle.size();
}

}  // namespace pingbot::chat::events
