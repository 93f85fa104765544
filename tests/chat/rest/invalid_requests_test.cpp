// The count of invalid requests over a sliding 10 minutes, on virtual time: its marks, its hold,
// and when the hold ends.

#include "chat/rest/invalid_requests.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace pingbot::chat::rest {
namespace {

using namespace std::chrono_literals;
using Change = InvalidRequestCount::Change;
const InvalidRequestCount::Time start{std::chrono::hours(1000)};

TEST(InvalidRequests, WarnsAtTheFirstMarkHoldsAtTheSecondAndOnlyOnceEach) {
    InvalidRequestCount count({.warnAt = 3, .holdAt = 5});
    std::vector<Change> changes;
    for (int i = 0; i < 7; ++i) changes.push_back(count.count(start + i * 1s));
    EXPECT_EQ(changes,
              (std::vector<Change>{Change::none, Change::none, Change::warned, Change::none,
                                   Change::held, Change::none, Change::none}));
    EXPECT_EQ(count.total(start + 6s), 7u);
}

TEST(InvalidRequests, OldRequestsLeaveTheWindowAndTheHoldEndsUnderTheFirstMark) {
    InvalidRequestCount count({.warnAt = 3, .holdAt = 5});
    // Two at 0 s, one each at 100 s, 200 s and 300 s: held at the fifth.
    EXPECT_EQ(count.count(start), Change::none);
    EXPECT_EQ(count.count(start + 500ms), Change::none);
    EXPECT_EQ(count.count(start + 100s), Change::warned);
    EXPECT_EQ(count.count(start + 200s), Change::none);
    EXPECT_EQ(count.count(start + 300s), Change::held);
    // Under 3 once the two of 0 s and the one of 100 s have gone: at 700 s.
    EXPECT_EQ(count.heldUntil(start + 300s), start + 700s);
    EXPECT_EQ(count.heldUntil(start + 699s), start + 700s);
    EXPECT_EQ(count.total(start + 600s), 3u);  // the two of the first second went at 600 s
    EXPECT_EQ(count.heldUntil(start + 700s), std::nullopt);
    EXPECT_EQ(count.total(start + 700s), 2u);
    // Both marks count again after the hold.
    EXPECT_EQ(count.count(start + 701s), Change::warned);
    EXPECT_EQ(count.count(start + 702s), Change::none);
    EXPECT_EQ(count.count(start + 703s), Change::held);
}

TEST(InvalidRequests, ALongQuietEmptiesTheWindow) {
    InvalidRequestCount count({.warnAt = 2'500, .holdAt = 5'000});
    for (int i = 0; i < 100'000; ++i) (void)count.count(start + i * 1ms);
    EXPECT_EQ(count.total(start + 100s), 100'000u);
    EXPECT_TRUE(count.heldUntil(start + 100s));
    EXPECT_EQ(count.total(start + 1h), 0u);
    EXPECT_EQ(count.heldUntil(start + 1h), std::nullopt);
}

}  // namespace
}  // namespace pingbot::chat::rest
