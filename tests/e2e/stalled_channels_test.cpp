// End-to-end: a REST stall across a thousand channels. The sandbox answers the bot's posts
// seconds late while pings arrive in every channel; the bot's threads stay bounded however many
// channels wait, the gateway survives a lost connection meanwhile, and once the stall is over
// every ping has exactly one reply.

#include <atomic>
#include <fstream>
#include <iostream>

#include "e2e_support.hpp"

namespace pingbot::testing {
namespace {

// Threads of a process now, from /proc/PID/task.
size_t threadsOf(pid_t pid) {
    std::error_code error;
    std::filesystem::directory_iterator tasks("/proc/" + std::to_string(pid) + "/task", error);
    if (error) return 0;
    return static_cast<size_t>(std::distance(tasks, std::filesystem::directory_iterator()));
}

// The process's anonymous memory in kB, from /proc/PID/smaps_rollup.
size_t anonymousKilobytesOf(pid_t pid) {
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(rollup, line);) {
        if (line.rfind("Anonymous:", 0) == 0) return std::stoul(line.substr(10));
    }
    return 0;
}

// The largest thread count and anonymous memory of a process, sampled until the sampler goes.
class ProcessSampler {
  public:
    explicit ProcessSampler(pid_t pid)
        : thread_([this, pid] {
              while (!done_.load()) {
                  mostThreads_.store(std::max(mostThreads_.load(), threadsOf(pid)));
                  mostAnonymous_.store(std::max(mostAnonymous_.load(), anonymousKilobytesOf(pid)));
                  std::this_thread::sleep_for(20ms);
              }
          }) {}
    ~ProcessSampler() { stop(); }
    ProcessSampler(const ProcessSampler&) = delete;
    ProcessSampler& operator=(const ProcessSampler&) = delete;

    void stop() {
        done_.store(true);
        if (thread_.joinable()) thread_.join();
    }
    [[nodiscard]] size_t mostThreads() const { return mostThreads_.load(); }
    [[nodiscard]] size_t mostAnonymousKilobytes() const { return mostAnonymous_.load(); }

  private:
    std::atomic<bool> done_{false};
    std::atomic<size_t> mostThreads_{0};
    std::atomic<size_t> mostAnonymous_{0};
    std::thread thread_;
};

// The bot's replies in each channel, from one read of every channel's messages.
std::map<std::string, std::vector<std::string>> repliesByChannel(Sandbox& sandbox) {
    Json json = parseJson(sandbox.get("/messages"));
    std::map<std::string, std::vector<std::string>> replies;
    for (auto item : json.root.get_array()) {
        bool bot = false;
        if (item["bot"].get_bool().get(bot) == simdjson::SUCCESS && bot)
            replies[textOf(item, "channel_id")].push_back(textOf(item, "content"));
    }
    return replies;
}

// The highest sequence number the sandbox has sent on `connection`.
int64_t lastSequenceSent(Sandbox& sandbox, int connection) {
    Json json = parseJson(sandbox.get("/recorded/sent"));
    int64_t sequence = -1;
    for (auto item : json.root.get_array()) {
        if (numberOf(item, "connection") == connection)
            sequence = std::max(sequence, numberOf(item, "s").value_or(-1));
    }
    return sequence;
}

// The sequence number the bot's latest heartbeat on `connection` acknowledged.
int64_t lastHeartbeatSequence(Sandbox& sandbox, int connection) {
    int64_t sequence = -1;
    for (const auto& frame : sandbox.frames()) {
        if (frame.connection != connection || frame.op != 1) continue;
        Json payload = parseJson(frame.payload);
        sequence = numberOf(payload.root, "d").value_or(sequence);
    }
    return sequence;
}

TEST(StalledChannels, AThousandStalledChannelsCostBoundedThreadsAndEveryPingIsAnsweredOnce) {
    Running run;
    ASSERT_TRUE(run.connected) << run.bot.process().standardError();
    Sandbox& sandbox = run.sandbox;
    const pid_t pid = run.bot.process().pid();
    const size_t idleThreads = threadsOf(pid);

    // Every post is answered 3 s late until 32 have been: two rounds and more of the bot's
    // senders, so the stall outlasts the pings, the lost connection and the resume.
    sandbox.fault(R"({"kind":"rest_delay","delay_ms":3000,"count":32})");
    ProcessSampler sampler(pid);
    constexpr int channels = 1000;
    auto channelOf = [](int i) { return std::to_string(4'300'000'000'000'000'000ULL + i); };
    for (int i = 0; i < channels; ++i) {
        sandbox.say("ping", channelOf(i));
        if (i % 50 == 0) sandbox.drain();
    }

    // Once the bot has read every ping, its gateway connection ends without a close frame.
    const int64_t lastPing = lastSequenceSent(sandbox, 1);
    ASSERT_TRUE(eventually(sandbox, [&] { return lastHeartbeatSequence(sandbox, 1) >= lastPing; }));
    sandbox.fault(R"({"kind":"drop"})");
    ASSERT_TRUE(eventually(sandbox, [&] {
        auto sent = sandbox.sent();
        return std::any_of(sent.begin(), sent.end(), [](const SeenSent& s) {
            return s.connection == 2 && s.name == "RESUMED";
        });
    }));
    // Resumed while the replies are still held up.
    size_t answeredAtResume = 0;
    for (const auto& [channel, texts] : repliesByChannel(sandbox)) answeredAtResume += texts.size();
    EXPECT_LT(answeredAtResume, size_t{channels});
    sandbox.say("ping", channelOf(channels));  // heard on the new connection

    ASSERT_TRUE(eventually(
        sandbox, [&] { return repliesByChannel(sandbox).size() == size_t{channels} + 1; }, 60s))
        << run.bot.process().standardError();
    watchFor(sandbox);
    sampler.stop();
    auto replies = repliesByChannel(sandbox);
    for (int i = 0; i <= channels; ++i) {
        EXPECT_EQ(replies[channelOf(i)], std::vector<std::string>{"Pong!"}) << channelOf(i);
    }
    // The handler threads' limit (the reply senders are among them) and a few, beside the idle
    // bot's.
    EXPECT_LE(sampler.mostThreads(), idleThreads + 32 + 4) << "idle: " << idleThreads << " threads";
    std::cout << "stalled channels: " << idleThreads << " threads idle, at most "
              << sampler.mostThreads() << " threads and " << sampler.mostAnonymousKilobytes()
              << " kB anonymous memory in the stall\n";
    EXPECT_EQ(run.bot.process().standardError(), "");

    auto connections = sandbox.connections();
    ASSERT_EQ(connections.size(), 2u);
    EXPECT_EQ(connections[1].sessionId, connections[0].sessionId);
}

}  // namespace
}  // namespace pingbot::testing
