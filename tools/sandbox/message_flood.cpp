/*
 * Paces generated user messages into the chat room from one worker thread. start checks the plan,
 * resets the counters and launches run, which posts until the count is reached or the destructor
 * asks it to stop. lock_ guards the flags and the planned count; the progress counters are atomic
 * because run updates them outside the lock.
 */
#include "message_flood.hpp"

#include <fmt/format.h>

#include <chrono>
#include <system_error>

namespace pingbot::sandbox {

namespace {

// Lengths range over 20 to 93 of the 94 characters: index 0 takes 20, index 10 takes 90, index 11
// wraps to 23.
std::string chatter(int index) {
    static constexpr std::string_view words =
        "has anyone tried the new build yet it seems faster on my machine but the logs look noisy "
        "today";
    size_t length = 20 + static_cast<size_t>(index * 7) % (words.size() - 20);
    return fmt::format("{} ({})", words.substr(0, length), index);
}

}  // namespace

MessageFlood::~MessageFlood() {
    {
        // Set under the lock, so the worker cannot miss it between testing the flag and going to
        // sleep.
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    stopped_.notify_all();
    if (worker_.joinable()) worker_.join();
}

Result<> MessageFlood::start(FloodPlan plan) {
    if (plan.count <= 0 || plan.perSecond <= 0 || plan.perSecond > 1e6 || plan.pingEvery < 0 ||
        plan.pongEvery < 0) {
        return fail(ErrorKind::parse,
                    "a flood needs count > 0, 0 < per_second <= 1000000, ping_every >= 0 and "
                    "pong_every >= 0");
    }
    std::lock_guard guard(lock_);
    if (running_) return fail(ErrorKind::plain, "a flood is running already");
    // Joining with the lock held cannot deadlock: clearing running_ is the last thing run does
    // under it.
    if (worker_.joinable()) worker_.join();  // the previous one has ended
    running_ = true;
    planned_ = plan.count;
    sent_ = 0;
    pings_ = 0;
    pongs_ = 0;
    try {
        worker_ = std::thread([this, plan = std::move(plan)] { run(plan); });
    } catch (const std::system_error& error) {
        running_ = false;
        return fail(ErrorKind::plain, std::string("cannot start the flood: ") + error.what());
    }
    return {};
}

void MessageFlood::run(FloodPlan plan) {
    ChatUserRecord author = room_.store().userNamed(plan.author);
    const auto start = std::chrono::steady_clock::now();
    const auto gap = std::chrono::duration<double>(1.0 / plan.perSecond);
    for (int i = 0; i < plan.count; ++i) {
        // Counted from the start, so a slow post does not shift later ones: at 100 per second,
        // message 250 is due at 2.5 s. Overdue messages go out at once.
        auto due = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(gap * i);
        {
            std::unique_lock guard(lock_);
            if (stopped_.wait_until(guard, due, [&] { return stopping_; })) break;
        }
        // With pingEvery 10 the pings are messages 9, 19, 29.
        bool ping = plan.pingEvery > 0 && i % plan.pingEvery == plan.pingEvery - 1;
        // Pongs take the first place of their stretch, so that they and the pings interleave.
        bool pong = !ping && plan.pongEvery > 0 && i % plan.pongEvery == 0;
        room_.post(plan.channelId, author, ping ? "ping" : pong ? "pong" : chatter(i));
        if (ping) ++pings_;
        if (pong) ++pongs_;
        ++sent_;
    }
    std::lock_guard guard(lock_);
    running_ = false;
}

std::string MessageFlood::stateJson() const {
    std::lock_guard guard(lock_);
    return fmt::format(R"({{"running":{},"planned":{},"sent":{},"pings":{},"pongs":{}}})",
                       running_ ? "true" : "false", planned_, sent_.load(), pings_.load(),
                       pongs_.load());
}

}  // namespace pingbot::sandbox
