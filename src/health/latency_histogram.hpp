#pragma once
// A histogram of durations with fixed bounds, for the metrics: observing one is a bucket search
// over a dozen bounds and three relaxed increments, so it may sit on a hot path.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace pingbot::health {

class LatencyHistogram {
  public:
    // Upper bounds in seconds, from a millisecond (a loopback answer) to ten seconds (an answer
    // that waited out a rate limit); above the last is the +Inf bucket.
    static constexpr std::array<double, 13> bounds{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                   0.25,  0.5,    1.0,   2.5,  5.0,   10.0};

    void observe(std::chrono::nanoseconds duration);

    struct Snapshot {
        std::array<uint64_t, bounds.size() + 1> cumulative{};  // the last one is the count
        double sumSeconds = 0;
        [[nodiscard]] uint64_t count() const { return cumulative.back(); }
    };
    [[nodiscard]] Snapshot snapshot() const;

  private:
    std::array<std::atomic<uint64_t>, bounds.size() + 1> buckets_{};  // not cumulative
    std::atomic<uint64_t> sumNanoseconds_{0};
};

}  // namespace pingbot::health
