/*
 * Runs each flood as a loop on its own thread that calls the sender until the deadline passes, a
 * stop is asked for or the sender returns none, then reports the sum. `lock_` guards the list of
 * floods, while the loops read the atomic `stopping_` without it. Ended floods stay listed until
 * the next start() or the destructor joins them.
 */
#include "gateway_floods.hpp"

#include <algorithm>
#include <system_error>

namespace pingbot::sandbox {

GatewayFloods::~GatewayFloods() {
    stop();
    std::vector<Flood> floods;
    {
        // The list is taken out under the lock and joined without it, so running() is not held up
        // while the last writes end.
        std::lock_guard guard(lock_);
        floods.swap(floods_);
    }
    for (auto& flood : floods) flood.thread.join();
}

bool GatewayFloods::start(std::chrono::milliseconds duration,
                          std::function<std::optional<uint64_t>()> sendOne,
                          std::function<void(uint64_t)> finished) {
    std::lock_guard guard(lock_);
    if (stopping_) return false;
    // Floods that have ended are joined here, so a long run keeps no threads.
    for (auto it = floods_.begin(); it != floods_.end();) {
        if (it->done->load()) {
            it->thread.join();
            it = floods_.erase(it);
        } else {
            ++it;
        }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto run = [this, duration, done, sendOne = std::move(sendOne),
                finished = std::move(finished)] {
        const auto deadline = std::chrono::steady_clock::now() + duration;
        uint64_t frames = 0;
        while (!stopping_ && std::chrono::steady_clock::now() < deadline) {
            std::optional<uint64_t> written = sendOne();
            if (!written) break;
            frames += *written;
        }
        finished(frames);
        // Set last, after `finished` has returned, so that the join in a later start() has next to
        // nothing to wait for.
        done->store(true);
    };
    floods_.reserve(floods_.size() + 1);  // a thread once made is always kept, to be joined
    try {
        floods_.push_back(Flood{std::thread(std::move(run)), done});
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void GatewayFloods::stop() { stopping_ = true; }

int GatewayFloods::running() const {
    std::lock_guard guard(lock_);
    return static_cast<int>(std::count_if(floods_.begin(), floods_.end(),
                                          [](const Flood& flood) { return !flood.done->load(); }));
}

}  // namespace pingbot::sandbox
