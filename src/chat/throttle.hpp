#pragma once
// The REST rate limiter of a ChatSession: one bucket per key (whole URLs here), each with its own
// lock, and the global block that holds every bucket.
//
// A bucket's lock is taken in acquireBucket, before its wait is worked out, and held through the
// wait and the exchange until releaseBucket has applied the answer's headers, so at most one
// request per bucket is in flight and each wait follows from the previous answer on that bucket.
// The table lock is held only to find or create a bucket; no thread ever holds two of these locks.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/throttle_headers.hpp"
#include "support/result.hpp"

namespace pingbot::chat {

using SteadyTime = std::chrono::steady_clock::time_point;

// A limit kept by the client itself for keys with a given ending, in place of the headers.
struct FixedWindowRule {
    std::string keySuffix;
    int requestsPerWindow = 1;
    std::chrono::milliseconds window{};
};

class ThrottleBucket {
public:
    ThrottleBucket(std::string key, const FixedWindowRule* rule) : key_(std::move(key)), rule_(rule) {}

    [[nodiscard]] const std::string& key() const { return key_; }

private:
    friend class RequestThrottle;

    const std::string key_;
    const FixedWindowRule* const rule_;  // the first rule whose suffix ends the key, or none
    std::mutex lock_;
    // Guarded by lock_.
    int64_t remaining_ = 1;               // requests still allowed before resetAt; may go below 0
    std::optional<SteadyTime> resetAt_;   // none: long past
    std::optional<SteadyTime> windowStart_;  // rule buckets only; none: long past
};

// A bucket taken by acquireBucket. Its lock is held until releaseBucket; a hold that ends first
// only unlocks. The bucket itself outlives the hold (buckets live as long as the throttle).
class BucketHold {
public:
    BucketHold() = default;
    BucketHold(BucketHold&&) = default;
    BucketHold& operator=(BucketHold&&) = default;

    [[nodiscard]] ThrottleBucket& bucket() const { return *bucket_; }
    [[nodiscard]] bool held() const { return lock_.owns_lock(); }

private:
    friend class RequestThrottle;
    BucketHold(ThrottleBucket& bucket, std::unique_lock<std::mutex> lock)
        : bucket_(&bucket), lock_(std::move(lock)) {}

    ThrottleBucket* bucket_ = nullptr;
    std::unique_lock<std::mutex> lock_;
};

class RequestThrottle {
public:
    // The client's one rule: keys ending with "//reactions//" get 1 request per 200ms.
    RequestThrottle();
    explicit RequestThrottle(std::vector<FixedWindowRule> rules);
    RequestThrottle(const RequestThrottle&) = delete;
    RequestThrottle& operator=(const RequestThrottle&) = delete;

    // Finds or creates the key's bucket, takes its lock, sleeps for the wait its limits require
    // (its own wait when remaining < 1 and resetAt lies ahead, else the global block; never both)
    // and counts the request. Blocks through the wait.
    [[nodiscard]] BucketHold acquireBucket(std::string_view key);
    // The same for a bucket already found (a retry on the same bucket).
    [[nodiscard]] BucketHold acquireBucket(ThrottleBucket& bucket);

    // Applies the answer's headers (none: the exchange failed before them) and unlocks the
    // bucket, on every path. Errors: the parse error of the first header that does not read;
    // changes made before it stay.
    [[nodiscard]] Result<> releaseBucket(BucketHold& hold, const RateLimitHeaders* headers);

    // Wall-clock nanoseconds since the Unix epoch until which every request waits; 0 at first.
    [[nodiscard]] int64_t globalBlockUntil() const { return globalBlockUntil_.load(); }

    struct BucketState {
        int64_t remaining = 1;
        std::optional<SteadyTime> resetAt;
    };
    // A copy of a bucket's state (waits while a request holds it); none for an unknown key.
    [[nodiscard]] std::optional<BucketState> bucketState(std::string_view key);

private:
    ThrottleBucket& findOrCreate(std::string_view key);
    Result<> applyHeaders(ThrottleBucket& bucket, const RateLimitHeaders& headers);

    const std::vector<FixedWindowRule> rules_;
    std::mutex tableLock_;
    std::map<std::string, std::unique_ptr<ThrottleBucket>, std::less<>> table_;
    std::atomic<int64_t> globalBlockUntil_{0};
};

}  // namespace pingbot::chat
