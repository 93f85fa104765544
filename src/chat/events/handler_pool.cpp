#include "chat/events/handler_pool.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace pingbot::chat::events {

struct HandlerPool::Core {
    // One worker's mailbox. Shared with whoever hands it a call, so the wake-up can be sent
    // after the pool's lock is let go without outliving the worker.
    struct Worker {
        std::condition_variable wake;
        std::function<void()> call;  // the next call; guarded by Core::lock
    };

    explicit Core(std::chrono::milliseconds idle) : idleLimit(idle) {}

    const std::chrono::milliseconds idleLimit;
    mutable std::mutex lock;
    std::vector<std::shared_ptr<Worker>> idle;  // the last to finish on top; guarded by lock
    size_t workers = 0;                         // guarded by lock
    bool closing = false;                       // guarded by lock

    // A worker's life: its first call, then the calls handed to it while it waits on top of the
    // idle stack, until it has waited for idleLimit in vain or the pool is gone.
    static void serve(const std::shared_ptr<Core>& core, const std::shared_ptr<Worker>& self,
                      std::function<void()> call) {
        for (;;) {
            call();
            call = nullptr;  // whatever the call holds (its record) is let go before the wait
            std::unique_lock guard(core->lock);
            if (core->closing) {
                --core->workers;
                return;
            }
            core->idle.push_back(self);
            self->wake.wait_for(guard, core->idleLimit,
                                [&] { return self->call != nullptr || core->closing; });
            if (self->call == nullptr) {
                // Retired (or the pool is closing): still on the stack, since nobody took it.
                auto found = std::find(core->idle.begin(), core->idle.end(), self);
                if (found != core->idle.end()) core->idle.erase(found);
                --core->workers;
                return;
            }
            call = std::move(self->call);
            self->call = nullptr;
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
    for (const auto& worker : idle) worker->wake.notify_one();
}

void HandlerPool::run(std::function<void()> call) {
    std::shared_ptr<Core::Worker> worker;
    {
        std::lock_guard guard(core_->lock);
        if (!core_->idle.empty()) {
            worker = std::move(core_->idle.back());
            core_->idle.pop_back();
            worker->call = std::move(call);
        } else {
            ++core_->workers;
        }
    }
    if (worker) {
        worker->wake.notify_one();  // one wake-up, for this worker alone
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
