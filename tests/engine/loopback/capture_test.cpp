#include <gtest/gtest.h>

#include "engine/loopback/capture.hpp"
#include "scripted_sound.hpp"
#include "support/sound_packets.hpp"

namespace velmora::loopback {
namespace {

using namespace std::chrono_literals;
using test::ScriptedSound;
using velmora::test::decode_sound_packet;
using velmora::test::DecodedPacket;

std::vector<DecodedPacket> decoded(const ScriptedSound& s) {
    std::vector<DecodedPacket> out;
    for (const auto& p : s.packets) {
        auto d = decode_sound_packet(p.bytes);
        EXPECT_TRUE(d);
        if (d) out.push_back(std::move(*d));
    }
    return out;
}

const SoundStatus kAvailable{true, ""};
const SoundStatus kNoOutput{false, kNoOutputText};

TEST(SoundThread, CapturesUntilFiveSecondsAfterTheLastDemand) {
    ScriptedSound s;
    s.demand_until = 1000ms;
    const auto ended = s.run();
    // The last demand came at 990 ms; the thread ends within one pass of 5 s after it.
    EXPECT_GE(ended, 5990ms);
    EXPECT_LE(ended, 6000ms);
    EXPECT_FALSE(s.shared->running());
    EXPECT_TRUE(s.statuses.empty());
    EXPECT_EQ(s.attempts, 1);

    const auto packets = decoded(s);
    // 6 s of a steady level: 150 blocks, each one loud.
    ASSERT_GE(packets.size(), 148u);
    for (std::size_t i = 0; i < packets.size(); ++i) {
        EXPECT_EQ(packets[i].sequence, i);
        EXPECT_EQ(packets[i].discontinuity, i == 0 ? 1 : 0) << i;
        EXPECT_EQ(packets[i].samples.size(), 960u);
    }
    EXPECT_NEAR(packets.back().samples.back(), 16384, 200);
}

TEST(SoundThread, ALastDemandInTheFutureCountsAsRecent) {
    ScriptedSound s;
    s.demand_until = -10s;  // no request ever asks again
    s.clock.advance(-3s);   // the record's creation time now lies 3 s ahead
    EXPECT_EQ(s.run(), 5000ms);
}

TEST(SoundThread, TheStopFlagEndsItWithinOnePass) {
    ScriptedSound s;
    s.demand_until = 60s;
    s.at(730ms, [&] { s.shared->request_stop(); });
    EXPECT_LE(s.run(), 740ms);
    EXPECT_FALSE(s.shared->running());
}

TEST(SoundThread, AGateThatRefusesAtTheStartIsReported) {
    ScriptedSound s;
    s.gate = [] { return Status(fail("locked")); };
    EXPECT_EQ(s.run(), 0ms);
    EXPECT_EQ(s.status_list(), (std::vector<SoundStatus>{{false, kNotAvailableText}}));
    EXPECT_EQ(s.attempts, 0);
    EXPECT_FALSE(s.shared->running());
}

TEST(SoundThread, AGateThatRefusesDuringCaptureEndsItQuietly) {
    ScriptedSound s;
    s.demand_until = 60s;
    bool open = true;
    s.gate = [&] { return open ? Status{} : Status(fail("locked")); };
    s.at(2500ms, [&] { open = false; });
    const auto ended = s.run();
    EXPECT_GE(ended, 2500ms);
    EXPECT_LE(ended, 3010ms);  // found at the next check, once a second
    EXPECT_TRUE(s.statuses.empty());
}

TEST(SoundThread, NoPlaybackDeviceIsReportedOncePerStreak) {
    ScriptedSound s;
    s.demand_until = 60s;
    s.default_id.reset();
    s.at(7s, [&] { s.default_id = "speakers"; });
    s.at(9s, [&] { s.default_id.reset(); });  // gone again: the id check restarts, the start fails
    s.at(14s, [&] { s.shared->request_stop(); });
    s.run();

    EXPECT_EQ(s.status_list(), (std::vector<SoundStatus>{kNoOutput, kAvailable, kNoOutput}));
    // Retried every 2 s (a slice at a time), found at 8 s, lost at the 9 s check.
    ASSERT_GE(s.attempt_times.size(), 6u);
    EXPECT_EQ(s.attempt_times[0], 0ms);
    EXPECT_EQ(s.attempt_times[1], 2000ms);
    EXPECT_EQ(s.attempt_times[2], 4000ms);
    EXPECT_EQ(s.attempt_times[3], 6000ms);
    EXPECT_EQ(s.attempt_times[4], 8000ms);
    EXPECT_GE(s.attempt_times[5], 9000ms);
    EXPECT_LE(s.attempt_times[5], 9010ms);
    EXPECT_EQ(s.statuses[1].at, 8000ms);

    const auto packets = decoded(s);
    ASSERT_FALSE(packets.empty());
    EXPECT_EQ(packets.front().sequence, 0u);
    EXPECT_EQ(packets.front().discontinuity, 1);
}

TEST(SoundThread, ADefaultDeviceChangeRestartsWithoutAStatusOrAWait) {
    ScriptedSound s;
    s.demand_until = 3s;
    s.at(1500ms, [&] { s.default_id = "headphones"; });
    s.at(2500ms, [&] { s.invalidate = true; });
    s.at(3s, [&] { s.shared->request_stop(); });
    s.run();

    EXPECT_TRUE(s.statuses.empty());
    ASSERT_EQ(s.attempt_times.size(), 3u);
    EXPECT_GE(s.attempt_times[1], 2000ms);  // the next check after the change
    EXPECT_LE(s.attempt_times[1], 2010ms);
    EXPECT_GE(s.attempt_times[2], 2500ms);  // at once after the device went away
    EXPECT_LE(s.attempt_times[2], 2510ms);
    EXPECT_EQ(s.stops, 2);

    // The sequence runs on across restarts; each restart marks the next packet.
    const auto packets = decoded(s);
    int marked = 0;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        EXPECT_EQ(packets[i].sequence, i);
        marked += packets[i].discontinuity;
    }
    EXPECT_EQ(marked, 3);
}

TEST(SoundThread, CaptureFailuresAreReportedAgainAfterCapturing) {
    ScriptedSound s;
    s.demand_until = 60s;
    s.at(1s, [&] { s.read_error = Error("Broken pipe"); });
    s.at(1500ms, [&] { s.open_error = Error("Server busy"); });  // the retry at 3 s fails too: not reported
    s.at(4s, [&] { s.open_error.reset(); });
    s.at(6s, [&] { s.read_error = Error("Broken again"); });
    s.at(7s, [&] { s.shared->request_stop(); });
    s.run();

    const std::string failed = kCaptureFailedText;
    EXPECT_EQ(s.status_list(), (std::vector<SoundStatus>{
                                   {false, failed + "Broken pipe"}, kAvailable, {false, failed + "Broken again"}}));
    // The failure at 1 s is retried after 2 s, that failure after 2 s more; the one at 6 s waits into the stop.
    EXPECT_EQ(s.attempt_times, (std::vector<std::chrono::milliseconds>{0ms, 3000ms, 5000ms}));
}

TEST(SoundThread, AnUnsupportedMixFormatIsReported) {
    struct Case {
        MixFormat format;
        const char* text;
    };
    using E = MixFormat::Encoding;
    const Case cases[] = {
        {{E::pcm, 24, 6, 48000, 17}, kUnsupportedFormatText},
        {{E::pcm, 8, 2, 48000, 2}, kUnsupportedSampleSizeText},
        {{E::ieee_float, 64, 2, 48000, 16}, kUnsupportedSampleSizeText},
        {{E::other, 16, 2, 48000, 4}, kUnsupportedFormatText},
    };
    for (const Case& c : cases) {
        ScriptedSound s;
        s.format = c.format;
        s.demand_until = 0ms;
        s.run();
        EXPECT_EQ(s.status_list(), (std::vector<SoundStatus>{{false, std::string(kCaptureFailedText) + c.text}}));
        EXPECT_EQ(s.starts, 0);
    }
}

TEST(SoundThread, APauseOfDataDropsThePartBlock) {
    ScriptedSound s;
    s.format = {MixFormat::Encoding::pcm, 16, 1, 24000, 2};
    s.demand_until = 60s;
    // Seen at the passes of 1020 and 1170 ms: the 26th block has 10 ms when the data stops for 150 ms.
    s.at(1015ms, [&] { s.producing = false; });
    s.at(1165ms, [&] { s.producing = true; });
    s.at(2s, [&] { s.shared->request_stop(); });
    s.run();
    const auto packets = decoded(s);
    ASSERT_GT(packets.size(), 26u);
    EXPECT_EQ(packets[25].discontinuity, 1);
    for (std::size_t i = 1; i < packets.size(); ++i) {
        if (i != 25) {
            EXPECT_EQ(packets[i].discontinuity, 0) << i;
        }
    }
    // Those 10 ms never went out: the marked packet is 40 ms of sound from 1160 ms on (not 30 ms more).
    EXPECT_EQ(s.packets[25].at, 1200ms);
}

TEST(SoundThread, DataFlaggedSilentIsSilence) {
    ScriptedSound s;
    s.silent_flag = true;
    s.demand_until = 60s;
    s.at(1s, [&] { s.shared->request_stop(); });
    s.run();
    const auto packets = decoded(s);
    ASSERT_EQ(packets.size(), 3u);  // then silence goes unsent
    for (const auto& p : packets)
        for (auto v : p.samples) EXPECT_EQ(v, 0);
}

TEST(SoundFormat, DecidesTheSampleFormat) {
    using E = MixFormat::Encoding;
    using audio::SampleFormat;
    struct Case {
        MixFormat format;
        std::optional<SampleFormat> want;
        const char* error;
    };
    const Case cases[] = {
        {{E::pcm, 16, 2, 44100, 4}, SampleFormat::Int16, nullptr},
        {{E::pcm, 24, 6, 48000, 18}, SampleFormat::Int24, nullptr},
        {{E::pcm, 32, 1, 8000, 4}, SampleFormat::Int32, nullptr},
        {{E::ieee_float, 32, 32, 384000, 128}, SampleFormat::Float32, nullptr},
        {{E::pcm, 24, 6, 48000, 24}, std::nullopt, kUnsupportedFormatText},
        {{E::pcm, 12, 2, 48000, 4}, std::nullopt, kUnsupportedSampleSizeText},
        {{E::ieee_float, 16, 2, 48000, 4}, std::nullopt, kUnsupportedSampleSizeText},
        {{E::ieee_float, 32, 0, 48000, 0}, std::nullopt, kUnsupportedFormatText},
        {{E::ieee_float, 32, 33, 48000, 132}, std::nullopt, kUnsupportedFormatText},
        {{E::ieee_float, 32, 2, 7999, 8}, std::nullopt, kUnsupportedFormatText},
        {{E::ieee_float, 32, 2, 384001, 8}, std::nullopt, kUnsupportedFormatText},
        {{E::other, 32, 2, 48000, 8}, std::nullopt, kUnsupportedFormatText},
    };
    for (const Case& c : cases) {
        const auto got = decide_format(c.format);
        if (c.want) {
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(*got, *c.want);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message(), c.error);
        }
    }
}

// An extensible record is read by its sub-format when its size field holds the extension and its
// sub-format is a plain tag on the base GUID; then the plain rules apply, container size and all.
TEST(SoundFormat, DecidesTheSampleFormatOfAnExtensibleRecord) {
    using E = MixFormat::Encoding;
    using audio::SampleFormat;
    const auto tagged = [](std::uint32_t tag) {
        SubFormat g = kSubFormatBase;
        g.data1 = tag;
        return g;
    };
    const auto extensible = [](std::uint16_t bits, std::uint16_t channels, std::uint32_t rate, std::uint16_t align,
                               std::uint16_t size, SubFormat g) {
        return MixFormat{E::extensible, bits, channels, rate, align, size, g};
    };
    SubFormat second = tagged(kTagPcm), third = tagged(kTagPcm), last = tagged(kTagPcm), first_tail = tagged(kTagPcm);
    second.data2 = 1;
    third.data3 = 0x11;
    last.data4[7] = 0x70;
    first_tail.data4[0] = 0x00;
    struct Case {
        const char* what;
        MixFormat format;
        std::optional<SampleFormat> want;
        const char* error;
    };
    const Case cases[] = {
        {"PCM 16", extensible(16, 2, 48000, 4, 22, tagged(kTagPcm)), SampleFormat::Int16, nullptr},
        {"PCM 24", extensible(24, 6, 44100, 18, 22, tagged(kTagPcm)), SampleFormat::Int24, nullptr},
        {"PCM 32", extensible(32, 8, 96000, 32, 22, tagged(kTagPcm)), SampleFormat::Int32, nullptr},
        {"float 32", extensible(32, 2, 48000, 8, 22, tagged(kTagIeeeFloat)), SampleFormat::Float32, nullptr},
        {"a size field above 22", extensible(32, 2, 48000, 8, 30, tagged(kTagIeeeFloat)), SampleFormat::Float32, nullptr},
        {"a size field of 21", extensible(32, 2, 48000, 8, 21, tagged(kTagIeeeFloat)), std::nullopt, kUnsupportedFormatText},
        {"a size field of 0", extensible(16, 2, 48000, 4, 0, tagged(kTagPcm)), std::nullopt, kUnsupportedFormatText},
        {"PCM of 8 bits", extensible(8, 2, 48000, 2, 22, tagged(kTagPcm)), std::nullopt, kUnsupportedSampleSizeText},
        {"float of 64 bits", extensible(64, 2, 48000, 16, 22, tagged(kTagIeeeFloat)), std::nullopt,
         kUnsupportedSampleSizeText},
        {"another tag", extensible(16, 2, 48000, 4, 22, tagged(2)), std::nullopt, kUnsupportedFormatText},
        {"the extensible tag itself", extensible(16, 2, 48000, 4, 22, tagged(0xFFFE)), std::nullopt,
         kUnsupportedFormatText},
        {"another second field", extensible(16, 2, 48000, 4, 22, second), std::nullopt, kUnsupportedFormatText},
        {"another third field", extensible(16, 2, 48000, 4, 22, third), std::nullopt, kUnsupportedFormatText},
        {"another last byte", extensible(16, 2, 48000, 4, 22, last), std::nullopt, kUnsupportedFormatText},
        {"another first tail byte", extensible(16, 2, 48000, 4, 22, first_tail), std::nullopt, kUnsupportedFormatText},
        {"a wrong block alignment", extensible(32, 2, 48000, 6, 22, tagged(kTagPcm)), std::nullopt,
         kUnsupportedFormatText},
        {"33 channels", extensible(16, 33, 48000, 66, 22, tagged(kTagPcm)), std::nullopt, kUnsupportedFormatText},
        {"a rate below 8000", extensible(16, 1, 7999, 2, 22, tagged(kTagPcm)), std::nullopt, kUnsupportedFormatText},
        // A plain record's size field and sub-format mean nothing.
        {"a plain record", MixFormat{E::pcm, 16, 2, 48000, 4, 0, SubFormat{}}, SampleFormat::Int16, nullptr},
    };
    for (const Case& c : cases) {
        const auto got = decide_format(c.format);
        if (c.want) {
            ASSERT_TRUE(got) << c.what << ": " << got.error().message();
            EXPECT_EQ(*got, *c.want) << c.what;
        } else {
            ASSERT_FALSE(got) << c.what;
            EXPECT_EQ(got.error().message(), c.error) << c.what;
        }
    }
}

}  // namespace
}  // namespace velmora::loopback
