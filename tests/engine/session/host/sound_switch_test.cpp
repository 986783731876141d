#include "engine/session/host/sound_switch.hpp"

#include "session_harness.hpp"

namespace velmora::session::host::test {
namespace {

class SoundSwitch : public SessionHarness {
protected:
    Status set(const char* name, Signal<bool>& sw, bool on) {
        auto op = set_audio(name, sw, s->access, s->audit, *s, on);
        return run(std::move(op));
    }
    std::uint32_t listeners() const { return s->audio.listeners_on->load(); }
    bool demand() const { return s->audio.capture->get(); }
};

TEST_F(SoundSwitch, CountsListenersAndKeepsTheDemand) {
    build(kPermissionView);
    Signal<bool> ann(false), bob(false);
    ASSERT_TRUE(set("Ann", ann, true));
    EXPECT_EQ(listeners(), 1u);
    EXPECT_TRUE(demand());
    // Unchanged positions record nothing.
    ASSERT_TRUE(set("Ann", ann, true));
    EXPECT_EQ(listeners(), 1u);
    ASSERT_TRUE(set("Bob", bob, true));
    EXPECT_EQ(listeners(), 2u);
    ASSERT_TRUE(set("Ann", ann, false));
    EXPECT_EQ(listeners(), 1u);
    EXPECT_TRUE(demand());
    EXPECT_FALSE(ann.get());
    ASSERT_TRUE(set("Ann", ann, false));
    // The last listener goes while the primary Viewer's sound is off.
    ASSERT_TRUE(set("Bob", bob, false));
    EXPECT_EQ(listeners(), 0u);
    EXPECT_FALSE(demand());
    EXPECT_EQ(audited, (std::vector<Audited>{
                           {"session.audio_on", "The PC's sound is shared with Ann"},
                           {"session.audio_on", "The PC's sound is shared with Bob"},
                           {"session.audio_off", "The PC's sound is no longer shared with Ann"},
                           {"session.audio_off", "The PC's sound is no longer shared with Bob"},
                       }));
}

TEST_F(SoundSwitch, RefusedAccessChangesNothing) {
    build(kPermissionView);
    Signal<bool> ann(false);
    ASSERT_TRUE(set("Ann", ann, true));
    const std::size_t recorded = audited.size();

    s->access.ended = true;
    Status refused = set("Ann", ann, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Session inactive");
    EXPECT_TRUE(ann.get());
    EXPECT_EQ(listeners(), 1u);

    s->access.ended = false;
    s->access.permissions = 0;
    for (bool on : {true, false}) {
        refused = set("Ann", ann, on);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(), "Permission denied");
    }
    EXPECT_TRUE(ann.get());
    EXPECT_EQ(audited.size(), recorded);
}

TEST_F(SoundSwitch, AFailedRecordLeavesTheSoundOff) {
    build(kPermissionView);
    Signal<bool> ann(false);
    audit_answer = AuditAnswer::no;
    Status refused = set("Ann", ann, true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Audit unavailable");
    EXPECT_FALSE(ann.get());
    EXPECT_EQ(listeners(), 0u);
    EXPECT_FALSE(demand());

    audit_answer = AuditAnswer::yes;
    ASSERT_TRUE(set("Ann", ann, true));
    // Switching off takes effect before the record, which then fails.
    audit_answer = AuditAnswer::no;
    refused = set("Ann", ann, false);
    ASSERT_FALSE(refused);
    EXPECT_FALSE(ann.get());
    EXPECT_EQ(listeners(), 0u);
    EXPECT_FALSE(demand());
}

}  // namespace
}  // namespace velmora::session::host::test
