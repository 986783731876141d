// The primary Viewer leaving: the session ends with the connection's result,
// or, while a colleague watches and nothing forbids it, the colleague takes
// the session over, and what is still produced for the gone Viewer is
// dropped until the last colleague has left.

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/audit/event_names.hpp"
#include "engine/session/host/primary_viewer.hpp"
#include "scripted_media.hpp"
#include "session_harness.hpp"

namespace velmora::session::host::test {
namespace {

using namespace std::chrono_literals;

// Posting to the current executor puts the caller behind the handlers already queued there, so the
// other coroutines of the run get a turn before it continues.
asio::awaitable<void> yield_once() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

// Fixture for the primary Viewer's departure. Its tests put the departure in place first and then
// run the Viewer, with an optional script beside it that plays the colleague.
class PrimaryHandOver : public SessionHarness {
protected:
    void SetUp() override { build(3); }
    void colleague_joins() { s->participants.join("watcher-1", "Bob", false, false); }
    // Matches by name alone over all events gathered so far, so a test that loops over cases
    // clears `audited` between them.
    bool recorded(std::string_view name) {
        return std::ranges::any_of(audited, [&](const Audited& a) { return a.name == name; });
    }
    // Gives the detail of the first event with that name. Without one it gives an empty string, so
    // comparing it with a real text also fails when the event was never recorded.
    std::string detail_of(std::string_view name) {
        for (const auto& a : audited)
            if (a.name == name) return a.detail;
        return {};
    }
    // Runs the primary Viewer with `script` beside it; the script's end does not end the run.
    Status run_viewer(std::function<asio::awaitable<void>()> script = nullptr) {
        // The closure is a temporary that lives until run() has returned, which keeps the
        // reference captures valid for as long as the coroutine uses them.
        return run([&]() -> asio::awaitable<Status> {
            auto viewing = run_primary_viewer_on(*s, timer);
            if (!script) co_return co_await std::move(viewing);
            auto scripted = script();
            // `&&` completes once both sides have. The script yields no value, so the result is
            // the Viewer's Status alone.
            auto both = co_await (std::move(viewing) && std::move(scripted));
            co_return both;
        }());
    }
    // Lets the session run until `ready` holds (bounded).
    asio::awaitable<void> until(std::function<bool()> ready) {
        // The bound turns a condition that never comes true into a failed expectation instead of a
        // test that hangs.
        for (int i = 0; i < 20000 && !ready(); ++i) co_await yield_once();
        // EXPECT rather than ASSERT, because ASSERT contains a plain `return`, which a coroutine
        // may not have.
        EXPECT_TRUE(ready());
    }
    VirtualTimer timer{clock};
};

struct HandOverCase {
    const char* name;
    bool viewer_closes;  // else it sends `end`
    const char* detail;
};

// Goes through both ways of leaving. The state set before the run is what the hand-over has to
// undo: drawing announced, sound on and video paused.
TEST_F(PrimaryHandOver, TheColleagueCarriesOnAndTheRecordSaysHowThePrimaryLeft) {
    const HandOverCase cases[] = {
        {"end", false, "Ann left; Bob carries on with the session"},
        {"closed", true, "Ann's connection ended (Viewer disconnected); Bob carries on with the session"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        build(3);
        // An event left from the previous case would satisfy the script's wait at once, and its
        // checks would run before this case's hand-over.
        audited.clear();
        colleague_joins();
        s->annotation.value.announced = true;
        s->audio.primary_sound_on->publish(true);
        // Comes after the switch has been published, so that the demand for sound is worked out
        // from the new setting.
        update_audio_demand(s->audio);
        s->video.lock()->paused = true;
        if (c.viewer_closes)
            viewer_leaves();
        else
            send(Command{Command::End{}});
        bool carried_on = false;
        const Status ended = run_viewer([&]() -> asio::awaitable<void> {
            // The record of the departure is the script's signal that the hand-over has taken
            // place; the checks below look at the state it left.
            co_await until([&] { return recorded(audit::kSessionPrimaryLeft); });
            carried_on = true;
            EXPECT_FALSE(s->controlling->load());
            EXPECT_EQ(*s->controller_id.lock(), std::optional<std::string>("watcher-1"));
            EXPECT_FALSE(s->audio.primary_sound_on->get());
            EXPECT_FALSE(s->audio.capture->get());
            EXPECT_FALSE(s->video.lock()->paused);
            EXPECT_TRUE(s->video.lock()->streams.front().keyframe_needed);
            const auto list = s->participants.list();
            EXPECT_EQ(list.size(), 1u);
            // The size check above does not stop the script, so this guard keeps list[0] from
            // reading an empty list.
            if (!list.empty()) {
                EXPECT_EQ(list[0].id, "watcher-1");
                EXPECT_TRUE(list[0].primary);
            }
            // The colleague's leaving lets the run end: the Viewer's coroutine keeps draining
            // while somebody still watches.
            s->participants.leave("watcher-1");
        });
        // The streamed text is evaluated only when the check fails, so error() is not called on a
        // success.
        EXPECT_TRUE(ended) << ended.error().chain();
        EXPECT_TRUE(carried_on);
        EXPECT_EQ(detail_of(audit::kSessionAnnotationOff),
                  "Pointing and drawing on the PC's screen ended: Ann left the session");
        EXPECT_EQ(detail_of(audit::kSessionAudioOff), "The PC's sound is no longer shared with the technician");
        EXPECT_EQ(detail_of(audit::kSessionPrimaryLeft), c.detail);
        // The new participant list went out.
        bool announced = false;
        while (auto e = events.try_receive()) announced = announced || json::to_text(*e).find("participants") != std::string::npos;
        EXPECT_TRUE(announced);
    }
}

TEST_F(PrimaryHandOver, WithoutASuccessorTheRecordNamesAColleague) {
    colleague_joins();
    // With the flag cleared on the front entry the hand-over finds no successor to name. The
    // session still goes on, but the controller id stays empty and the record says "a colleague"
    // instead of "Bob".
    s->participants.guarded().lock()->front().primary = false;
    send(Command{Command::End{}});
    const Status ended = run_viewer([&]() -> asio::awaitable<void> {
        co_await until([&] { return recorded(audit::kSessionPrimaryLeft); });
        EXPECT_EQ(*s->controller_id.lock(), std::nullopt);
        s->participants.leave("watcher-1");
    });
    EXPECT_TRUE(ended);
    EXPECT_EQ(detail_of(audit::kSessionPrimaryLeft), "Ann left; a colleague carries on with the session");
}

struct EndCase {
    const char* name;
    bool colleague;
    bool recording_required;
    bool access_expired;
    bool cancelled;
    const char* error;  // nullptr: success
};

TEST_F(PrimaryHandOver, TheSessionEndsWithoutAHandOverWhenItMayNotGoOn) {
    const EndCase cases[] = {
        {"recording required", true, true, false, false, nullptr},
        {"no colleague", false, false, false, false, nullptr},
        {"access expired", true, false, true, false, "Session inactive"},
        {"cancelled", true, false, false, true, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before build(), so that the session is built from the changed grant.
        grant.recording_required = c.recording_required;
        build(3);
        audited.clear();
        if (c.colleague) colleague_joins();
        s->annotation.value.announced = true;
        if (c.access_expired) {
            // One second past the lifetime, so the access has run out when the request below is
            // handled. That request is not an End, which would finish the session with success
            // instead of "Session inactive".
            clock.advance(std::chrono::seconds(kAccessLifetime + 1));
            send(Command{Command::ScreenKeyframe{0}});
        } else if (c.cancelled) {
            cancel->cancel();
        } else {
            send(Command{Command::End{}});
        }
        // Runs without a script. No one would call leave() for the colleague, so a hand-over made
        // by mistake would have nothing to end its drain.
        const Status ended = run_viewer();
        if (c.error) {
            ASSERT_FALSE(ended);
            EXPECT_EQ(ended.error().message(), c.error);
        } else {
            EXPECT_TRUE(ended) << ended.error().chain();
        }
        // Drawing is recorded as ended in each case, although none of them hands over.
        EXPECT_TRUE(recorded(audit::kSessionAnnotationOff));
        EXPECT_FALSE(recorded(audit::kSessionPrimaryLeft));
        // The count includes the primary Viewer, hence 2 with a colleague and 1 without: an end
        // without a hand-over removes nobody from the list.
        EXPECT_EQ(s->participants.count(), c.colleague ? 2u : 1u);
    }
}

TEST_F(PrimaryHandOver, AfterTheHandOverFramesAreDroppedAndTheDrainEndsSoonAfterTheLastColleagueLeaves) {
    colleague_joins();
    send(Command{Command::End{}});
    auto slot = std::make_shared<CaptureSlot>();
    Instant left{};
    const Status ended = run_viewer([&]() -> asio::awaitable<void> {
        co_await until([&] { return recorded(audit::kSessionPrimaryLeft); });
        // More frames than the queue holds, each with the permit the next capture needs.
        for (int i = 0; i < 3 * static_cast<int>(kVideoQueue); ++i) {
            VideoItem item;
            item.frame = {1, 2, 3};
            // Every frame takes its permit from the same slot. Taking one succeeds only if the
            // drain has given back the permit of the frame before, so a kept permit shows up at
            // the second frame.
            item.permit = CapturePermit::try_take(slot, nullptr);
            EXPECT_TRUE(item.permit) << "frame " << i;
            auto sending = s->video_queue.send(std::move(item));
            // Three times the queue's capacity passes through here, which works only while the
            // drain keeps taking frames out.
            EXPECT_TRUE(co_await std::move(sending));
            s->viewer_queue.try_send(Packet{kMessagePacket, 1});
            co_await until([&] { return s->video_queue_receiver.size() == 0; });
        }
        EXPECT_EQ(s->viewer_queue_receiver.size(), 0u);
        // Read before the colleague leaves, so the time measured below covers the whole end of the
        // drain.
        left = clock.steady_now();
        s->participants.leave("watcher-1");
    });
    EXPECT_TRUE(ended) << ended.error().chain();
    // Bounds the end of the drain by one recheck interval on the virtual clock.
    EXPECT_LE(clock.steady_now() - left, kDrainRecheck);
    // Nothing more went out on the gone Viewer's connection.
    for (const auto& m : relay->sent) {
        auto plain = viewer->decrypt(m.payload);
        ASSERT_TRUE(plain);
        // The first byte of a decrypted packet is its kind. Frames were queued only after the
        // hand-over, so not one video packet may appear among all that was sent.
        EXPECT_NE((*plain)[0], kVideoPacket);
    }
}

}  // namespace
}  // namespace velmora::session::host::test
