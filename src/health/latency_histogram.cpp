/*
 * Counts each duration in one bucket and adds it to a running sum; the cumulative counts are
 * worked out only when a snapshot is taken.
 */
#include "health/latency_histogram.hpp"

namespace pingbot::health {

void LatencyHistogram::observe(std::chrono::nanoseconds duration) {
    // A negative count would become a huge number in the unsigned sum.
    if (duration < std::chrono::nanoseconds::zero()) duration = std::chrono::nanoseconds::zero();
    const double seconds = std::chrono::duration<double>(duration).count();
    // Bounds are inclusive: 3 ms passes 0.001 and 0.0025 and stops at index 2, as would exactly 5
    // ms.
    size_t bucket = 0;
    while (bucket < bounds.size() && seconds > bounds[bucket]) ++bucket;
    buckets_[bucket].fetch_add(1, std::memory_order_relaxed);
    sumNanoseconds_.fetch_add(static_cast<uint64_t>(duration.count()), std::memory_order_relaxed);
}

LatencyHistogram::Snapshot LatencyHistogram::snapshot() const {
    Snapshot taken;
    uint64_t running = 0;
    for (size_t i = 0; i < buckets_.size(); ++i) {
        running += buckets_[i].load(std::memory_order_relaxed);
        taken.cumulative[i] = running;
    }
    taken.sumSeconds =
        static_cast<double>(sumNanoseconds_.load(std::memory_order_relaxed)) / 1'000'000'000.0;
    return taken;
}

}  // namespace pingbot::health
