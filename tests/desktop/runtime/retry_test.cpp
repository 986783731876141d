/*
 * Checks how `classify_host_reply` turns a reply, or the lack of one, into a parsed JSON value or
 * one of three errors: transient, rejected, or retry after a delay.
 */
#include "desktop/runtime/retry.hpp"

#include <gtest/gtest.h>

namespace velmora::desktop::retry {
namespace {

using namespace std::chrono_literals;
using std::chrono::seconds;

TEST(HostReplies, AreSortedIntoTheirThreeKinds) {
    // Flattens success and error to text, so that one comparison covers both the kind and its
    // detail.
    auto kind = [](Result<HostReply> reply) {
        auto r = classify_host_reply(reply);
        return r ? std::string("ok ") + json::to_text(*r) : debug_text(r.error());
    };
    EXPECT_EQ(kind(fail("connection refused")), "Transient(connection refused)");
    EXPECT_EQ(kind(HostReply{200, std::nullopt, R"({"a":1})"}), R"(ok {"a":1})");
    // A success status alone is not enough: without a JSON body the reply counts as transient.
    EXPECT_TRUE(kind(HostReply{204, std::nullopt, ""}).starts_with("Transient("));
    for (std::uint16_t status : {401, 403, 404, 410}) {
        EXPECT_EQ(kind(HostReply{status, std::nullopt, ""}), "Rejected(" + std::to_string(status) + ")");
    }
    // Only the first digit of the delay is compared, so 10 and 14.9 would both pass.
    EXPECT_TRUE(kind(HostReply{503, "10", ""}).starts_with("RetryAfter(1"));
    EXPECT_EQ(kind(HostReply{503, std::nullopt, ""}), "Transient(Host server returned 503 Service Unavailable)");
    EXPECT_EQ(kind(HostReply{599, std::nullopt, ""}), "Transient(Host server returned 599 <unknown status code>)");
}

}  // namespace
}  // namespace velmora::desktop::retry
