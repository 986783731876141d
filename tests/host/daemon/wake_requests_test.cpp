// The wake step: which signed requests are served, once each, and the gates of
// the dispatch in front of it (the packets themselves: tests/host/power).

#include "host/daemon/wake_requests.hpp"

#include <gtest/gtest.h>

#include "host/daemon/dispatch.hpp"
#include "support/async.hpp"
#include "tests/host/daemon/daemon_fixture.hpp"

namespace velmora::daemon {
namespace {

using test::kNow;

// Pads the number to 32 hex digits, so 33 becomes thirty zeros followed by 21. The buffer's last
// byte is for the terminator.
std::string id_of(int n) {
    char buffer[33];
    std::snprintf(buffer, sizeof buffer, "%032x", n);
    return buffer;
}

// The default address mixes upper and lower case, so each served request also shows that both are
// read. Requests with the same n share an id even when their addresses or expiry differ.
std::string wake(int n, json::Array macs = {"00-1A-2b-3C-4d-5E"}, std::uint64_t expires_at = kNow + 60) {
    return test::sign(json::object({{"version", 1},
                                    {"purpose", "olvenar-wake"},
                                    {"id", id_of(n)},
                                    {"tenantId", "tenant-1"},
                                    {"hostId", "host-1"},
                                    {"hostKey", "host-key"},
                                    {"targetId", "pc-9"},
                                    {"macs", std::move(macs)},
                                    {"expiresAt", expires_at}}));
}

// Records what would be sent. The step can be reached in two ways: answer() calls it directly, and
// the installed handler lets dispatch_answer reach it with the same sender. Both lambdas capture
// this, so a spy must not be copied or moved.
struct WakeSpy : test::SpyDaemon {
    std::vector<std::vector<power::MacAddress>> sent;
    WakeSender sender = [this](std::vector<power::MacAddress> macs) { sent.push_back(std::move(macs)); };

    WakeSpy() {
        d.handlers.wakes = [this](Daemon& dd, const json::Value* wakes) -> boost::asio::awaitable<Status> {
            handle_wake_requests(dd, wakes, sender);
            co_return Status{};
        };
    }
    void answer(json::Array wakes) {
        const json::Value member(std::move(wakes));
        handle_wake_requests(d, &member, sender);
    }
};

TEST(WakeRequests, OneRequestInTwoAnswersIsServedOnce) {
    WakeSpy spy;
    spy.answer({wake(1, {"00-1A-2b-3C-4d-5E", "02-00-00-00-00-01"})});
    // The number and the empty object are not signed requests; they are passed over without
    // setting a problem, as the last check shows.
    spy.answer({wake(1, {"00-1A-2b-3C-4d-5E", "02-00-00-00-00-01"}), 7, json::Object{}});
    ASSERT_EQ(spy.sent.size(), 1u);
    EXPECT_EQ(spy.sent[0], (std::vector<power::MacAddress>{{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E},
                                                           {0x02, 0x00, 0x00, 0x00, 0x00, 0x01}}));
    EXPECT_EQ(spy.d.seen_wakes, std::vector<std::string>{id_of(1)});
    EXPECT_EQ(spy.problem(), "");
}

// The list holds 32 ids. After 33 requests id 1 has gone, and ids 2 to 33 remain, oldest first.
TEST(WakeRequests, The33rdDistinctIdEvictsTheOldest) {
    WakeSpy spy;
    for (int n = 1; n <= 33; ++n) spy.answer({wake(n)});
    EXPECT_EQ(spy.sent.size(), 33u);
    ASSERT_EQ(spy.d.seen_wakes.size(), 32u);
    EXPECT_EQ(spy.d.seen_wakes.front(), id_of(2));
    EXPECT_EQ(spy.d.seen_wakes.back(), id_of(33));
    // Must come before the repeat of id 1: serving that one adds it to the full list again and
    // would push id 2 out.
    spy.answer({wake(2)});
    EXPECT_EQ(spy.sent.size(), 33u);  // still remembered
    spy.answer({wake(1)});
    EXPECT_EQ(spy.sent.size(), 34u);  // dropped out, so served again
}

// The expiry must lie after now and at most 90 s ahead, so kNow and kNow + 91 are refused and kNow
// + 90 is served. The group address is refused because the lowest bit of its first byte is set.
TEST(WakeRequests, RefusalsSetTheStatusAndAreNotRemembered) {
    struct Case {
        const char* name;
        std::string envelope;
        std::string problem;  // empty: served
    };
    const Case cases[] = {
        {"91 s ahead", wake(1, {"00-1A-2b-3C-4d-5E"}, kNow + 91), "Wake-up request rejected: Wake request expired"},
        {"expiring now", wake(1, {"00-1A-2b-3C-4d-5E"}, kNow), "Wake-up request rejected: Wake request expired"},
        {"a group address", wake(1, {"01-00-5E-00-00-01"}), "Wake-up request rejected: Invalid MAC address"},
        {"90 s ahead", wake(1, {"00-1A-2b-3C-4d-5E"}, kNow + 90), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new spy for each row, since all rows use id 1 and a remembered id would hide the row's
        // own result.
        WakeSpy spy;
        spy.answer({c.envelope});
        EXPECT_EQ(spy.problem(), c.problem);
        EXPECT_EQ(spy.sent.size(), c.problem.empty() ? 1u : 0u);
        // A refused id is not stored, so it does not use up one of the 32 places.
        EXPECT_EQ(spy.d.seen_wakes.size(), c.problem.empty() ? 1u : 0u);
    }
    // A later refusal of the same answer overwrites the text; the good one between is served.
    WakeSpy spy;
    spy.answer({wake(1, {"00-1A-2b-3C-4d-5E"}, kNow + 91), wake(2), wake(3, {"01-00-5E-00-00-01"})});
    EXPECT_EQ(spy.problem(), "Wake-up request rejected: Invalid MAC address");
    EXPECT_EQ(spy.sent.size(), 1u);
}

TEST(WakeRequests, APendingHostOrAStoppedPolicyHandlesNone) {
    struct Case {
        const char* name;
        bool pending;
        bool stopped;
        std::size_t served;
    };
    const Case cases[] = {{"enrolled", false, false, 1}, {"pending", true, false, 0}, {"stopped", false, true, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WakeSpy spy;
        spy.d.config.pending = c.pending;
        security::Policy policy = test::host_policy();
        policy.stopped = c.stopped;
        // The policy travels in the same answer as the wake-up. The stopped row therefore passes
        // only if the new policy takes effect before the wake-ups are handled.
        json::Object answer{{"policy", test::signed_policy(policy)}, {"wakes", json::Array{wake(1)}},
                            {"sessions", json::Array{}}};
        auto r = testing::run_async(dispatch_answer(spy.d, json::Value(std::move(answer))));
        // Holding back the wake-ups is no error: the dispatch succeeds in all three rows.
        ASSERT_TRUE(r) << r.error().chain();
        EXPECT_EQ(spy.sent.size(), c.served);
        EXPECT_EQ(spy.d.seen_wakes.size(), c.served);
    }
}

}  // namespace
}  // namespace velmora::daemon
