// The policy clock check with its message, permission texts, watcher pruning
// and the recent-activity filter, as tables.

#include "host/daemon/policy_clock.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/signed_requests.hpp"

namespace velmora::daemon {
namespace {

using test::kNow;

json::Value answer_with_policy_until(std::uint64_t expires_at) {
    security::Policy policy = test::host_policy("AskFirst", 3);
    policy.expires_at = expires_at;
    const json::Value payload = *json::from_text<json::Value>(json::to_text(policy));
    return json::Value(json::object({{"policy", test::sign(payload)}}));
}

std::string clock_text(std::string_view amount, std::string_view direction) {
    return "This PC's clock is about " + std::string(amount) + " " + std::string(direction) +
           " the support server, so remote access is off until it is right. In the desktop's Date & Time settings, "
           "turn on automatic date and time (or run \"sudo timedatectl set-ntp true\").";
}

TEST(HostPolicyClock, AcceptsTheWindowAndNamesTheSkewOutsideIt) {
    signed_requests::IdentityFields identity = test::host_identity();
    identity.revision = 7;
    struct Case {
        std::uint64_t expires_at;
        std::string expected;
    } cases[] = {
        {kNow + 90, "ok"},
        {kNow + 1, "ok"},
        {kNow + 91, clock_text("31 seconds", "behind")},
        {kNow, clock_text("60 seconds", "ahead of")},
        {kNow - 1, clock_text("61 seconds", "ahead of")},
        {kNow + 210, clock_text("2 minutes", "behind")},
        {kNow - 3541, clock_text("60 minutes", "ahead of")},  // 3601 s ahead
        {kNow - 7140, clock_text("2 hours", "ahead of")},     // 7200 s
        {kNow - 172740, clock_text("2 days", "ahead of")},    // 172800 s
        {kNow + 60 + 7199, clock_text("119 minutes", "behind")},
        {40, clock_text(clock_skew_amount(kNow), "ahead of")},  // the reference held at 0
    };
    for (const Case& c : cases) {
        EXPECT_EQ(test::outcome(check_host_policy(identity, answer_with_policy_until(c.expires_at), kNow)), c.expected)
            << c.expires_at;
    }
    EXPECT_EQ(test::outcome(check_host_policy(identity, json::Value(json::Object{}), kNow)), "Missing Host policy");
}

TEST(HostPolicyClock, AmountsChangeUnitAtTheirBoundaries) {
    const std::pair<std::uint64_t, std::string_view> cases[] = {
        {0, "0 seconds"},      {1, "1 second"},      {60, "60 seconds"},      {2, "2 seconds"},     {119, "119 seconds"},
        {120, "2 minutes"},    {7199, "119 minutes"}, {7200, "2 hours"},  {172799, "47 hours"},
        {172800, "2 days"},    {86400 * 400, "400 days"},
    };
    for (const auto& [seconds, text] : cases) EXPECT_EQ(clock_skew_amount(seconds), text) << seconds;
}

TEST(PermissionTexts, NameTheSetBitsInOrder) {
    EXPECT_EQ(permission_names(3), "view screen, control keyboard and mouse");
    EXPECT_EQ(permission_names(0x83), "view screen, control keyboard and mouse");
    EXPECT_EQ(permission_names(0), "");
    EXPECT_EQ(permission_names(128), "");
    EXPECT_EQ(permission_name_list(0x7F).size(), 7u);
    EXPECT_EQ(permission_name_list(0x40), (std::vector<std::string_view>{"elevated applications, secure desktop and restart"}));
    EXPECT_EQ(permission_names(0x30), "read transfer files, write transfer files");
}

TEST(PruneWatchers, KeepsOnlyIdsTheServerStillLists) {
    struct Case {
        std::string sessions;
        std::vector<std::string> kept;
    } cases[] = {
        {R"([{"id":"w1"},{"id":"w3"}])", {"w1", "w3"}},
        {R"([{"id":1},{"id":2}])", {}},
        {R"([])", {}},
        {R"(null)", {}},
        {R"(["w1",{"id":"w2","state":"pending"},{"other":"w3"}])", {"w2"}},
    };
    for (const Case& c : cases) {
        std::unordered_set<std::string> watchers{"w1", "w2", "w3"};
        auto removed = prune_watchers(watchers, *json::from_text<json::Value>(c.sessions));
        std::vector<std::string> kept(watchers.begin(), watchers.end());
        std::sort(kept.begin(), kept.end());
        EXPECT_EQ(kept, c.kept) << c.sessions;
        EXPECT_EQ(removed.size() + kept.size(), 3u) << c.sessions;
        for (const std::string& id : removed) EXPECT_FALSE(watchers.contains(id));
    }
}

TEST(ReportedEvents, FollowTheActivityList) {
    const std::pair<std::string_view, bool> cases[] = {
        {"file.", true},
        {"file.upload", true},
        {"clipboard.read", true},
        {"session.recording_started", true},
        {"session.privacy_on", true},
        {"session.watcher_joined", true},
        {"session.audio_on", true},
        {"session.annotation_cleared", true},
        {"session.control_taken", true},
        {"tool.run", true},
        {"tool.runner", false},
        {"host.reboot", true},
        {"session.safe_mode_restart", true},
        {"session.primary_left", true},
        {"manage.view", false},
        {"manage.viewer", true},
        {"manage.registry.write", true},
        {"manage.", true},
        {"session.started", false},
        {"session.ended", false},
        {"session.interrupted", false},
        {"consent.accepted", false},
        {"file", false},
        {"", false},
    };
    for (const auto& [name, reported] : cases) EXPECT_EQ(is_reported_event(name), reported) << name;
}

}  // namespace
}  // namespace velmora::daemon
