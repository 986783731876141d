#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <numbers>
#include <thread>

#include "engine/loopback/capture.hpp"
#include "platform/pulse/pulse_loopback.hpp"
#include "platform/support/pulse_server.hpp"
#include "support/sound_packets.hpp"

namespace velmora::platform::pulse {
namespace {

using namespace std::chrono_literals;
using loopback::SoundShared;
using loopback::SoundStatus;
using testing::PulseServer;
using velmora::test::DecodedPacket;

// Real time, which the test can move forward.
class SteppableClock final : public Clock {
public:
    std::chrono::system_clock::time_point system_now() const override {
        return std::chrono::system_clock::now() + offset();
    }
    std::chrono::steady_clock::time_point steady_now() const override {
        return std::chrono::steady_clock::now() + offset();
    }
    void advance(std::chrono::nanoseconds by) { offset_ns_ += by.count(); }

private:
    std::chrono::nanoseconds offset() const { return std::chrono::nanoseconds(offset_ns_.load()); }
    std::atomic<std::int64_t> offset_ns_{0};
};

// `silence` seconds of zeros, then `tone` seconds of a 1 kHz sine of amplitude 0.5 on every channel.
std::filesystem::path write_tone(const std::filesystem::path& path, int rate, int channels, double silence,
                                 double tone) {
    std::ofstream out(path, std::ios::binary);
    const int quiet = static_cast<int>(silence * rate), loud = static_cast<int>(tone * rate);
    for (int n = 0; n < quiet + loud; ++n) {
        const float v = n < quiet ? 0.0f
                                  : static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 1000.0 * (n - quiet) / rate));
        for (int c = 0; c < channels; ++c) out.write(reinterpret_cast<const char*>(&v), sizeof v);
    }
    return path;
}

bool is_quiet(const DecodedPacket& p) {
    return std::ranges::all_of(p.samples, [](std::int16_t s) { return std::abs(int{s}) <= 8; });
}

// The sound thread on a real server, with a request side that keeps asking and collects.
class SoundCapture {
public:
    explicit SoundCapture(const std::string& server, const Clock& clock = system_clock())
        : shared_(std::make_shared<SoundShared>(clock)) {
        loopback::CaptureEnv env;
        env.open = [this, open = loopback_devices(server)] {
            ++attempts;
            return open();
        };
        thread_ = std::thread(loopback::capture_thread, shared_, [] { return Status{}; }, std::move(env));
    }
    ~SoundCapture() {
        shared_->request_stop();
        thread_.join();
    }

    // Asks and collects until `done` holds, for at most 15 s.
    template <class Done>
    bool collect_until(Done done, bool demand = true) {
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            if (demand) shared_->demand();
            shared_->wait_for(50ms);
            take();
        }
        return true;
    }

    std::size_t loud_packets() const {
        return static_cast<std::size_t>(std::ranges::count_if(packets, [](const auto& p) { return !is_quiet(p); }));
    }

    SoundShared& shared() { return *shared_; }

    std::vector<DecodedPacket> packets;
    std::vector<SoundStatus> statuses;
    std::atomic<int> attempts = 0;

private:
    void take() {
        for (const auto& bytes : shared_->take_packets()) {
            auto p = velmora::test::decode_sound_packet(bytes);
            ASSERT_TRUE(p);
            packets.push_back(std::move(*p));
        }
        if (auto s = shared_->take_status()) statuses.push_back(std::move(*s));
    }

    std::shared_ptr<SoundShared> shared_;
    std::thread thread_;
};

// Whether some client records from the server (the sound thread's stream is up).
bool recording(const PulseServer& server) {
    auto outputs = server.pactl({"list", "short", "source-outputs"});
    return outputs && !outputs->empty();
}

// The decoded sound of the steady part of a tone: the loud packets after the
// first, up to the last but one, which must follow each other without a gap.
std::vector<std::int16_t> steady_tone(const std::vector<DecodedPacket>& packets) {
    std::vector<const DecodedPacket*> loud;
    for (const auto& p : packets)
        if (!is_quiet(p)) loud.push_back(&p);
    std::vector<std::int16_t> out;
    for (std::size_t i = 1; i + 1 < loud.size(); ++i) {
        EXPECT_EQ(loud[i]->sequence, loud[i - 1]->sequence + 1);
        EXPECT_EQ(loud[i]->discontinuity, 0);
        out.insert(out.end(), loud[i]->samples.begin(), loud[i]->samples.end());
    }
    return out;
}

void expect_1khz_at_half_scale(std::span<const std::int16_t> samples) {
    ASSERT_GE(samples.size(), 24000u / 2);
    EXPECT_NEAR(velmora::test::tone_frequency(samples, 24000), 1000.0, 1.0);
    // 0.5 of full scale is 16384; ADPCM and the resampler's averaging cost little.
    EXPECT_NEAR(velmora::test::tone_amplitude(samples, 1000, 24000), 16384, 16384 * 0.03);
    EXPECT_LT(velmora::test::tone_amplitude(samples, 3000, 24000), 300);
}

TEST(PulseLoopback, AToneAfterSilenceComesOutAt1kHz) {
    auto server = PulseServer::start({"sink_name=speakers format=float32le rate=48000 channels=2"});
    ASSERT_TRUE(server) << server.error().message();
    SoundCapture capture((*server)->address());
    ASSERT_TRUE(capture.collect_until([&] { return recording(**server); }));
    const auto tone = write_tone((*server)->dir() / "tone.raw", 48000, 2, 0.5, 1.2);
    auto player = (*server)->play("speakers", tone, 48000, 2);
    ASSERT_TRUE(player) << player.error().message();

    ASSERT_TRUE(capture.collect_until([&] { return capture.loud_packets() >= 25; })) << (*server)->log();
    EXPECT_TRUE(capture.statuses.empty());

    // The first three quiet blocks go out, the rest of the silence does not; the
    // tone starts afresh, numbered on from the last packet sent.
    const auto& p = capture.packets;
    ASSERT_GE(p.size(), 4u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(is_quiet(p[i])) << i;
        EXPECT_EQ(p[i].sequence, static_cast<std::uint32_t>(i));
    }
    EXPECT_EQ(p[0].discontinuity, 1);
    EXPECT_FALSE(is_quiet(p[3]));
    EXPECT_EQ(p[3].sequence, 3u);
    EXPECT_EQ(p[3].discontinuity, 1);
    EXPECT_EQ(p[3].predictor, 0);
    EXPECT_EQ(p[3].step_index, 0);

    expect_1khz_at_half_scale(steady_tone(p));
}

TEST(PulseLoopback, FollowsTheDefaultSinkAndReportsNoSinkOncePerStreak) {
    auto server = PulseServer::start({"sink_name=speakers format=float32le rate=48000 channels=2"});
    ASSERT_TRUE(server) << server.error().message();
    auto& pa = **server;
    SoundCapture capture(pa.address());
    ASSERT_TRUE(capture.collect_until([&] { return capture.attempts >= 1; }));

    // A second device in another format becomes the default: the capture moves there without a status.
    auto headphones = pa.pactl({"load-module", "module-null-sink", "sink_name=headphones", "format=s16le",
                                "rate=44100", "channels=1"});
    ASSERT_TRUE(headphones) << headphones.error().message();
    ASSERT_TRUE(pa.pactl({"set-default-sink", "headphones"}));
    ASSERT_TRUE(capture.collect_until([&] { return capture.attempts >= 2; }));
    const auto tone = write_tone(pa.dir() / "tone.raw", 44100, 1, 0.2, 3);
    auto player = pa.play("headphones", tone, 44100, 1);
    ASSERT_TRUE(player) << player.error().message();
    ASSERT_TRUE(capture.collect_until([&] { return capture.loud_packets() >= 25; })) << pa.log();
    EXPECT_TRUE(capture.statuses.empty());
    expect_1khz_at_half_scale(steady_tone(capture.packets));
    player->stop();

    // Every device goes: reported once, however often the retries fail.
    ASSERT_TRUE(pa.pactl({"unload-module", "module-null-sink"}));
    ASSERT_TRUE(capture.collect_until([&] { return !capture.statuses.empty(); }));
    EXPECT_EQ(capture.statuses, (std::vector<SoundStatus>{{false, loopback::kNoOutputText}}));
    const int failed_attempts = capture.attempts;
    ASSERT_TRUE(capture.collect_until([&] { return capture.attempts >= failed_attempts + 2; }));
    EXPECT_EQ(capture.statuses.size(), 1u);

    // A device comes back: capture is available again, said once.
    ASSERT_TRUE(pa.pactl({"load-module", "module-null-sink", "sink_name=monitor_speakers"}));
    ASSERT_TRUE(capture.collect_until([&] { return capture.statuses.size() >= 2; }));
    EXPECT_EQ(capture.statuses[1], (SoundStatus{true, ""}));
    const int attempts = capture.attempts;
    auto more = pa.play("monitor_speakers", write_tone(pa.dir() / "tone2.raw", 44100, 2, 0, 2), 44100, 2);
    ASSERT_TRUE(more);
    const std::size_t before = capture.loud_packets();
    ASSERT_TRUE(capture.collect_until([&] { return capture.loud_packets() >= before + 5; }));
    EXPECT_EQ(capture.attempts, attempts);
    EXPECT_EQ(capture.statuses.size(), 2u);
}

TEST(PulseLoopback, EndsFiveSecondsAfterTheLastDemand) {
    auto server = PulseServer::start({"sink_name=speakers format=s16le rate=48000 channels=2"});
    ASSERT_TRUE(server) << server.error().message();
    SteppableClock clock;
    {
        SoundCapture capture((*server)->address(), clock);
        auto player = (*server)->play("speakers", write_tone((*server)->dir() / "tone.raw", 48000, 2, 0, 3), 48000, 2);
        ASSERT_TRUE(player);
        ASSERT_TRUE(capture.collect_until([&] { return capture.packets.size() >= 5; }));
        capture.shared().demand();
        clock.advance(4s);
        std::this_thread::sleep_for(50ms);  // several passes of the thread
        EXPECT_TRUE(capture.shared().running());
        clock.advance(1s);  // 5 s and a moment since the last demand
        ASSERT_TRUE(capture.collect_until([&] { return !capture.shared().running(); }, false));
    }
    // A new thread numbers its packets from 0 again.
    SoundCapture again((*server)->address(), clock);
    auto player = (*server)->play("speakers", write_tone((*server)->dir() / "tone.raw", 48000, 2, 0, 3), 48000, 2);
    ASSERT_TRUE(player);
    ASSERT_TRUE(again.collect_until([&] { return !again.packets.empty(); }));
    EXPECT_EQ(again.packets[0].sequence, 0u);
    EXPECT_EQ(again.packets[0].discontinuity, 1);
}

TEST(PulseLoopback, NoServerIsReportedAsACaptureFailure) {
    velmora::test::TempDir dir;
    SoundCapture capture("unix:" + (dir / "nobody-listens").string());
    ASSERT_TRUE(capture.collect_until([&] { return !capture.statuses.empty(); }));
    EXPECT_EQ(capture.statuses[0].available, false);
    EXPECT_TRUE(capture.statuses[0].message.starts_with(loopback::kCaptureFailedText)) << capture.statuses[0].message;
    EXPECT_NE(capture.statuses[0].message.find("sound server"), std::string::npos) << capture.statuses[0].message;
}

}  // namespace
}  // namespace velmora::platform::pulse
