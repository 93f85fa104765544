#pragma once
// The REST rate limiter of a ChatSession: one bucket per key (whole URLs here), each with its own
// lock, and the global block that holds every bucket.
//
// A bucket's lock is taken in acquireBucket, before its wait is worked out, and held through the
// wait and the exchange until releaseBucket has applied the answer's headers, so at most one
// request per bucket is in flight and each wait follows from the previous answer on that bucket.
// After a 429 the lock is kept until the wait it asks for has been set (releaseThrottled), so no
// other request of the bucket can slip out between the answer's head and its body.
// The table lock is held only to find, create or sweep buckets; no thread waits for it while
// holding a bucket's lock.
//
// Every wait the service sets (Reset-After, Reset, a 429's wait) is cut to waitLimit, with a
// warning line: the service's own waits never come near it, so a longer one is a broken answer.
//
// Every reading of the time and every sleep goes through the settings' ThrottleClock.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/diagnostics.hpp"
#include "base/result.hpp"
#include "chat/rest/throttle_clock.hpp"
#include "chat/rest/throttle_headers.hpp"

namespace pingbot::chat::rest {

// A limit kept by the client itself for keys with a given ending, in place of the headers.
struct FixedWindowRule {
    std::string keySuffix;
    int requestsPerWindow = 1;
    std::chrono::milliseconds window{};
};

struct ThrottleSettings {
    // The client's one rule: keys ending with "//reactions//" get 1 request per 200ms, the pace
    // Discord holds reaction routes to whatever their headers say. No key of this bot ends so:
    // its keys are whole URLs of messages and the gateway lookup.
    std::vector<FixedWindowRule> rules{
        FixedWindowRule{"//reactions//", 1, std::chrono::milliseconds(200)}};
    std::chrono::milliseconds waitLimit{600'000};        // longest wait an answer may set
    std::chrono::milliseconds throttledWait{1'000};      // after a 429 that names no wait
    std::chrono::milliseconds throttledMaxWait{60'000};  // ... doubled per 429 in a row, up to this
    std::chrono::milliseconds bucketIdle{60'000};        // a bucket this quiet is forgotten
    size_t sweepEvery = 256;  // bucket creations between sweeps (also swept once per bucketIdle)
    std::shared_ptr<ThrottleClock> clock = realThrottleClock();  // none: the real clocks
};

class ThrottleBucket {
  public:
    ThrottleBucket(std::string key, const FixedWindowRule* rule)
        : key_(std::move(key)), rule_(rule) {}

    [[nodiscard]] const std::string& key() const { return key_; }

  private:
    friend class RequestThrottle;

    const std::string key_;
    const FixedWindowRule* const rule_;  // the first rule whose suffix ends the key, or none
    std::mutex lock_;
    // Guarded by lock_.
    int64_t remaining_ = 1;              // requests still allowed before resetAt; may go below 0
    std::optional<SteadyTime> resetAt_;  // none: long past
    std::optional<SteadyTime> windowStart_;  // rule buckets only; none: long past
    int throttledInARow_ = 0;                // 429s since the last other answer
    SteadyTime lastUsed_{};                  // the last release
};

// A bucket taken by acquireBucket. Its lock is held until releaseBucket; a hold that ends first
// only unlocks. The hold keeps the bucket alive, so the table may forget it meanwhile.
class BucketHold {
  public:
    BucketHold() = default;
    BucketHold(BucketHold&&) = default;
    BucketHold& operator=(BucketHold&&) = default;

    [[nodiscard]] ThrottleBucket& bucket() const { return *bucket_; }
    [[nodiscard]] const std::shared_ptr<ThrottleBucket>& shared() const { return bucket_; }
    [[nodiscard]] bool held() const { return lock_.owns_lock(); }

  private:
    friend class RequestThrottle;
    BucketHold(std::shared_ptr<ThrottleBucket> bucket, std::unique_lock<std::mutex> lock)
        : bucket_(std::move(bucket)), lock_(std::move(lock)) {}

    std::shared_ptr<ThrottleBucket> bucket_;
    std::unique_lock<std::mutex> lock_;
};

// What releaseThrottled decided.
struct ThrottledWait {
    std::chrono::milliseconds wait{};  // from now until the bucket (or everything) may send again
    int inARow = 0;                    // 429s on this bucket without another answer between
    bool guessed = false;              // the answer named no usable wait
    bool cut = false;                  // the answer's wait was over waitLimit
};

class RequestThrottle {
  public:
    RequestThrottle() : RequestThrottle(ThrottleSettings{}) {}
    // Lines (cut waits) go to `diagnostics` when given.
    explicit RequestThrottle(ThrottleSettings settings,
                             const base::Diagnostics* diagnostics = nullptr);
    RequestThrottle(const RequestThrottle&) = delete;
    RequestThrottle& operator=(const RequestThrottle&) = delete;

    // Finds or creates the key's bucket, takes its lock, sleeps until its own reset (when
    // remaining < 1) and the global block (unless the route is not under the global limit) have
    // both passed, and counts the request. Blocks through the wait, unless close() is called.
    [[nodiscard]] BucketHold acquireBucket(std::string_view key, bool underGlobalLimit = true);
    // The same for a bucket already found (a retry on the same bucket).
    [[nodiscard]] BucketHold acquireBucket(std::shared_ptr<ThrottleBucket> bucket,
                                           bool underGlobalLimit = true);

    // Applies the answer's headers (none: the exchange failed before them) and unlocks the
    // bucket, on every path. Any answer ends a run of 429s. Errors: the parse error of the first
    // header that does not read; changes made before it stay.
    [[nodiscard]] Result<> releaseBucket(BucketHold& hold, const RateLimitHeaders* headers);

    // The headers of a 429, applied with the lock kept (releaseThrottled follows). Errors as
    // releaseBucket's.
    [[nodiscard]] Result<> applyThrottledHeaders(BucketHold& hold, const RateLimitHeaders& headers);

    // After a 429: blocks the bucket (global: every request) for `advised` from now, at least
    // until any later reset the answer's headers set. Without an advised wait above zero the wait
    // is throttledWait, doubled for each further 429 in a row up to throttledMaxWait. Unlocks.
    ThrottledWait releaseThrottled(BucketHold& hold,
                                   std::optional<std::chrono::milliseconds> advised, bool global);

    // Sleeps until `deadline` on the throttle's clock, or until close(); false when closed.
    [[nodiscard]] bool pauseUntil(SteadyTime deadline) { return sleepUntil(deadline); }

    // Wakes every wait in acquireBucket at once, and makes later ones not wait (the client is
    // going away). Holds already taken stay held.
    void close();
    [[nodiscard]] bool closed() const { return closed_.load(); }

    // The instant until which every request waits; SteadyTime{} at first. Set from
    // X-RateLimit-Global answers and global 429s, at most waitLimit ahead, and never lowered.
    [[nodiscard]] SteadyTime globalBlockUntil() const {
        return SteadyTime(SteadyTime::duration(globalBlockUntil_.load()));
    }

    struct BucketState {
        int64_t remaining = 1;
        std::optional<SteadyTime> resetAt;
        int throttledInARow = 0;
    };
    // A copy of a bucket's state (waits while a request holds it); none for an unknown key.
    [[nodiscard]] std::optional<BucketState> bucketState(std::string_view key);
    // Buckets in the table now.
    [[nodiscard]] size_t bucketCount();

  private:
    std::shared_ptr<ThrottleBucket> findOrCreate(std::string_view key);
    void sweepLocked(SteadyTime now);
    Result<> applyHeaders(ThrottleBucket& bucket, const RateLimitHeaders& headers);
    std::chrono::milliseconds limited(std::chrono::milliseconds wait, const ThrottleBucket& bucket,
                                      std::string_view what, bool* cut = nullptr) const;
    void raiseGlobalBlock(SteadyTime until);
    // Sleeps until `deadline` or close(); false when closed.
    bool sleepUntil(SteadyTime deadline);

    const ThrottleSettings settings_;
    const base::Diagnostics* const diagnostics_;
    ThrottleClock& clock_;  // settings_.clock's
    std::mutex tableLock_;
    std::map<std::string, std::shared_ptr<ThrottleBucket>, std::less<>>
        table_;                                         // guarded by tableLock_
    size_t creationsSinceSweep_ = 0;                    // guarded by tableLock_
    SteadyTime lastSweep_;                              // guarded by tableLock_
    std::atomic<SteadyTime::rep> globalBlockUntil_{0};  // SteadyTime's count

    std::mutex closeLock_;  // taken last (but for the clock's own), never held while waiting for
                            // another lock
    std::condition_variable closing_;
    std::atomic<bool> closed_{false};
};

}  // namespace pingbot::chat::rest
