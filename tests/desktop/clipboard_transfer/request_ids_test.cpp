/*
 * Checks the counter that hands out paste request ids and the store of cancelled ones. Both keep
 * their state between calls, so the cancellation tests each use an id range of their own and take
 * back what they cancelled.
 */
#include <gtest/gtest.h>

#include "desktop/clipboard_transfer/request_ids.hpp"

namespace velmora::desktop::clipboard_transfer {
namespace {

TEST(PasteRequests, TheIdsWrapFromTheMaximumToOneNeverZero) {
    set_paste_request_counter(4294967294u);
    EXPECT_EQ(next_paste_request(), 4294967295u);
    EXPECT_EQ(next_paste_request(), 1u);
    EXPECT_EQ(next_paste_request(), 2u);
}

TEST(PasteRequests, SixtyFiveCancelledIdsForgetTheFirst) {
    const std::uint32_t base = 7'000'000;
    // One id more than the store keeps: the 65th, base + 64, pushes out the oldest, base, and
    // leaves base + 1 to base + 64.
    for (std::uint32_t i = 0; i < 65; ++i) cancel_request(base + i);
    EXPECT_FALSE(take_cancelled_request(base));
    EXPECT_TRUE(take_cancelled_request(base + 64));
    EXPECT_TRUE(take_cancelled_request(base + 1));
    // A taken id is gone; the rest stay.
    EXPECT_FALSE(take_cancelled_request(base + 64));
    for (std::uint32_t i = 2; i < 64; ++i) EXPECT_TRUE(take_cancelled_request(base + i)) << i;
}

TEST(PasteRequests, AnIdCancelledTwiceIsTakenTwice) {
    // Equal ids are not merged: two cancels leave two entries, each take removes one, and the
    // third take finds none.
    cancel_request(8'000'001);
    cancel_request(8'000'001);
    EXPECT_TRUE(take_cancelled_request(8'000'001));
    EXPECT_TRUE(take_cancelled_request(8'000'001));
    EXPECT_FALSE(take_cancelled_request(8'000'001));
}

TEST(PasteRequests, NoIdOrAnUncancelledIdIsNotCancelled) {
    cancel_request(9'000'001);
    EXPECT_FALSE(take_cancelled_request(std::nullopt));
    EXPECT_FALSE(take_cancelled_request(9'000'002));
    EXPECT_TRUE(take_cancelled_request(9'000'001));
}

}  // namespace
}  // namespace velmora::desktop::clipboard_transfer
