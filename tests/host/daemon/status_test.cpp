// What a pass publishes: the cleaning of texts from the server, the status
// record's facts, the identity snapshot that wakes its readers only on a
// change, session bars kept per Windows session with their 20-second grace,
// and an embedded Host's session notices.

#include "host/daemon/status.hpp"

#include <gtest/gtest.h>

#include "engine/json/json.hpp"
#include "host/embedded/notices.hpp"
#include "host/embedded/session_box.hpp"

namespace velmora::daemon {
namespace {

using namespace std::chrono_literals;

// The tests call the status functions directly, with made-up configs, sessions and times, and read
// back the record, snapshot, table or lines that result. Time is passed in as a number or a time
// point, so expiry and grace are tested without waiting. The bar tests replace the real processes
// with fakes that share a flag with the test. Several tests repeat the same call on the same
// state, because what must not happen a second time matters as much as the first result.
TEST(CleanPromptText, Table) {
    const std::string rlo = "\u202E", zwj = "\u200D";
    // Control characters and invisible formatting characters count as spaces, runs of spaces
    // become one, and the ends are trimmed, so a text made only of such characters comes out
    // empty. A byte that is not valid UTF-8 becomes the replacement character.
    struct Case {
        std::string in;
        // Counted in characters, not bytes, with the ellipsis included: 81 letters at limit 80
        // become 79 and the ellipsis, and four two-byte letters at limit 3 become two and the
        // ellipsis.
        std::size_t limit;
        std::string out;
    } cases[] = {
        {std::string(81, 'x'), 80, std::string(79, 'x') + "…"},
        {std::string(80, 'x'), 80, std::string(80, 'x')},
        {rlo + zwj + "a  b", 200, "a b"},
        {"\x01\x02\x7f", 80, ""},
        {"\u0085\u009f", 80, ""},
        {"  Jane\t\nDoe  ", 80, "Jane Doe"},
        {"a\u00ADb\u061Cc\u180Ed\u2028e\u2060f\u206Fg\uFEFFh", 80, "a b c d e f g h"},
        {"a\u3000b\u00A0c", 80, "a b c"},
        {"éééé", 3, "éé…"},
        {"", 80, ""},
        {"\xff" "a", 80, "\uFFFD" "a"},
    };
    for (const Case& c : cases) EXPECT_EQ(clean_prompt_text(c.in, c.limit), c.out) << c.in;
}

identity::Config identity_with_code() {
    identity::Config c;
    c.host_id = "host-1";
    c.pending = true;
    c.code = "012345678";
    // The code is still shown at 999 and gone at 1000, the two times used in the test below.
    c.code_expires = 1000;
    c.code_target = security::WindowsTarget{2, std::string(64, 'b')};
    c.credential = SecretBytes(std::string_view("secret"));
    return c;
}

LiveSessionFacts live_session(std::string id = "session-1", std::uint32_t windows_session = 3) {
    LiveSessionFacts f;
    f.session_id = std::move(id);
    f.target = security::WindowsTarget{windows_session, std::string(64, 'c')};
    f.windows_session = windows_session;
    // One character over the limit of 80, with an unclean reason beside it, so the published
    // copies show whether the texts went through the cleaning.
    f.technician = std::string(81, 't');
    f.reason = "\u202Efix  it";
    f.permissions = 7;
    f.started_at = 900;
    f.running = true;
    return f;
}

TEST(PublishStatus, TheCodeShowsOnlyWhileValidAndNoSessionIsHeld) {
    StatusRecord status;
    // Set before the first publish to show that publishing leaves an earlier problem in place.
    set_problem(status, "kept");
    identity::Config c = identity_with_code();
    publish_status(status, c, nullptr, 999);
    {
        // Kept in its own block so that the lock is released before publish_status needs the same
        // record again.
        auto s = status.lock();
        EXPECT_EQ(s->code, "012345678");
        EXPECT_EQ(s->code_target, c.code_target);
        EXPECT_FALSE(s->enrolled);
        EXPECT_EQ(s->version, "0.49.4");
        EXPECT_EQ(s->problem, "kept");
        EXPECT_FALSE(s->session_held);
    }
    publish_status(status, c, nullptr, 1000);
    EXPECT_FALSE(status.lock()->code) << "expired";
    const LiveSessionFacts live = live_session();
    publish_status(status, c, &live, 999);
    auto s = status.lock();
    EXPECT_FALSE(s->code) << "hidden during a session";
    // Only the code itself is withheld during a session; its expiry is still published.
    EXPECT_EQ(s->code_expires, 1000u);
    EXPECT_TRUE(s->session_held);
    EXPECT_EQ(s->session_id, "session-1");
    EXPECT_EQ(s->windows_session, 3u);
    ASSERT_TRUE(s->session);
    EXPECT_EQ(s->session->technician, std::string(79, 't') + "…");
    EXPECT_EQ(s->session->reason, "fix it");
    EXPECT_TRUE(s->session->running);
}

TEST(PublishStatus, ThePcPasswordAndPauseAreShown) {
    StatusRecord status;
    identity::Config c = identity_with_code();
    // Enrolled is the opposite of pending, so this one change turns it on.
    c.pending = false;
    c.locally_paused = true;
    c.pc_password = pc_password::Verifier{"s", "h", 600000, 77, "alice"};
    publish_status(status, c, nullptr, 0);
    auto s = status.lock();
    EXPECT_TRUE(s->enrolled);
    EXPECT_TRUE(s->paused);
    EXPECT_TRUE(s->pc_password_set);
    EXPECT_EQ(s->pc_password_set_at, 77u);
}

TEST(IdentityWatchTest, OnlyAChangedSnapshotWakesTheReaders) {
    identity::Config c = identity_with_code();
    IdentityWatch watch(c);
    auto reader = watch.subscribe();
    // The watch already holds this snapshot from its construction, so even the first publish
    // reports no change.
    EXPECT_FALSE(watch.publish(c));
    c.code = "999999999";  // not part of the snapshot
    EXPECT_FALSE(watch.publish(c));
    EXPECT_FALSE(reader.has_changed());
    c.credential = SecretBytes(std::string_view("rotated"));
    EXPECT_TRUE(watch.publish(c));
    EXPECT_TRUE(reader.has_changed());
    // Reading it this way also marks the value as seen; without that, has_changed would still be
    // true at the end.
    EXPECT_EQ(reader.borrow_and_update().credential.view(), "rotated");
    EXPECT_FALSE(watch.publish(c));
    EXPECT_FALSE(reader.has_changed());
}

// The flag is shared with the test and outlives the bar. The test clears it to play a process that
// exited, and the destructor clears it when the table drops the bar.
struct FakeBar final : SessionBarProcess {
    explicit FakeBar(std::shared_ptr<bool> alive) : alive_(std::move(alive)) {}
    ~FakeBar() override { *alive_ = false; }  // stands for closing its handles
    bool running() override { return *alive_; }
    std::shared_ptr<bool> alive_;
};

struct FakeStarter final : SessionBarStarter {
    std::map<std::uint32_t, int> starts;
    // Windows sessions where a bar runs that this table does not hold.
    std::set<std::uint32_t> others_running;
    bool refuse = false;
    // In the order of starting, so in the test below 0 is the bar of Windows session 3, 1 the
    // first of session 4 and 2 its replacement.
    std::vector<std::shared_ptr<bool>> bars;
    bool running_in(std::uint32_t s) override { return others_running.contains(s); }
    Result<std::unique_ptr<SessionBarProcess>> start(std::uint32_t s) override {
        // Refuses before counting, so starts holds successful launches only.
        if (refuse) return fail("cannot start");
        ++starts[s];
        bars.push_back(std::make_shared<bool>(true));
        return std::unique_ptr<SessionBarProcess>(std::make_unique<FakeBar>(bars.back()));
    }
};

TEST(SessionBars, OneLaunchPerWindowsSessionAndPrunedTwentySecondsAfterItWasLastNeeded) {
    SessionBarTable table;
    FakeStarter starter;
    // A fixed point well above the clock's zero, which leaves room to subtract the grace from any
    // time used here.
    const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
    LiveSessionFacts live = live_session("s1", 3);
    for (int pass = 0; pass < 3; ++pass) keep_session_bars(table, &live, true, starter, t0 + pass * 5s);
    EXPECT_EQ(starter.starts[3], 1);
    // The session moved to Windows session 4: the old bar stays for 20 s while it runs.
    live = live_session("s2", 4);
    // This pass is the first to find the old bar unneeded, so it survives the pass at 39 s and is
    // dropped at 40 s, 20 seconds later.
    keep_session_bars(table, &live, true, starter, t0 + 20s);
    EXPECT_EQ(starter.starts[4], 1);
    keep_session_bars(table, &live, true, starter, t0 + 39s);
    EXPECT_EQ(table.lock()->size(), 2u);
    EXPECT_TRUE(*starter.bars[0]);
    keep_session_bars(table, &live, true, starter, t0 + 40s);
    EXPECT_EQ(table.lock()->size(), 1u);
    EXPECT_FALSE(*starter.bars[0]) << "its handles were closed";
    // The live bar exited: started again, unless one already runs there.
    *starter.bars[1] = false;
    // With another bar in Windows session 4 the pass at 45 s starts nothing and the count stays 1;
    // once that one is gone, the pass at 50 s makes it 2.
    starter.others_running.insert(4);
    keep_session_bars(table, &live, true, starter, t0 + 45s);
    EXPECT_EQ(starter.starts[4], 1);
    starter.others_running.clear();
    keep_session_bars(table, &live, true, starter, t0 + 50s);
    EXPECT_EQ(starter.starts[4], 2);
    // No live session: an ended bar goes at once.
    *starter.bars[2] = false;
    keep_session_bars(table, nullptr, true, starter, t0 + 55s);
    EXPECT_TRUE(table.lock()->empty());
}

TEST(SessionBars, AFailedStartIsTriedAgainAndNothingStartsWhereItIsNotAllowed) {
    SessionBarTable table;
    FakeStarter starter;
    const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
    LiveSessionFacts live = live_session();
    keep_session_bars(table, &live, false, starter, t0);
    EXPECT_TRUE(starter.starts.empty()) << "an embedded Host whose session box failed starts none";
    live.running = false;
    keep_session_bars(table, &live, true, starter, t0);
    EXPECT_TRUE(starter.starts.empty()) << "not before the session runs";
    live.running = true;
    starter.refuse = true;
    keep_session_bars(table, &live, true, starter, t0);
    ASSERT_EQ(table.lock()->size(), 1u);
    // The failed start leaves an entry marked as not launched, and that mark is what lets the next
    // pass try again.
    EXPECT_FALSE(table.lock()->front().launched);
    starter.refuse = false;
    keep_session_bars(table, &live, true, starter, t0 + 5s);
    EXPECT_EQ(starter.starts[3], 1);
}

TEST(Announcements, ActiveOncePerSessionAndEndedOnlyWhenNoneRuns) {
    std::vector<std::string> lines;
    const auto notify = [&](const json::Value& v) { lines.push_back(embedded::notice_line(v)); };
    // Carries the id of the last announced session from call to call, so the caller must keep it
    // between passes.
    std::optional<std::string> announced;
    announce_session(announced, nullptr, false, notify);
    LiveSessionFacts live = live_session("s1", 3);
    live.running = false;
    announce_session(announced, &live, false, notify);
    EXPECT_TRUE(lines.empty());
    live.running = true;
    // The expected lines say sessionBar false, so this must be false in a test run.
    announce_session(announced, &live, embedded::session_box_verified(), notify);
    announce_session(announced, &live, false, notify);
    const LiveSessionFacts replaced = live_session("s2", 5);
    // A new id is announced straight away with no ended line for s1, which is why only three lines
    // are expected.
    announce_session(announced, &replaced, false, notify);
    announce_session(announced, nullptr, false, notify);
    // The ended notice has already cleared the remembered id, so the repeated call adds nothing.
    announce_session(announced, nullptr, false, notify);
    const std::string technician = std::string(79, 't') + "…";
    EXPECT_EQ(lines, (std::vector<std::string>{
                         R"({"event":"session","permissions":7,"reason":"fix it","sessionBar":false,"sessionId":"s1",)"
                         R"("state":"active","technician":")" + technician + R"(","windowsSession":3})" "\n",
                         R"({"event":"session","permissions":7,"reason":"fix it","sessionBar":false,"sessionId":"s2",)"
                         R"("state":"active","technician":")" + technician + R"(","windowsSession":5})" "\n",
                         R"({"event":"session","sessionId":"s2","state":"ended"})" "\n",
                     }));
}

}  // namespace
}  // namespace velmora::daemon
