#pragma once
// A steady stream of user messages at a fixed rate, most of them chatter, every n-th one a "ping"
// and every m-th one a "pong", posted from a thread of its own: the load of a busy guild, for
// benchmarks.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "base/result.hpp"
#include "chat_room.hpp"

namespace pingbot::sandbox {

struct FloodPlan {
    std::string channelId;
    int count = 0;
    double perSecond = 100;
    int pingEvery = 10;  // 0: no pings
    int pongEvery = 0;   // 0: no pongs; a place that is a ping's too stays a ping
    std::string author = "flood";
};

class MessageFlood {
  public:
    explicit MessageFlood(ChatRoom& room) : room_(room) {}
    ~MessageFlood();
    MessageFlood(const MessageFlood&) = delete;
    MessageFlood& operator=(const MessageFlood&) = delete;

    // Starts the plan; fails while another one runs.
    [[nodiscard]] Result<> start(FloodPlan plan);
    // {"running":...,"planned":...,"sent":...,"pings":...,"pongs":...}
    [[nodiscard]] std::string stateJson() const;

  private:
    void run(FloodPlan plan);

    ChatRoom& room_;
    mutable std::mutex lock_;
    std::condition_variable stopped_;
    bool stopping_ = false;
    bool running_ = false;
    int planned_ = 0;
    std::atomic<int> sent_{0};
    std::atomic<int> pings_{0};
    std::atomic<int> pongs_{0};
    std::thread worker_;
};

}  // namespace pingbot::sandbox
