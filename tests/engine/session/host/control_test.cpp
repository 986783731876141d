// Annotation's rate limit and audit pair, the privacy screen's removal by
// its owner only, and held input released so that no key stays down after a
// hand-over.

#include "engine/session/host/control.hpp"
#include "engine/session/host/release.hpp"
#include "session_harness.hpp"

namespace velmora::session::host::test {
namespace {

// Runs the annotation, privacy screen and held-input handlers on a harness session and checks
// their traces: requests recorded in `desktop->calls`, audit attempts in `audited` and answers to
// the Viewer from `viewer_texts()`. Each fixture wraps its handler in a small coroutine and drives
// it to the end with `run`. The session keeps its annotation state and held-input records between
// calls within a test, so the order of the `draw`, `press` and `release` steps is part of what is
// tested.
Command laser() {
    Command::Annotate a;
    a.mode = AnnotationMode::Laser;
    a.points = {{10, 20}};
    return Command{std::move(a)};
}
Command clear() {
    Command::Annotate a;
    a.mode = AnnotationMode::Clear;
    return Command{std::move(a)};
}

class HostSessionAnnotation : public SessionHarness {
protected:
    void SetUp() override { build(3); }
    // `n` commands at the current instant; the annotation lock is the caller's.
    Status draw(const Command& command, int n = 1) {
        // The lambda is a temporary that lives until the end of this return statement, so its
        // captured references hold only because `run` finishes the coroutine before it returns. A
        // failed command ends the loop early, and its status is what the test sees.
        return run([&]() -> asio::awaitable<Status> {
            for (int i = 0; i < n; ++i) {
                auto handling = handle_annotation(command, true, s->annotation.value, *s, s->audit, s->viewer_queue);
                auto handled = co_await std::move(handling);
                if (!handled) co_return handled;
            }
            co_return Status{};
        }());
    }
};

// The 61st command of each batch is over the limit: it is dropped without an error, so `draw`
// still succeeds. One second on the manual clock makes room for another 60, hence 60 calls and
// then 120.
TEST_F(HostSessionAnnotation, SixtyCommandsPassInAnInstantAndSixtyMoreASecondLater) {
    ASSERT_TRUE(draw(laser(), 61));
    EXPECT_EQ(desktop->calls.size(), 60u);
    clock.advance(std::chrono::seconds(1));
    ASSERT_TRUE(draw(laser(), 61));
    EXPECT_EQ(desktop->calls.size(), 120u);
    // Announced once for all of them.
    EXPECT_EQ(audited, (std::vector<Audited>{
                           {"session.annotation_on", "The technician is pointing and drawing on the PC's screen"}}));
}

TEST_F(HostSessionAnnotation, AClearBeforeAnyDrawingIsDroppedAndRecordsNothing) {
    ASSERT_TRUE(draw(clear()));
    EXPECT_TRUE(desktop->calls.empty());
    EXPECT_TRUE(audited.empty());
}

// `audited` counts attempts, the refused ones too, which is why it holds two entries after one
// refusal and one success. The drawing must not reach the desktop before its announcement is
// recorded.
TEST_F(HostSessionAnnotation, AFailedAnnouncementIsReportedAndTriedAgainWithTheNextCommand) {
    audit_answer = AuditAnswer::no;
    ASSERT_TRUE(draw(laser()));
    EXPECT_TRUE(desktop->calls.empty());
    EXPECT_EQ(viewer_texts(), (std::vector<std::string>{
                                  R"x({"error":"the session could not be recorded (Audit unavailable)","on":false,"type":"annotateResult"})x"}));
    audit_answer = AuditAnswer::yes;
    ASSERT_TRUE(draw(laser()));
    EXPECT_EQ(desktop->calls.size(), 1u);
    EXPECT_EQ(audited.size(), 2u);
}

// Two failures in a row give one notice. The success in between resets this, so the next failure
// is reported again. `viewer_texts()` takes the packets out, so the second expectation sees only
// the new notice.
TEST_F(HostSessionAnnotation, ADesktopThatCannotShowItIsReportedOnceUntilItCanAgain) {
    bool failing = true;
    desktop->answer = [&](const Command&, std::uint64_t) -> Result<json::Value> {
        if (failing) return fail(std::string("No overlay"));
        return json::Value(json::Object{});
    };
    ASSERT_TRUE(draw(laser(), 2));
    const std::string notice = R"x({"error":"it could not be shown (No overlay)","on":false,"type":"annotateResult"})x";
    EXPECT_EQ(viewer_texts(), std::vector<std::string>{notice});
    failing = false;
    ASSERT_TRUE(draw(laser()));
    failing = true;
    ASSERT_TRUE(draw(laser()));
    EXPECT_EQ(viewer_texts(), std::vector<std::string>{notice});
}

// Of the three Off commands only the second has an effect: the first finds nothing announced and
// the third finds it already ended. The two `annotate` calls are therefore the laser and that one
// Off.
TEST_F(HostSessionAnnotation, OffEndsAnAnnouncedAnnotationOnceAndAnUnannouncedOneNotAtAll) {
    Command::Annotate off;
    off.mode = AnnotationMode::Off;
    ASSERT_TRUE(draw(Command{off}));
    EXPECT_TRUE(audited.empty());
    ASSERT_TRUE(draw(laser()));
    ASSERT_TRUE(draw(Command{off}, 2));
    EXPECT_EQ(audited.back(), (Audited{"session.annotation_off", "The technician stopped pointing and drawing on the PC's screen"}));
    EXPECT_EQ(audited.size(), 2u);
    EXPECT_EQ(desktop->call_types(), (std::vector<std::string>{"annotate", "annotate"}));
}

TEST_F(HostSessionAnnotation, AnEndWhoseAuditNeverAnswersGivesUpAfterItsOwnLimit) {
    ASSERT_TRUE(draw(laser()));
    // With no answer ever coming, `run` can finish only if `end_annotation` stops waiting by
    // itself; `announced` must be cleared even so.
    audit_answer = AuditAnswer::never;
    const Status r = run([&]() -> asio::awaitable<Status> {
        const std::string reason = "Ann left the session";
        co_await end_annotation(s->annotation.value, *s, reason, s->audit);
        co_return Status{};
    }());
    EXPECT_TRUE(r);
    EXPECT_EQ(audited.back(), (Audited{"session.annotation_off", "Pointing and drawing on the PC's screen ended: Ann left the session"}));
    EXPECT_FALSE(s->annotation.value.announced);
}

class HostSessionPrivacy : public SessionHarness {};

TEST_F(HostSessionPrivacy, OnlyItsOwnerRemovesThePrivacyScreen) {
    build(0x43);
    *s->privacy_owner.lock() = "watcher-1";
    const Status r = run([&]() -> asio::awaitable<Status> {
        // Both strings are locals of the coroutine, so they stay alive in its frame while the call
        // is suspended.
        const std::string id = "session-1", reason = "Ann left the session";
        co_await end_privacy_screen(*s, id, reason);
        co_return Status{};
    }());
    EXPECT_TRUE(r);
    EXPECT_TRUE(desktop->calls.empty());
    EXPECT_TRUE(audited.empty());
    EXPECT_TRUE(viewer_texts().empty());
    EXPECT_EQ(*s->privacy_owner.lock(), std::optional<std::string>("watcher-1"));
}

class HostSessionRelease : public SessionHarness {
protected:
    void SetUp() override { build(3); }
    // Only the record is changed here and nothing is sent to the desktop, so every call seen later
    // is a release.
    static void press(const HeldInputRecord& record, std::uint16_t code) {
        record->lock()->note(Command{Command::Key{code, true, 0, false}}, 0);
    }
    // Expects nothing but key commands among the calls; `std::get` throws on another kind.
    std::vector<std::uint16_t> released_keys() const {
        std::vector<std::uint16_t> out;
        for (const Call& c : desktop->calls) out.push_back(std::get<Command::Key>(c.command).code);
        return out;
    }
    void release(const HeldInputRecord& record) {
        run([&]() -> asio::awaitable<Status> {
            co_await release_viewer_input(*desktop, s->held_input, record);
            co_return Status{};
        }());
    }
};

// Releasing the primary sends only 65, because the watcher's record still holds 16. Releasing the
// watcher then sends 16, as no record holds it any more.
TEST_F(HostSessionRelease, AKeyHeldByTwoViewersStaysDownUntilTheLastLetsGoEvenAfterAHandOver) {
    const HeldInputRecord watcher = HeldInput::register_in(s->held_input);
    press(s->primary_held, 16);  // Shift
    press(s->primary_held, 65);
    press(watcher, 16);
    release(s->primary_held);
    EXPECT_EQ(released_keys(), std::vector<std::uint16_t>{65});
    // The primary's record is empty now, so it no longer keeps the watcher's Shift down.
    release(watcher);
    EXPECT_EQ(released_keys(), (std::vector<std::uint16_t>{65, 16}));
}

TEST_F(HostSessionRelease, ARefusedReleaseDoesNotStopTheOthers) {
    desktop->answer = [](const Command&, std::uint64_t) -> Result<json::Value> {
        return fail(std::string("Input worker stopped"));
    };
    press(s->primary_held, 16);
    press(s->primary_held, 17);
    release(s->primary_held);
    EXPECT_EQ(desktop->calls.size(), 2u);
}

TEST_F(HostSessionRelease, AfterReleasingEverythingASingleReleaseSendsNothing) {
    const HeldInputRecord watcher = HeldInput::register_in(s->held_input);
    press(s->primary_held, 16);
    press(watcher, 16);
    press(watcher, 18);
    run([&]() -> asio::awaitable<Status> {
        co_await release_all_input(*desktop, s->held_input);
        co_return Status{};
    }());
    // Key 16 is in both records but is released once. Both records are empty afterwards, so the
    // two single releases below add no call.
    EXPECT_EQ(released_keys(), (std::vector<std::uint16_t>{16, 18}));
    release(watcher);
    release(s->primary_held);
    EXPECT_EQ(desktop->calls.size(), 2u);
}

}  // namespace
}  // namespace velmora::session::host::test
