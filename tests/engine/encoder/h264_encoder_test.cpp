// The encoder's transform logic against scripted transforms: asynchronous
// credits, refusals, keyframe prefixes, output limits, rate control and
// candidate choice, none of which the synchronous software encoder shows.

#include <gtest/gtest.h>

#include "engine/encoder/h264_encoder.hpp"
#include "engine/video/frame_header.hpp"
#include "tests/engine/encoder/scripted_transform.hpp"

namespace velmora::encoder {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using scripted::Entry;
using scripted::Script;
using scripted::ScriptedOutput;
using scripted::ScriptedRegistry;

// Every test shapes its candidates through the registry and the scripts that add returns. Scripts
// are shared with the live transforms, so a flag changed after the encoder is made takes effect on
// its next call.
class EncoderLogic : public ::testing::Test {
protected:
    std::shared_ptr<ScriptedRegistry> registry = std::make_shared<ScriptedRegistry>();
    ManualClock clock;
    std::chrono::microseconds slept{0};

    // The returned script is the one its transforms use, so it serves both to steer them and to
    // read back what they were asked.
    std::shared_ptr<Script> add(bool hardware, std::optional<std::string> name = "Scripted") {
        auto s = std::make_shared<Script>();
        registry->entries.push_back({hardware, std::move(name), s});
        return s;
    }
    // Starts a new session on each call, so no cached candidate carries over from an earlier
    // encoder. An unset width selects 64x32, the size that picture() fits.
    Result<H264Encoder> make(EncoderConfig config = {}) {
        if (config.width == 0) config.width = 64, config.height = 32;
        return make(*MediaFoundation::start(registry), config);
    }
    // Takes the session from the caller, for tests that make several encoders from one candidate
    // cache.
    Result<H264Encoder> make(std::shared_ptr<MediaFoundation> session, EncoderConfig config) {
        return H264Encoder::create(std::move(session), config, env());
    }
    // Sleeping only adds to slept and moves the manual clock, so waits run out without real delay.
    // The callback and the clock pointer refer to the fixture, so an encoder must not outlive it.
    EncoderEnv env() {
        return EncoderEnv{&clock, [this](std::chrono::microseconds d) {
                              slept += d;
                              clock.advance(d);
                          }};
    }
    static Bytes picture() { return Bytes(64 * 32 * 3 / 2, 0x80); }
};

TEST_F(EncoderLogic, GopSizesAndWaitBudgets) {
    // At 30 frames a second these are 3600, 300 and 60 seconds' worth of frames, tried from the
    // longest down.
    EXPECT_EQ(gop_sizes(30, 3600), (std::array<std::uint32_t, 3>{108'000, 9'000, 1'800}));
    // With an interval of zero, all three choices become one second of frames.
    EXPECT_EQ(gop_sizes(30, 0), (std::array<std::uint32_t, 3>{30, 30, 30}));
    // 120 times this interval does not fit in 32 bits, so the size is held at the largest value
    // instead of wrapping.
    EXPECT_EQ(gop_sizes(120, 0xFFFFFFFF)[0], 0xFFFFFFFFu);
    EXPECT_EQ(wait_budget(100), 10ms);
    // The budget is one frame interval held between 8 and 50 ms: 200 frames a second would give 5
    // ms and is raised, 10 would give 100 ms and is cut.
    EXPECT_EQ(wait_budget(200), 8ms);
    EXPECT_EQ(wait_budget(10), 50ms);
    EXPECT_EQ(wait_budget(1), 50ms);

    for (auto [limit, want] : {std::pair{0xFFFFFFFFu, 108'000u}, {9'000u, 9'000u}, {1'800u, 1'800u}}) {
        registry->entries.clear();
        auto s = add(false);
        s->max_gop = limit;
        EncoderConfig config;
        config.width = 1920, config.height = 1080, config.frame_rate = 30;
        ASSERT_TRUE(make(config));
        // The scripted codec records a value only after accepting it, so the list shows the first
        // size that passed. With a limit of 9,000, the 108,000 is refused and leaves no trace.
        EXPECT_EQ(s->values(CodecProperty::gop_size), (std::vector<std::uint32_t>{want}));
    }
    // A transform that refuses every GOP size is still used.
    registry->entries.clear();
    add(false)->max_gop = 10;
    EXPECT_TRUE(make());
}

TEST_F(EncoderLogic, RateControlAndProfiles) {
    auto hw = add(true);
    EncoderConfig config;
    config.width = 64, config.height = 32, config.bitrate = 100'000'000;
    config.device_manager = nullptr;
    auto e = make(config);
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->hardware());
    EXPECT_EQ(hw->values(CodecProperty::rate_control_mode), (std::vector<std::uint32_t>{1}));
    // The peak is one and a half times the mean: 100,000,000 gives 150,000,000.
    EXPECT_EQ(hw->values(CodecProperty::max_bit_rate), (std::vector<std::uint32_t>{150'000'000}));
    EXPECT_EQ(hw->values(CodecProperty::mean_bit_rate), (std::vector<std::uint32_t>{100'000'000}));
    EXPECT_EQ(hw->output_types.back().profile, kProfileHigh);
    EXPECT_EQ(hw->values(CodecProperty::low_latency_mode), (std::vector<std::uint32_t>{1}));
    EXPECT_EQ(hw->values(CodecProperty::default_b_picture_count), (std::vector<std::uint32_t>{0}));
    EXPECT_EQ(hw->values(CodecProperty::scenario_info), (std::vector<std::uint32_t>{1}));

    registry->entries.clear();
    auto refusing = add(true);
    refusing->refuse_peak_rate = true;
    refusing->refuse_high_profile = true;
    ASSERT_TRUE(make());
    // Mode 1 was tried and refused, so the only recorded mode is the fallback 0. The High profile
    // gives way to Baseline in the same manner, without failing creation.
    EXPECT_EQ(refusing->values(CodecProperty::rate_control_mode), (std::vector<std::uint32_t>{0}));
    EXPECT_EQ(refusing->output_types.back().profile, kProfileBaseline);

    registry->entries.clear();
    auto sw = add(false);
    ASSERT_TRUE(make());
    EXPECT_EQ(sw->values(CodecProperty::rate_control_mode), (std::vector<std::uint32_t>{0}));
    // A software candidate goes straight to mode 0 and is given no peak rate, even though its
    // script refuses nothing.
    EXPECT_TRUE(sw->values(CodecProperty::max_bit_rate).empty());
    EXPECT_EQ(sw->output_types.back().profile, kProfileBaseline);
    EXPECT_EQ(sw->output_types.back().average_bitrate, 8'000'000u);
    // Both messages are sent while the encoder is created, in this order and before any picture.
    EXPECT_EQ(sw->messages, (std::vector<Message>{Message::begin_streaming, Message::start_of_stream}));
}

TEST_F(EncoderLogic, SetBitrate) {
    auto hw = add(true);
    auto e = make();
    ASSERT_TRUE(e);
    // Drops what creation recorded, so the next check sees only what set_bitrate does.
    hw->properties.clear();
    EXPECT_TRUE(e->set_bitrate(8'000'000));  // the current value: nothing is touched
    EXPECT_TRUE(hw->properties.empty());
    // Requests are held between 100,000 and 100,000,000 and still succeed. The peak follows the
    // held value, not the requested 200,000,000.
    EXPECT_TRUE(e->set_bitrate(50'000));
    EXPECT_EQ(e->bitrate(), 100'000u);
    EXPECT_TRUE(e->set_bitrate(200'000'000));
    EXPECT_EQ(e->bitrate(), 100'000'000u);
    EXPECT_EQ(hw->values(CodecProperty::max_bit_rate).back(), 150'000'000u);
    hw->refuse_mean_bitrate = true;
    EXPECT_FALSE(e->set_bitrate(5'000'000));
    // A refused change leaves the reported bitrate at the last accepted value.
    EXPECT_EQ(e->bitrate(), 100'000'000u);

    registry->entries.clear();
    add(false)->has_codec = false;
    auto plain = make();
    ASSERT_TRUE(plain);
    // Without a codec interface an encoder can still be created, but its bitrate cannot be changed
    // later.
    EXPECT_FALSE(plain->set_bitrate(5'000'000));
}

TEST_F(EncoderLogic, CandidatesAndTheirNames) {
    EXPECT_EQ(make().error().message(), "No usable Windows H.264 encoder: no H.264 encoder registered");

    auto hw = add(true, std::nullopt);
    hw->fail_activation = true;
    auto sw = add(false, std::string(300, 'x'));
    sw->streams = {2, 1};
    // The message carries the failure of the last candidate tried, here the software one after the
    // hardware one. Its 300-character name is replaced by the general one.
    EXPECT_EQ(make().error().message(),
              "No usable Windows H.264 encoder: Windows H.264 encoder: Encoder stream layout is unsupported");
    // Shut down once even though its activation failed, so a failed candidate is released as well.
    EXPECT_EQ(hw->shutdowns, 1);
    EXPECT_EQ(sw->shutdowns, 1);
    const auto names = enumerate_encoders(*registry, true);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0].name, "Hardware H.264 encoder");
    EXPECT_TRUE(names[0].hardware);
    EXPECT_EQ(names[1].name, "Windows H.264 encoder");
    EXPECT_EQ(enumerate_encoders(*registry, false).size(), 1u);
}

TEST_F(EncoderLogic, HardwareNotAllowedAndUsedCandidates) {
    auto hw = add(true, "GPU");
    auto sw = add(false, "CPU");
    auto session = *MediaFoundation::start(registry);
    EncoderConfig config;
    config.width = 64, config.height = 32;
    auto first = make(session, config);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->name(), "GPU");
    // One enumeration for hardware and one for software.
    EXPECT_EQ(registry->enumerations, 2);  // the cache was filled once

    config.hardware_allowed = false;
    auto second = make(session, config);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->name(), "CPU");
    // Still 1: with hardware disallowed, the cached GPU entry is passed over without being
    // activated.
    EXPECT_EQ(hw->activations, 1);
    EXPECT_EQ(registry->enumerations, 2);  // the cached software candidate was unused

    // Every cached candidate has been used now: a fresh enumeration serves, not stored.
    config.hardware_allowed = true;
    auto third = make(session, config);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->name(), "GPU");
    // The fresh pass asks for both kinds again, which adds two to the count.
    EXPECT_EQ(registry->enumerations, 4);
    EXPECT_EQ(hw->activations, 2);
}

TEST_F(EncoderLogic, SynchronousTransformThatRefusesTwiceDropsThePicture) {
    auto s = add(false);
    auto e = make();
    ASSERT_TRUE(e);
    s->produce_on_input = false;
    s->outputs.push_back({});  // one frame already waiting
    // The first refusal makes the encoder drain the waiting frame and try again; the second makes
    // it give up on the picture. The call still succeeds and returns the drained frame.
    s->refuse_input = 2;
    auto frames = e->encode_nv12(picture(), 1000);
    ASSERT_TRUE(frames) << frames.error().message();
    EXPECT_EQ(frames->size(), 1u);
    EXPECT_TRUE(s->inputs.empty());
    // A dropped picture must not be remembered, or a later repeat would send one the transform
    // never took.
    EXPECT_FALSE(e->has_previous_input());
    // The keyframe asked for with the dropped picture goes with the next one.
    EXPECT_TRUE(e->keyframe_requested());
    s->produce_on_input = true;
    auto next = e->encode_nv12(picture(), 2000);
    ASSERT_TRUE(next);
    ASSERT_EQ(next->size(), 1u);
    EXPECT_TRUE(video::FrameHeader::read(next->front())->keyframe());

    // Refused once, accepted after a drain.
    s->refuse_input = 1;
    auto once = e->encode_nv12(picture(), 3000);
    ASSERT_TRUE(once);
    EXPECT_EQ(once->size(), 1u);
    // The pictures of times 2000 and 3000. The one refused twice was never recorded.
    EXPECT_EQ(s->inputs.size(), 2u);
}

TEST_F(EncoderLogic, AsynchronousCredits) {
    auto s = add(false);
    s->async = true;
    EncoderConfig config;
    config.width = 64, config.height = 32, config.frame_rate = 30;
    auto e = make(config);
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->asynchronous());
    EXPECT_EQ(e->need_input_credits(), 0u);

    // No credit: wait one frame interval, polling every 250 µs, and submit nothing.
    auto none = e->encode_nv12(picture(), 0);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_TRUE(s->inputs.empty());
    // In whole steps of 250 µs the wait ends after 134 sleeps, at 33,500 µs, since 133 give only
    // 33,250. The upper bound leaves room for that one extra step.
    EXPECT_GE(slept, 33'333us);
    EXPECT_LE(slept, 33'333us + 250us);

    // A credit: the picture goes in, the output event arrives and its frame is drained.
    s->events.push_back({kEventNeedInput, {}});
    slept = {};
    auto one = e->encode_nv12(picture(), 33'333);
    ASSERT_TRUE(one);
    ASSERT_EQ(one->size(), 1u);
    EXPECT_EQ(s->inputs.size(), 1u);
    EXPECT_EQ(e->need_input_credits(), 0u);
    // Accepting the picture queued an output event, and draining its frame used that credit up, so
    // both counts are back at zero without any sleep.
    EXPECT_EQ(e->have_output_credits(), 0u);
    EXPECT_EQ(video::FrameHeader::read(one->front())->sample_time_us, 33'333u);
    EXPECT_EQ(slept, 0us);

    // Credits are held to 8.
    for (int i = 0; i < 20; ++i) s->events.push_back({kEventNeedInput, {}});
    // No output events are queued from here on, so the credit count depends on the input events
    // alone.
    s->produce_on_input = false;
    ASSERT_TRUE(e->encode_nv12(picture(), 66'666));
    EXPECT_EQ(e->need_input_credits(), 7u);  // 8 received within one pump of 64, one used

    // An output event whose frame never comes, then a failing event.
    s->events.push_back({kEventNeedInput, {}});
    s->events.push_back({0, Status(std::unexpected(Error("device lost")))});
    EXPECT_EQ(e->encode_nv12(picture(), 99'999).error().message(), "device lost");
}

TEST_F(EncoderLogic, KeyframesGetTheSequenceHeaderWhenTheyLackOne) {
    auto s = add(false);
    // An SPS (type 7) followed by a PPS (type 8), each behind a four-byte start code, 12 bytes in
    // all.
    s->sequence_header = {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE};
    auto e = make();
    ASSERT_TRUE(e);
    s->produce_on_input = false;

    // Queues one output and returns the encoded bytes without the frame header. A repeat needs an
    // earlier picture, so the first use sends a real one. If no frame comes out the result is
    // empty and the comparison fails.
    auto frame_for = [&](ScriptedOutput o) {
        s->outputs.push_back(o);
        auto frames = e->repeat_frame(0, 20);
        if (!e->has_previous_input()) frames = e->encode_nv12(picture(), 0);
        EXPECT_TRUE(frames) << frames.error().message();
        return frames && !frames->empty() ? Bytes(frames->front().begin() + video::kFrameHeaderSize,
                                                  frames->front().end())
                                          : Bytes{};
    };
    const Bytes idr = {0, 0, 0, 1, 0x65, 0x88};
    Bytes with_prefix = s->sequence_header;
    with_prefix.insert(with_prefix.end(), idr.begin(), idr.end());
    EXPECT_EQ(frame_for({Output::sample, idr, true}), with_prefix);

    // The SPS here comes second, behind another NAL unit and a three-byte start code, and still
    // counts as present.
    Bytes has_sps = {0, 0, 0, 1, 0x09, 0x10, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x65};
    EXPECT_EQ(frame_for({Output::sample, has_sps, true}), has_sps);
    Bytes late_sps(300, 0xAB);
    late_sps[0] = 0, late_sps[1] = 0, late_sps[2] = 0, late_sps[3] = 1;
    late_sps[280] = 0, late_sps[281] = 0, late_sps[282] = 1, late_sps[283] = 0x67;
    // An SPS starting at byte 280 is beyond the part that is searched, so the header is added all
    // the same: 300 + 12 = 312 bytes.
    EXPECT_EQ(frame_for({Output::sample, late_sps, true}).size(), late_sps.size() + s->sequence_header.size());
    // Not a keyframe: no prefix.
    EXPECT_EQ(frame_for({Output::sample, idr, false}), idr);
    // A header that is not Annex B is not used.
    s->sequence_header = {0x67, 0x42};
    // The header was replaced after the encoder was made and the change shows, so it is read from
    // the transform again, not kept from creation.
    EXPECT_EQ(frame_for({Output::sample, idr, true}), idr);
}

TEST_F(EncoderLogic, OutputChecks) {
    auto s = add(false);
    s->stream_size = 17 * 1024 * 1024;
    auto big = make();
    ASSERT_TRUE(big);
    // The oversized buffer request does not stop creation; it is reported when a picture is
    // encoded.
    EXPECT_EQ(big->encode_nv12(picture(), 0).error().message(), "Encoder output exceeds bounds");

    registry->entries.clear();
    s = add(false);
    // The transform now brings its own samples, so an output can exceed the size it announced and
    // reach the encoder's check. The first one is a single byte over 8 MiB.
    s->provides = kOutputProvidesSamples;
    auto e = make();
    ASSERT_TRUE(e);
    s->produce_on_input = false;
    s->outputs.push_back({Output::sample, Bytes(8 * 1024 * 1024 + 1, 0)});
    EXPECT_EQ(e->encode_nv12(picture(), 0).error().message(), "Invalid encoded output buffer");
    ScriptedOutput null_sample;
    null_sample.null_sample = true;
    s->outputs.push_back(null_sample);
    EXPECT_EQ(e->encode_nv12(picture(), 0).error().message(), "Encoder returned no sample");
    s->outputs.push_back({Output::sample, Bytes{0, 1, 0x65}});
    // None of these errors ends the encoder: the same one goes on to take the next picture.
    EXPECT_EQ(e->encode_nv12(picture(), 0).error().message(), "Encoder did not produce Annex B H.264");
    // A stream change: the new output type is taken and draining goes on.
    s->outputs.push_back({Output::stream_change});
    s->outputs.push_back({});
    // Creation has already set the type at least once, so the check counts from here.
    const int sets = s->output_type_sets;
    auto frames = e->encode_nv12(picture(), 0);
    ASSERT_TRUE(frames);
    EXPECT_EQ(frames->size(), 1u);
    EXPECT_EQ(s->output_type_sets, sets + 1);
}

TEST_F(EncoderLogic, Textures) {
    struct Manager : gpu::DeviceManager {};
    auto s = add(true);
    s->d3d11_aware = true;
    EncoderConfig config;
    config.width = 64, config.height = 32;
    config.device_manager = std::make_shared<Manager>();
    auto e = make(config);
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->textures_accepted());
    // The null texture passes because the scripted transform records samples without looking at
    // their content.
    ASSERT_TRUE(e->encode_texture(nullptr, 5));
    ASSERT_EQ(s->inputs.size(), 1u);
    EXPECT_EQ(s->inputs[0]->length, 64u * 32 * 3 / 2);
    // Sample times are in units of 100 ns, so 5 µs becomes 50.
    EXPECT_EQ(s->inputs[0]->time, 50);

    registry->entries.clear();
    add(true)->d3d11_aware = true;
    config.device_manager = nullptr;
    auto without = make(config);
    ASSERT_TRUE(without);
    // Textures need both a transform that is aware of Direct3D 11 and a device manager; here the
    // manager is missing.
    EXPECT_FALSE(without->textures_accepted());
}

TEST_F(EncoderLogic, RepeatCapsTheQuantiser) {
    auto s = add(false);
    auto e = make();
    ASSERT_TRUE(e);
    ASSERT_TRUE(e->encode_nv12(picture(), 0));
    ASSERT_TRUE(e->repeat_frame(10, 5));
    ASSERT_TRUE(e->repeat_frame(20, 60));
    // Each repeat sets its cap and then puts 51 back. The caps are held between 10 and 51: 5
    // becomes 10 and 60 becomes 51, giving 10, 51 and then 51, 51.
    EXPECT_EQ(s->values(CodecProperty::max_qp), (std::vector<std::uint32_t>{10, 51, 51, 51}));
    EXPECT_EQ(s->inputs.size(), 3u);
    // Compares pointers: the same sample object is submitted again, not a copy of it.
    EXPECT_EQ(s->inputs[1], s->inputs[0]);  // the same picture again
    EXPECT_EQ(s->inputs[2]->time, 200);
}

TEST_F(EncoderLogic, InputPoolTakesThreeBuffersInTurn) {
    add(false);
    auto e = make();
    ASSERT_TRUE(e);
    auto a = *e->next_input_sample(), b = *e->next_input_sample(), c = *e->next_input_sample(),
         d = *e->next_input_sample();
    EXPECT_NE(a, b);
    EXPECT_NE(b, c);
    EXPECT_EQ(a, d);
    EXPECT_EQ(a->bytes.size(), 64u * 32 * 3 / 2);
    ASSERT_TRUE(e->reconfigure(128, 64, 30));
    auto fresh = *e->next_input_sample();
    // The test still holds the old sample, so the new one cannot merely share its address.
    EXPECT_NE(fresh, a);
    EXPECT_EQ(fresh->bytes.size(), 128u * 64 * 3 / 2);
}

TEST_F(EncoderLogic, ReconfigureInPlaceOrByActivatingAgain) {
    auto s = add(false);
    auto e = make();
    ASSERT_TRUE(e);
    ASSERT_TRUE(e->encode_nv12(picture(), 0));
    const std::uint64_t id = e->stream_id();
    ASSERT_TRUE(e->reconfigure(128, 64, 30));
    // The running transform took the new types, so no second activation was needed. The stream id
    // still rises and a keyframe is requested, as for a new stream.
    EXPECT_EQ(s->activations, 1);
    EXPECT_GT(e->stream_id(), id);
    EXPECT_TRUE(e->keyframe_requested());
    EXPECT_EQ(s->output_types.back().width, 128u);

    // Refused in place: the transform is shut down and activated again, and the new one takes the types.
    s->refuse_media_types_after_first = true;
    const std::uint64_t second = e->stream_id();
    ASSERT_TRUE(e->reconfigure(256, 64, 30));
    EXPECT_EQ(s->shutdowns, 1);
    EXPECT_EQ(s->activations, 2);
    EXPECT_EQ(e->width(), 256u);
    EXPECT_GT(e->stream_id(), second);
    auto frames = e->encode_nv12(Bytes(256 * 64 * 3 / 2), 0);
    ASSERT_TRUE(frames);
    EXPECT_EQ(frames->size(), 1u);

    // When activating again fails as well, the error comes back and the former size stays.
    s->fail_activation = true;
    EXPECT_EQ(e->reconfigure(512, 64, 30).error().message(), "cannot activate");
    // The width changes only once a reconfiguration has succeeded, so the failed request for 512
    // leaves no mark.
    EXPECT_EQ(e->width(), 256u);
}

}  // namespace
}  // namespace velmora::encoder
