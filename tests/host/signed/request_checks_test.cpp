// Request ids and the one way a server's id becomes a path segment.

#include "host/signed/request_checks.hpp"

#include <gtest/gtest.h>

#include "support/text.hpp"

namespace velmora::signed_requests {
namespace {

using testing_support::repeat;

TEST(RequestChecks, RequestIds) {
    EXPECT_TRUE(is_request_id(repeat("0a", 16)));
    EXPECT_TRUE(is_request_id(repeat("FA", 16)));
    EXPECT_FALSE(is_request_id(repeat("a", 31)));
    EXPECT_FALSE(is_request_id(repeat("a", 33)));
    EXPECT_FALSE(is_request_id(repeat("a", 31) + "g"));
}

TEST(RequestChecks, LifetimeWithoutOverflow) {
    EXPECT_FALSE(within_lifetime(100, 100, 90));
    EXPECT_TRUE(within_lifetime(100, 101, 90));
    EXPECT_TRUE(within_lifetime(100, 190, 90));
    EXPECT_FALSE(within_lifetime(100, 191, 90));
    const std::uint64_t max = ~std::uint64_t{0};
    EXPECT_TRUE(within_lifetime(max - 10, max, 90));
    EXPECT_FALSE(within_lifetime(max, max, 90));
}

// An id that holds "/", "..", "?" or "#" stays one segment of the path it is put in.
TEST(RequestChecks, IdsStayOnePathSegment) {
    EXPECT_EQ(*path_segment("0123abcdEF-_~"), "0123abcdEF-_~");
    EXPECT_EQ(*path_segment("../../v1/admin"), "%2E%2E%2F%2E%2E%2Fv1%2Fadmin");
    EXPECT_EQ(*path_segment(".."), "%2E%2E");
    EXPECT_EQ(*path_segment("a?b#c d%"), "a%3Fb%23c%20d%25");
    EXPECT_EQ(*path_segment("é"), "%C3%A9");
    auto empty = path_segment("");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(), "Invalid request ID in a request path");
}

}  // namespace
}  // namespace velmora::signed_requests
