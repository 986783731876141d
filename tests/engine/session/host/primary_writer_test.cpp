// The primary Viewer's writer: sound goes first while it is fresh and
// switched on, control messages and video packets take turns, each frame is
// split into numbered packets and logged, and its capture permit goes back
// as soon as the frame is split, before its packets are out.

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/session/host/primary_viewer.hpp"
#include "session_harness.hpp"

namespace velmora::session::host::test {
namespace {

using namespace std::chrono_literals;

// A packet path whose sends wait until the test lets them go, noting each.
class HeldRelay final : public direct::RelayPort {
public:
    explicit HeldRelay(const asio::any_io_executor& ex) : released(ex) {}
    asio::awaitable<Status> send(const direct::RelayMessage& message) override {
        // Called before the message is noted and before any waiting, so the callback sees the
        // state at the moment the packet is handed over.
        if (on_send) on_send();
        sent.push_back(message);
        // Checks `hold` again after each wake-up, so a wake-up alone does not let a send through.
        while (hold) {
            co_await released.wait();
            // Turns a cancelled wait into an exception. Otherwise a cancelled writer would go
            // round this loop again for as long as `hold` stays true.
            co_await async::throw_if_cancelled();
        }
        co_return Status{};
    }
    asio::awaitable<std::optional<Result<direct::RelayMessage>>> receive() override {
        // A timer that does not expire in practice: receive() stays pending until it is cancelled
        // and then reports the end of the path.
        asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
        co_await never.async_wait(transport::use_tuple);
        co_return std::nullopt;
    }
    std::function<void()> on_send;
    std::vector<direct::RelayMessage> sent;
    bool hold = false;
    direct::Readable released;
};

class PrimaryWriter : public SessionHarness {
protected:
    void SetUp() override { build(3); }

    // Lets the writer run until it has nothing left to do.
    Status write_until_idle() {
        return runtime.run([&]() -> asio::awaitable<Status> {
            WriterInputs in = primary_writer_inputs(*s);
            auto writing = primary_writer(std::move(in));
            auto idle = [&]() -> asio::awaitable<Status> {
                // Gives the writer 200 turns on the executor. The count is fixed, so a test that
                // queues much more work needs a higher one, or the writer is cut off halfway.
                for (int i = 0; i < 200; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                co_return Status{};
            };
            // `||` takes whichever side finishes first and cancels the other. Index 0 is the
            // writer's own result; index 1 means it was still waiting for work, which counts as
            // success. A failure therefore comes from the writer itself.
            auto first = co_await (std::move(writing) || idle());
            co_return first.index() == 0 ? std::get<0>(first) : std::get<1>(first);
        }());
    }
    // What the Viewer decrypts from the path, in order.
    std::vector<Packet> received(const std::vector<direct::RelayMessage>& sent) {
        std::vector<Packet> out;
        for (const auto& m : sent) {
            // A packet that cannot be decrypted is reported and left out, so the positions in the
            // result match those in `sent` only if all decrypt.
            auto plain = viewer->decrypt(m.payload);
            EXPECT_TRUE(plain);
            if (plain) out.push_back(std::move(*plain));
        }
        return out;
    }
    std::vector<Packet> received() { return received(relay->sent); }
    // The kind byte followed by one tag byte, by which a test tells the packets apart.
    static Packet sound_packet(std::uint8_t tag) { return Packet{kSoundPacket, tag}; }
    void sound_on(bool on) { s->audio.primary_sound_on->publish(on); }
};

TEST_F(PrimaryWriter, SoundWaitingThreeHundredMillisecondsIsSentAndOneMillisecondMoreIsDropped) {
    sound_on(true);
    // One clock reading serves all three items, and the clock moves only when told to, so the
    // writer sees ages of exactly 301, 300 and 0 ms. The limit itself is still fresh: tag 1 is
    // dropped, 2 and 3 go out.
    const Instant now = clock.steady_now();
    s->sound_queue.try_send(SoundItem{sound_packet(1), now - 301ms});
    s->sound_queue.try_send(SoundItem{sound_packet(2), now - 300ms});
    s->sound_queue.try_send(SoundItem{sound_packet(3), now});
    EXPECT_TRUE(write_until_idle());
    EXPECT_EQ(received(), (std::vector<Packet>{sound_packet(2), sound_packet(3)}));
}

TEST_F(PrimaryWriter, WithTheSoundSwitchOffSoundIsTakenAndDroppedSoTheQueueNeverFills) {
    sound_on(false);
    for (std::uint8_t i = 0; i < kSoundQueue; ++i) s->sound_queue.try_send(SoundItem{sound_packet(i), clock.steady_now()});
    EXPECT_TRUE(write_until_idle());
    // Taken together with the empty queue below, this tells sound that was dropped from sound that
    // was merely left waiting.
    EXPECT_TRUE(relay->sent.empty());
    EXPECT_EQ(s->sound_queue_receiver.size(), 0u);
}

TEST_F(PrimaryWriter, SoundGoesBeforeWaitingControlMessages) {
    sound_on(true);
    // Queued ahead of the sound, so the order checked below comes from the writer's preference and
    // not from the order of arrival.
    s->viewer_queue.try_send(Packet{kMessagePacket, '{', '}'});
    s->sound_queue.try_send(SoundItem{sound_packet(7), clock.steady_now()});
    EXPECT_TRUE(write_until_idle());
    const auto got = received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], sound_packet(7));
    EXPECT_EQ(got[1][0], kMessagePacket);
}

TEST_F(PrimaryWriter, WithAFullViewerQueueControlAndVideoPacketsAlternateOneByOne) {
    // Each offer must be accepted, so the queue is exactly full and the packet count expected
    // further down is right.
    for (std::size_t i = 0; i < kViewerQueue; ++i)
        ASSERT_EQ(s->viewer_queue.try_send(Packet{kMessagePacket, static_cast<std::uint8_t>(i)}), async::Offer::queued);
    // Frames of three packets each.
    for (std::size_t i = 0; i < kVideoQueue; ++i) {
        VideoItem item;
        // Two full chunks and a remainder of 10 bytes make three packets per frame.
        item.frame.assign(2 * kVideoChunk + 10, static_cast<std::uint8_t>(i));
        item.captured_at = clock.steady_now();
        ASSERT_EQ(s->video_queue.try_send(std::move(item)), async::Offer::queued);
    }
    EXPECT_TRUE(write_until_idle());
    const auto got = received();
    ASSERT_EQ(got.size(), kViewerQueue + 3 * kVideoQueue);
    std::string kinds;
    for (const auto& p : got) kinds += p[0] == kMessagePacket ? 'C' : p[0] == kVideoPacket ? 'V' : '?';
    std::string expected;
    // While both kinds are waiting they alternate, starting with a control message. All 3 *
    // kVideoQueue video packets are used up in these pairs.
    for (std::size_t i = 0; i < 3 * kVideoQueue; ++i) expected += "CV";
    // What is left are control messages only. The subtraction is unsigned, so kViewerQueue must be
    // at least 3 * kVideoQueue.
    expected += std::string(kViewerQueue - 3 * kVideoQueue, 'C');
    EXPECT_EQ(kinds, expected);
    // Control messages keep their order.
    std::vector<std::uint8_t> order;
    for (const auto& p : got)
        if (p[0] == kMessagePacket) order.push_back(p[1]);
    // The tag is a single byte, so comparing it with the index works for up to 256 messages.
    for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], i);
}

TEST_F(PrimaryWriter, FramesAreNumberedFromOneLoggedAndSplitWithTheScreenByteOnlyForSeveralScreens) {
    VideoItem single;
    single.frame = {1, 2, 3};
    single.captured_at = clock.steady_now();
    VideoItem multi;
    multi.frame = {4, 5};
    multi.multi_screen = true;
    multi.screen = 2;
    // One millisecond ahead of the clock, so that the frame's capture time differs from the time
    // at which it is sent.
    multi.captured_at = clock.steady_now() + 1ms;
    s->video_queue.try_send(std::move(single));
    s->video_queue.try_send(std::move(multi));
    EXPECT_TRUE(write_until_idle());
    const auto got = received();
    ASSERT_EQ(got.size(), 2u);
    // The expected packets come from the splitter itself: no screen byte and number 1 for the
    // first frame, screen 2 and number 2 for the second.
    auto one = video_frame_packets(std::nullopt, 1, std::vector<std::uint8_t>{1, 2, 3});
    auto two = video_frame_packets(std::uint8_t{2}, 2, std::vector<std::uint8_t>{4, 5});
    ASSERT_TRUE(one && two);
    EXPECT_EQ(got[0], one->front());
    EXPECT_EQ(got[1], two->front());
    auto video = s->video.lock();
    ASSERT_EQ(video->sent_packets.size(), 2u);
    EXPECT_EQ(video->sent_packets[0].sequence, 1u);
    EXPECT_FALSE(video->sent_packets[0].has_screen);
    EXPECT_EQ(video->sent_packets[1].sequence, 2u);
    EXPECT_TRUE(video->sent_packets[1].has_screen);
    EXPECT_EQ(video->sent_packets[1].screen, 2);
    // The clock has not moved, so the extra millisecond shows that the log takes the frame's
    // capture time and not the time of writing.
    EXPECT_EQ(video->sent_packets[1].sent_at, clock.steady_now() + 1ms);
}

TEST_F(PrimaryWriter, TheCapturePermitGoesBackOnceTheFrameIsSplitBeforeItsPacketsAreOut) {
    auto held = std::make_shared<HeldRelay>(runtime.io().get_executor());
    auto path = direct::switchable_path(held, direct::PathSide::Host, runtime.io().get_executor());
    // Has to happen before write_until_idle(), which collects the writer's inputs from the
    // session.
    s->sink = std::move(path.sink);
    auto slot = std::make_shared<CaptureSlot>();
    std::vector<bool> permit_free_at_send;
    held->on_send = [&] {
        // Probes the permit and returns it at once, so that looking does not change the slot for
        // the code under test.
        const bool free = slot->permit.try_acquire();
        if (free) slot->permit.release();
        permit_free_at_send.push_back(free);
    };
    // Stays set to the end, so the writer gets no further than the first of the two packets; the
    // cancellation by the idle side ends the wait.
    held->hold = true;
    VideoItem item;
    item.frame.assign(kVideoChunk + 1, 9);  // two packets
    item.permit = CapturePermit::try_take(slot, nullptr);
    ASSERT_TRUE(item.permit);
    s->video_queue.try_send(std::move(item));
    EXPECT_TRUE(write_until_idle());
    // The writer waits on the first packet's send; the permit is already free.
    EXPECT_EQ(permit_free_at_send, (std::vector<bool>{true}));
    EXPECT_EQ(s->video_queue_receiver.size(), 0u);
}

TEST_F(PrimaryWriter, EndsWithSuccessOnceViewerQueueHasClosed) {
    s->viewer_queue.try_send(Packet{kMessagePacket, 1});
    // The three resets let go of the session's own handles to the queue. One left over would keep
    // the queue open, and the writer would wait on it.
    s->viewer_queue.reset();
    s->primary_context.reply.reset();
    s->primary_context.messages.reset();
    // Runs the writer without the idle side, so this call returns only because the writer ended by
    // itself.
    const Status ended = runtime.run(primary_writer(primary_writer_inputs(*s)));
    EXPECT_TRUE(ended);
    // The message queued before the close is still delivered.
    EXPECT_EQ(received(), (std::vector<Packet>{Packet{kMessagePacket, 1}}));
}

TEST_F(PrimaryWriter, AFrameTooLargeEndsTheWriterWithThatError) {
    VideoItem huge;
    // One byte more than 16 MiB.
    huge.frame.assign(16 * 1024 * 1024 + 1, 0);
    s->video_queue.try_send(std::move(huge));
    const Status ended = write_until_idle();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().message(), "Frame too large");
}

}  // namespace
}  // namespace velmora::session::host::test
