/*
 * Runs the sound pump against a scripted PC side and checks which packets it passes on, when it
 * calls the PC and what the Viewer is told. The fixture's run() races the pump against until(),
 * which applies the timed `changes` and ends the run at a limit in virtual time. That time moves
 * when a scripted call takes its `sound_wait` or the VirtualTimer is waited on. A test sets up the
 * script and publishes demand before run(), then reads the queues and the noted calls.
 */
#include "engine/session/host/sound_pump.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "engine/audio/packet.hpp"
#include "engine/session/permissions.hpp"
#include "scripted_media.hpp"
#include "support/async.hpp"

namespace velmora::session::host {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using test::ScriptedDesktop;
using test::VirtualTimer;

// Each packet is coded from a fresh state, so its bytes do not depend on packets made earlier.
Bytes packet_of(std::size_t samples) {
    audio::AdpcmState state;
    const std::vector<std::int16_t> pcm(samples, 100);
    return audio::write_packet(state, 1, false, pcm);
}

class SoundPump : public ::testing::Test {
protected:
    SoundPump() {
        std::tie(viewer_tx, viewer_rx) = async::channel<Packet>(kViewerQueue);
        std::tie(sound_tx, sound_rx) = async::channel<SoundItem>(kSoundQueue);
        desktop->sound_wait = 200ms;
    }
    // Yields on each pass but does not move the clock itself; the pump's calls and waits have to
    // do that.
    asio::awaitable<Status> until(Instant limit) {
        while (clock.steady_now() < limit) {
            // The test's changes, each once its time has come.
            while (!changes.empty() && clock.steady_now() >= changes.front().first) {
                // Taken out of the list before it runs, so a change may itself add to `changes`.
                // Only the front is looked at, so entries must be added in order of time.
                auto change = std::move(changes.front().second);
                changes.erase(changes.begin());
                change();
            }
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        }
        co_return Status{};
    }
    Status run(std::chrono::milliseconds span) {
        const Instant limit = clock.steady_now() + span;
        return runtime.run([&]() -> asio::awaitable<Status> {
            // `access`, the clock and the listeners go in as pointers, so what a test alters
            // during the run is what the pump sees next.
            SoundPumpInputs in{desktop, &access, &clock, demand, &listeners, sound_tx, viewer_tx, &timer};
            auto pump = pump_sound(std::move(in));
            auto stop = until(limit);
            auto first = co_await (std::move(pump) || std::move(stop));
            // Both sides yield a Status, so the visit returns that of whichever ended first; a
            // pump that stops with an error therefore fails the test's ASSERT_TRUE.
            co_return std::visit([](Status& s) { return std::move(s); }, first);
        }());
    }
    // Empties the queue and drops each packet's leading kind byte, so a second call would return
    // only newer notices.
    std::vector<std::string> notices() {
        std::vector<std::string> out;
        while (auto p = viewer_rx.try_receive()) out.emplace_back(p->begin() + 1, p->end());
        return out;
    }

    testing::Runtime runtime;
    ManualClock clock;
    std::shared_ptr<ScriptedDesktop> desktop = std::make_shared<ScriptedDesktop>(clock);
    SessionAccess access{1'700'000'000 + 3600, nullptr, kPermissionView, true, false};
    std::shared_ptr<Signal<bool>> demand = std::make_shared<Signal<bool>>(false);
    AudioListeners listeners;
    async::Sender<Packet> viewer_tx;
    async::Receiver<Packet> viewer_rx;
    async::Sender<SoundItem> sound_tx;
    async::Receiver<SoundItem> sound_rx;
    VirtualTimer timer{clock};
    std::vector<std::pair<Instant, std::function<void()>>> changes;  // by time
};

TEST_F(SoundPump, ForwardsOnlyValidPackets) {
    Bytes odd_count = packet_of(960);  // 492 bytes claiming 961 samples
    // Bytes 10 and 11 hold the sample count, low byte first: 961 is 0x03C1, stored as C1 03. At
    // two samples a byte, 961 need 481 bytes, one more than the 480 that follow the first 12.
    odd_count[10] = 961 & 0xFF;
    odd_count[11] = 961 >> 8;
    Bytes high_step = packet_of(960);
    high_step[8] = 89;
    // The last entry has 11 bytes, too few even for the 12 that come before the samples.
    const std::vector<Bytes> packets{packet_of(960), packet_of(959), odd_count, high_step, Bytes(11, 5)};
    ASSERT_EQ(packets[0].size(), 492u);
    // 959 samples round up to the same 480 bytes as 960, so both counts are valid for this length.
    ASSERT_EQ(packets[1].size(), 492u);
    desktop->sound = [&](std::size_t n) -> Result<SoundTake> {
        if (n == 0) return SoundTake{packets, std::nullopt};
        return SoundTake{};
    };
    demand->publish(true);
    ASSERT_TRUE(run(500ms));
    std::vector<Bytes> forwarded;
    while (auto item = sound_rx.try_receive()) forwarded.push_back(item->packet);
    EXPECT_EQ(forwarded, (std::vector<Bytes>{packets[0], packets[1]}));
    // Back-to-back calls of 200 ms, nothing told while sound works.
    ASSERT_GE(desktop->sound_calls.size(), 2u);
    EXPECT_EQ(desktop->sound_calls[0], std::make_pair(200u, 1u));
    EXPECT_TRUE(notices().empty());
}

TEST_F(SoundPump, DemandOffDuringACallDropsItsPacketsAndStopsOnce) {
    desktop->sound = [&](std::size_t) -> Result<SoundTake> { return SoundTake{{packet_of(960)}, std::nullopt}; };
    // Runs while the first call is still open, after it was noted, so demand ends before that
    // call's packet is returned.
    desktop->during_sound = [&] {
        if (desktop->sound_calls.size() == 1) demand->publish(false);
    };
    demand->publish(true);
    ASSERT_TRUE(run(1s));
    EXPECT_EQ(sound_rx.size(), 0u);
    // The second entry is the call that switches capture off, with no wait. The script returns a
    // packet for it as well, and that one must not be passed on either.
    EXPECT_EQ(desktop->sound_calls, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{200, 1}, {0, 0}}));
}

TEST_F(SoundPump, TellsTheViewerWhenSoundGoesAndComesBack) {
    // Calls 0 and 1 report the same loss and give one notice, call 2 reports the return and gives
    // the second. Later calls carry no status and add nothing.
    desktop->sound = [&](std::size_t n) -> Result<SoundTake> {
        if (n == 0) return SoundTake{{}, SoundStatus{"No sound device", false}};
        if (n == 1) return SoundTake{{}, SoundStatus{"No sound device", false}};
        if (n == 2) return SoundTake{{}, SoundStatus{"", true}};
        return SoundTake{};
    };
    demand->publish(true);
    ASSERT_TRUE(run(1s));
    const auto told = notices();
    ASSERT_EQ(told.size(), 2u);
    EXPECT_NE(told[0].find("\"available\":false"), std::string::npos);
    EXPECT_NE(told[0].find("No sound device"), std::string::npos);
    EXPECT_NE(told[1].find("\"available\":true"), std::string::npos);
}

TEST_F(SoundPump, RepeatedErrorsAreToldOnceAndRetriedEveryTwoSeconds) {
    desktop->sound = [](std::size_t) -> Result<SoundTake> { return fail(std::string("device gone")); };
    // With calls that take no time, only the pump's own waits move the clock, so the call count
    // shows the pause between tries: a fourth would come at 6 s, past the 5 s run.
    desktop->sound_wait = 0ms;
    demand->publish(true);
    ASSERT_TRUE(run(5s));
    const auto told = notices();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told[0].find("The remote PC's sound could not be captured: device gone"), std::string::npos);
    EXPECT_NE(told[0].find("\"available\":false"), std::string::npos);
    EXPECT_EQ(desktop->sound_calls.size(), 3u);  // at 0, 2 and 4 s
}

TEST_F(SoundPump, NoCaptureWithoutTheViewPermissionUntilTheNextChange) {
    access.permissions = 0;
    demand->publish(true);
    const Instant t0 = clock.steady_now();
    // Starts at a value the check cannot mistake for a result, so the test fails if the second
    // change never runs.
    std::size_t calls_before_change = 99;
    changes.emplace_back(t0 + 300ms, [&] { access.permissions = kPermissionView; });
    changes.emplace_back(t0 + 600ms, [&] {
        calls_before_change = desktop->sound_calls.size();
        // Demand was already true, yet publishing it again counts as a change and makes the pump
        // look at the permission anew. The permission granted at 300 ms has no effect until then.
        demand->publish(true);
    });
    ASSERT_TRUE(run(800ms));
    EXPECT_EQ(calls_before_change, 0u);
    EXPECT_FALSE(desktop->sound_calls.empty());
    EXPECT_TRUE(notices().empty());
}

}  // namespace
}  // namespace velmora::session::host
