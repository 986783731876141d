/*
 * Checks how live frames, messages and sound are handed to many receivers through bounded queues,
 * none of which may hold up the sending side. Each test builds links with make_link or a bare
 * channel, moves the sending ends into the list under test, and then looks at the receiving ends
 * it kept. Time is passed in as an argument, so rate limits are tested without sleeping.
 * Preparation such as filling or closing a queue comes before the link is moved, because the list
 * owns the sending ends from then on. Poisoning the shared lock is expected to turn later calls
 * into quiet no-ops.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "engine/session/watchers.hpp"
#include "engine/video/frame_header.hpp"
#include "poison_lock.hpp"

namespace velmora::session {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Starts 100 s after the epoch, so t0 differs from a default-made Instant.
const rate::Instant t0 = rate::Instant{} + 100s;

// A frame that begins with the frame header: `size` bytes in all.
Bytes h264_frame(bool key, std::size_t size = 40, std::uint8_t flags_extra = 0, std::uint16_t width = 1920,
                 std::uint16_t height = 1080) {
    // The buffer is at least one header long because write_to needs a full fixed-size span. The
    // resize at the end then cuts it back, so a small `size` gives a frame whose header is
    // truncated.
    Bytes f(std::max<std::size_t>(size, video::kFrameHeaderSize), 0xAB);
    video::FrameHeader h;
    // The extra bits are ORed onto the key flag, so passing 2 or 4 with `key` set gives the rows
    // called "flags 3" and "flags 5".
    h.flags = static_cast<std::uint8_t>((key ? video::kFlagKeyframe : 0) | flags_extra);
    h.width = width;
    h.height = height;
    h.write_to(std::span<std::uint8_t, video::kFrameHeaderSize>(f.data(), video::kFrameHeaderSize));
    f.resize(size);
    return f;
}

// One watcher link with the test's ends of its queues.
struct TestLink {
    // Moved into the list by the tests; afterwards the two receivers below are the way to see what
    // arrived.
    WatcherLink link;
    async::Receiver<VideoItem> video;
    async::Receiver<Packet> messages;
};
TestLink make_link(std::uint64_t id, std::size_t video_capacity = 2, std::size_t message_capacity = 2) {
    auto [vs, vr] = async::channel<VideoItem>(video_capacity);
    auto [ms, mr] = async::channel<Packet>(message_capacity);
    return {WatcherLink{.id = LinkId{id}, .video = std::move(vs), .messages = std::move(ms)}, std::move(vr),
            std::move(mr)};
}

using testing_support::poison;

// Keeps the order of the list, so comparing the result checks the order of the surviving links as
// well as which ones are left.
std::vector<LinkId> ids(Watchers& w) {
    std::vector<LinkId> out;
    for (const WatcherLink& l : *w.guarded().lock()) out.push_back(l.id);
    return out;
}

TEST(LinkQueue, OffersNeverWait) {
    auto [sender, receiver] = async::channel<int>(2);
    EXPECT_EQ(sender.capacity(), 2u);
    EXPECT_EQ(sender.try_send(1), async::Offer::queued);
    // The copy feeds the same queue: its item takes the second of the two places, which is why the
    // next offer from the original is refused as full.
    async::Sender<int> copy = sender;
    EXPECT_EQ(copy.try_send(2), async::Offer::queued);
    EXPECT_EQ(sender.try_send(3), async::Offer::full);
    EXPECT_EQ(sender.free_places(), 0u);
    EXPECT_EQ(receiver.try_receive(), 1);
    EXPECT_EQ(sender.free_places(), 1u);
    { async::Sender<int> gone = std::move(copy); }
    // One sender is gone but the original still lives, so the queue is not finished.
    EXPECT_FALSE(receiver.finished());
    { auto last = std::move(sender); }
    EXPECT_FALSE(receiver.finished());  // an item is still queued
    EXPECT_EQ(receiver.try_receive(), 2);
    // Finished needs both conditions: no sender left and nothing queued.
    EXPECT_TRUE(receiver.finished());
    EXPECT_EQ(receiver.try_receive(), std::nullopt);

    auto [s2, r2] = async::channel<int>(1);
    EXPECT_EQ(s2.try_send(1), async::Offer::queued);
    { auto dropped = std::move(r2); }
    // Dropping the receiver closes the queue for its senders. The queue of one is also full here,
    // and the next offer shows that closed is reported before full.
    EXPECT_TRUE(s2.is_closed());
    EXPECT_EQ(s2.try_send(2), async::Offer::closed);
    // A default-made sender has no channel behind it and answers like a closed one.
    EXPECT_EQ(async::Sender<int>().try_send(1), async::Offer::closed);
}

TEST(Signal, EveryPublicationWakesWaiters) {
    Signal<bool> s(false);
    // Read before the thread starts, so the publication counts as newer whether it lands before
    // the wait begins or during it.
    const std::uint64_t seen = s.version();
    // Publishes the value the signal already has; the version must still rise by one, since
    // waiters compare versions and not values.
    std::thread publisher([&] { s.publish(false); });
    EXPECT_EQ(s.wait_newer(seen, 10s), seen + 1);
    publisher.join();
    EXPECT_FALSE(s.get());
    // Nothing newer comes within 1 ms, so the wait runs out and returns the unchanged version.
    EXPECT_EQ(s.wait_newer(seen + 1, 1ms), seen + 1);
}

TEST(Watchers, BroadcastSkipsTheSenderDropsForFullQueuesAndRemovesClosedOnes) {
    Watchers w;
    TestLink a = make_link(1), full = make_link(2, 2, 1), closed = make_link(3), sender = make_link(4);
    // Fills the single message place while the test still holds the sending end; after the move
    // into the list it no longer could.
    ASSERT_EQ(full.link.messages.try_send(Packet{0}), async::Offer::queued);
    closed.messages.close();
    sender.messages.close();
    for (TestLink* l : {&a, &full, &closed, &sender}) w.add(std::move(l->link));
    ASSERT_EQ(w.count(), 4u);

    // Link 4 is closed too, yet it survives because the excepted link is passed over before its
    // queue is tried. Link 3 is found closed and removed, and link 2 merely loses the packet.
    w.broadcast(Bytes{2, '{', '}'}, LinkId{4});
    EXPECT_EQ(ids(w), (std::vector<LinkId>{LinkId{1}, LinkId{2}, LinkId{4}}));
    EXPECT_EQ(a.messages.try_receive(), (Packet{2, '{', '}'}));
    // Holds the packet from before the broadcast and nothing else. Taking it frees the place that
    // the second broadcast then uses.
    EXPECT_EQ(full.messages.try_receive(), Packet{0});
    EXPECT_EQ(full.messages.try_receive(), std::nullopt);

    // Without an exception the closed sender goes too.
    w.broadcast(Bytes{2});
    EXPECT_EQ(ids(w), (std::vector<LinkId>{LinkId{1}, LinkId{2}}));
    EXPECT_EQ(full.messages.try_receive(), Packet{2});
}

TEST(Watchers, StartPoints) {
    Bytes marker = video::layout_marker_frame(7);
    struct Row {
        const char* what;
        Bytes frame;
        bool start;
    };
    // The rows stand in pairs around the limits: 27 bytes pass and 26 do not, a width of 3840
    // passes and 3841 does not, flags 3 pass and flags 5 do not. The last three rows are not built
    // by h264_frame and count as start points all the same.
    const std::vector<Row> rows = {
        {"key frame, 3840 x 2160, 27 bytes", h264_frame(true, 27, 0, 3840, 2160), true},
        {"key frame of 26 bytes", h264_frame(true, 26), false},
        {"flags 5", h264_frame(true, 40, 4), false},
        {"flags 3", h264_frame(true, 40, 2), true},
        {"width 3841", h264_frame(true, 40, 0, 3841, 2160), false},
        {"height 1", h264_frame(true, 40, 0, 800, 1), false},
        {"delta frame", h264_frame(false), false},
        {"version 2",
         [] {
             Bytes f = h264_frame(true);
             f[4] = 2;
             return f;
         }(),
         false},
        {"3 bytes", Bytes{'K', 'Z', '4'}, true},
        {"a JPEG frame", Bytes{0xFF, 0xD8, 0xFF, 0xE0, 0, 0x10}, true},
        {"a layout marker", marker, true},
    };
    for (const Row& row : rows) {
        Watchers w;
        TestLink l = make_link(1, 4);
        // Set before the link is added, so each row asks one question: does this frame end the
        // wait?
        l.link.waiting_for_keyframe = true;
        w.add(std::move(l.link));
        w.send_video_frame(row.frame, t0, t0);
        EXPECT_EQ(l.video.size(), row.start ? 1u : 0u) << row.what;
        // The flag and the queue must agree: a frame that is withheld leaves the link waiting, and
        // one that is queued clears the flag.
        EXPECT_EQ(w.guarded().lock()->front().waiting_for_keyframe, !row.start) << row.what;
    }
}

TEST(Watchers, LostFramesWaitForAStartPointAndAskForOneAtMostOnceASecond) {
    Watchers w;
    TestLink slow = make_link(1, 2), quick = make_link(2, 8);
    w.add(std::move(slow.link));
    w.add(std::move(quick.link));
    const Bytes key = h264_frame(true), delta = h264_frame(false);
    // The slow link was added first, so it is the front of the list.
    const auto waiting = [&] { return w.guarded().lock()->front().waiting_for_keyframe; };

    struct Step {
        const char* what;
        const Bytes& frame;
        rate::Instant now;
        int drain;  // frames the slow watcher takes before the step
        bool want_keyframe;
        std::size_t slow_queued;
        bool slow_waiting;
    };
    // The request at t0 + 20 ms starts the one-second limit: t0 + 900 ms is 880 ms later and stays
    // silent, while t0 + 1020 ms is exactly one second later and asks again. Delta frames are not
    // queued during the wait, so the slow queue shrinks from 2 to 1 to 0 as it is drained.
    const std::vector<Step> steps = {
        {"a key frame reaches both", key, t0, 0, false, 1, false},
        {"the slow queue fills", delta, t0, 0, false, 2, false},
        {"a frame is lost: the slow link waits", delta, t0, 0, false, 2, true},
        {"no request while its queue is full", delta, t0 + 10ms, 0, false, 2, true},
        {"half free again: one request", delta, t0 + 20ms, 1, true, 1, true},
        {"not again within the second", delta, t0 + 900ms, 1, false, 0, true},
        {"a second later, again", delta, t0 + 20ms + 1s, 0, true, 0, true},
        {"the key frame ends the wait", key, t0 + 20ms + 1s, 0, false, 1, false},
        {"later frames flow again", delta, t0 + 2s, 0, false, 2, false},
    };
    std::size_t quick_got = 0;
    for (const Step& step : steps) {
        for (int i = 0; i < step.drain; ++i) ASSERT_TRUE(slow.video.try_receive()) << step.what;
        // The return value tells the caller to request a key frame. It is checked together with
        // the queue length and the waiting flag, because a step can change one without the others.
        EXPECT_EQ(w.send_video_frame(step.frame, t0, step.now), step.want_keyframe) << step.what;
        EXPECT_EQ(slow.video.size(), step.slow_queued) << step.what;
        EXPECT_EQ(waiting(), step.slow_waiting) << step.what;
        // The quick watcher gets every frame, whatever the slow one does.
        while (auto item = quick.video.try_receive()) {
            ++quick_got;
            ASSERT_NE(item->frame, nullptr);
            EXPECT_EQ(*item->frame, step.frame);
            EXPECT_EQ(item->captured_at, t0);
        }
        // The step's index plus one is the number of frames sent so far. Taking the address works
        // only because the loop binds `step` by reference into the vector.
        EXPECT_EQ(quick_got, static_cast<std::size_t>(&step - steps.data() + 1)) << step.what;
    }
}

TEST(Watchers, ClosedVideoQueuesRemoveTheirLinks) {
    Watchers w;
    TestLink gone = make_link(1), waiting_gone = make_link(2), stays = make_link(3);
    // A waiting link would not be offered this delta frame, so the test makes sure its closed
    // queue is noticed anyway.
    waiting_gone.link.waiting_for_keyframe = true;
    gone.video.close();
    waiting_gone.video.close();
    for (TestLink* l : {&gone, &waiting_gone, &stays}) w.add(std::move(l->link));
    EXPECT_FALSE(w.send_video_frame(h264_frame(false), t0, t0));
    EXPECT_EQ(ids(w), std::vector<LinkId>{LinkId{3}});
    EXPECT_EQ(stays.video.size(), 1u);
}

TEST(Watchers, PoisonedList) {
    Watchers w;
    TestLink a = make_link(1);
    w.add(std::move(a.link));
    // Link 1 is already in the list at this point; from here on the list must act as if it were
    // empty.
    poison(w.guarded());
    TestLink b = make_link(2);
    w.add(std::move(b.link));
    EXPECT_TRUE(b.video.finished());  // the dropped link's queues are closed for their reader
    EXPECT_EQ(w.count(), 0u);
    EXPECT_TRUE(w.is_empty());
    w.broadcast(Bytes{2});
    EXPECT_FALSE(w.send_video_frame(h264_frame(true), t0, t0));
    // Link 1 was added before the poisoning, yet neither the broadcast nor the key frame reached
    // it.
    EXPECT_EQ(a.messages.size(), 0u);
    EXPECT_EQ(a.video.size(), 0u);
}

TEST(AudioListeners, OnlyListenersWithSoundOnGetCopies) {
    AudioListeners listeners;
    // The signals are shared by pointer, so publishing to `off` later changes what the listener
    // list sees without adding the listener again.
    const auto on = std::make_shared<Signal<bool>>(true);
    const auto off = std::make_shared<Signal<bool>>(false);
    auto [s1, hears] = async::channel<SoundItem>(1);
    auto [s2, muted] = async::channel<SoundItem>(1);
    auto [s3, closed] = async::channel<SoundItem>(1);
    closed.close();
    listeners.add({LinkId{1}, std::move(s1), on});
    listeners.add({LinkId{2}, std::move(s2), off});
    listeners.add({LinkId{3}, std::move(s3), on});
    // A listener may have no queue at all; sending has to pass over it.
    listeners.add({LinkId{4}, std::nullopt, on});

    listeners.send(Bytes{5, 1}, t0);
    listeners.send(Bytes{5, 2}, t0 + 20ms);             // the full queue loses it
    EXPECT_EQ(listeners.guarded().lock()->size(), 4u);  // nobody is removed here
    auto got = hears.try_receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->packet, (Bytes{5, 1}));
    EXPECT_EQ(got->captured_at, t0);
    EXPECT_EQ(hears.try_receive(), std::nullopt);
    EXPECT_EQ(muted.size(), 0u);

    // Listener 2 hears from the next send on. Its queue was empty until now because packets sent
    // while sound is off are not kept for later.
    off->publish(true);
    listeners.send(Bytes{5, 3}, t0);
    EXPECT_EQ(muted.size(), 1u);
    listeners.remove(LinkId{2});
    EXPECT_EQ(listeners.guarded().lock()->size(), 3u);

    poison(listeners.guarded());
    listeners.send(Bytes{5, 4}, t0);
    // The one item is packet {5, 3}, queued before the poisoning.
    EXPECT_EQ(hears.size(), 1u);
}

TEST(AudioDemand, FollowsThePrimaryAndTheOtherListeners) {
    auto primary = std::make_shared<Signal<bool>>(false);
    AudioDemand demand{.primary_sound_on = primary};
    const std::uint64_t before = demand.capture->version();
    update_audio_demand(demand);
    EXPECT_FALSE(demand.capture->get());
    EXPECT_EQ(demand.capture->version(), before + 1);  // published although unchanged
    // Capture is wanted while the primary has sound on or the count of other listeners is above
    // zero. Here the count alone turns it on, and below the primary alone does.
    demand.listeners_on->store(1);
    update_audio_demand(demand);
    EXPECT_TRUE(demand.capture->get());
    demand.listeners_on->store(0);
    primary->publish(true);
    update_audio_demand(demand);
    EXPECT_TRUE(demand.capture->get());
    primary->publish(false);
    update_audio_demand(demand);
    EXPECT_FALSE(demand.capture->get());
    // Four updates were made and each published once, whether or not the value changed.
    EXPECT_EQ(demand.capture->version(), before + 4);
}

}  // namespace
}  // namespace velmora::session
