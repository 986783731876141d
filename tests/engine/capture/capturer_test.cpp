// The capturer's state machine against a scripted backend, scripted
// encoders and a recording JPEG codec: source fallbacks, pacing, the one-way
// GPU and H.264 fallbacks, sharpening, full scale with its budget, and the
// two environment variables.

#include <gtest/gtest.h>

#include <cstdlib>

#include "engine/capture/capturer.hpp"
#include "engine/video/frame_header.hpp"
#include "tests/engine/capture/fake_backend.hpp"
#include "tests/engine/encoder/decode.hpp"
#include "tests/engine/encoder/scripted_transform.hpp"

namespace velmora::capture {
namespace {

using namespace std::chrono_literals;
using encoder::scripted::Script;
using encoder::scripted::ScriptedRegistry;
using testing::FakeBackend;

// Sets an environment variable for the life of the object.
class ScopedVariable {
public:
    // Keeps only the pointer, so the name must outlive the object. The destructor unsets the
    // variable instead of restoring an earlier value, which fits the fixture, because SetUp clears
    // both variables before each test.
    explicit ScopedVariable(const char* name) : name_(name) { ::setenv(name, "1", 1); }
    ~ScopedVariable() { ::unsetenv(name_); }

private:
    const char* name_;
};

// Records the quality and size of each picture and answers a JPEG-looking stream of `size` bytes.
struct CodecLog {
    std::vector<std::tuple<std::uint32_t, std::uint32_t, int>> pictures;  // width, height, quality
    // Tests change this between captures to make pictures cheap or expensive against the bitrate.
    std::size_t size = 100;
};

// Shares its log with the test through a shared pointer, because the codec itself is created by
// the capturer's factory and is out of the test's reach.
class RecordingCodec final : public jpeg::ImagingCodec {
public:
    explicit RecordingCodec(std::shared_ptr<CodecLog> log) : log_(std::move(log)) {}
    std::string name() const override { return "JPEG (recorded)"; }
    Result<std::size_t> encode(std::span<const std::uint8_t>, std::uint32_t w, std::uint32_t h, float quality,
                               std::span<std::uint8_t> stream) override {
        // Adding a half before the cast rounds to the nearest percent, so a float slightly below
        // 0.9 is still recorded as 90.
        log_->pictures.emplace_back(w, h, static_cast<int>(quality * 100 + 0.5f));
        std::fill_n(stream.begin(), log_->size, std::uint8_t{0});
        // FF D8 is the marker that opens a JPEG stream, and is what is_jpeg looks for. The size in
        // the log must therefore be at least 2.
        stream[0] = 0xFF, stream[1] = 0xD8;
        return log_->size;
    }
    // Asks for a little more room than encode fills, so the length that encode returns differs
    // from the buffer's size.
    std::size_t stream_size(std::uint32_t, std::uint32_t) const override { return log_->size + 16; }

private:
    std::shared_ptr<CodecLog> log_;
};

class CapturerMachine : public ::testing::Test {
protected:
    ManualClock clock;
    // Holds on to the clock above, so the clock must be declared first: members are built in the
    // order of declaration.
    FakeBackend screen{clock, 64, 48};
    std::shared_ptr<ScriptedRegistry> registry;  // none: x264
    std::shared_ptr<CodecLog> jpeg_log;          // none: libjpeg-turbo

    void SetUp() override {
        ::unsetenv(kNoGpuConversionVariable);
        ::unsetenv(kDiagnosticsVariable);
    }

    // Adds one encoder to the registry and returns its script, which the registry shares, so a
    // test can change the behaviour in the middle of a run. Call it before make(), which copies
    // the registry pointer as it is then; a null one stays null in that capturer.
    std::shared_ptr<Script> scripted_encoder(bool hardware, bool textures = false) {
        if (!registry) registry = std::make_shared<ScriptedRegistry>();
        auto s = std::make_shared<Script>();
        s->d3d11_aware = textures;
        registry->entries.push_back({hardware, "Scripted", s});
        return s;
    }
    // Call before make(), which installs the recording codec only if the log already exists.
    void record_jpeg() { jpeg_log = std::make_shared<CodecLog>(); }

    Capturer make(DisplayTarget target = {"Screen 1", 0, 0, 64, 48}) {
        CaptureOptions o;
        o.clock = &clock;
        // Sleeping moves the manual clock forward and takes no real time, so waits of many seconds
        // run at once and end at exact times.
        o.sleep = [this](std::chrono::microseconds d) { clock.advance(d); };
        o.encoders = registry;
        if (jpeg_log) o.imaging_codec = [log = jpeg_log] { return std::make_unique<RecordingCodec>(log); };
        return Capturer(screen, std::move(target), std::move(o));
    }
    static CaptureRequest h264(std::uint32_t wait_ms = 16) {
        CaptureRequest r;
        r.codec = Codec::h264;
        r.wait_ms = wait_ms;
        return r;
    }
    static CaptureRequest jpeg(std::uint32_t wait_ms = 16) {
        CaptureRequest r = h264(wait_ms);
        r.codec = Codec::jpeg;
        return r;
    }
    // A failed capture is reported but does not end the test; the caller gets an empty result. The
    // error is read only when the check fails, since gtest evaluates the streamed message only
    // then.
    CaptureMeta capture(Capturer& c, const CaptureRequest& r) {
        auto m = c.capture(r);
        EXPECT_TRUE(m) << m.error().chain();
        return m ? std::move(*m) : CaptureMeta{};
    }
    // JPEG at half scale with refinement, each call waiting 100 ms.
    static CaptureRequest refined_half() {
        CaptureRequest r = jpeg(100);
        r.scale = 50;
        r.refine = true;
        return r;
    }
    static bool is_jpeg(const Frame& f) { return f.size() > 2 && f[0] == 0xFF && f[1] == 0xD8; }
};

// The request is checked before the backend is touched, so neither a duplication set-up nor a
// screen copy takes place.
TEST_F(CapturerMachine, AnInvalidRequestChangesNothing) {
    Capturer c = make();
    CaptureRequest r = h264();
    r.fps = 0;
    auto m = c.capture(r);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(), "Invalid capture request");
    EXPECT_EQ(screen.set_ups, 0);
    EXPECT_EQ(screen.screen_copies, 0);
}

TEST_F(CapturerMachine, DuplicationFramesOnlyWhenTheScreenChanges) {
    Capturer c = make();
    CaptureMeta first = capture(c, h264());
    ASSERT_EQ(first.frames.size(), 1u);
    const auto header = video::FrameHeader::read(first.frames[0]);
    ASSERT_TRUE(header);
    EXPECT_TRUE(header->keyframe());
    EXPECT_EQ(header->width, 64);
    ASSERT_TRUE(first.info);
    EXPECT_EQ(first.info->encoder, "x264 (software)");
    EXPECT_EQ(first.info->width, 64u);
    EXPECT_FALSE(first.info->gpu);
    EXPECT_FALSE(first.info->hardware);
    EXPECT_FALSE(first.cursor);
    EXPECT_FALSE(first.screens);
    EXPECT_TRUE(c.has_duplication());

    CaptureMeta still = capture(c, h264());
    EXPECT_TRUE(still.frames.empty());
    // Encoder details come with a picture; a call that sends none leaves them out.
    EXPECT_FALSE(still.info);

    screen.change(10, 20, 0, 0, 255);
    CaptureMeta changed = capture(c, h264());
    ASSERT_EQ(changed.frames.size(), 1u);
    // Only the first picture had to be a keyframe. This one depends on it.
    EXPECT_FALSE(video::FrameHeader::read(changed.frames[0])->keyframe());
    EXPECT_EQ(screen.screen_copies, 0);  // plain copies never served
}

TEST_F(CapturerMachine, PlainCopiesServeUntilDuplicationCanBeSetUpAgain) {
    screen.fail_set_up = true;
    Capturer c = make();
    // A wait of 0 keeps these calls from moving the clock, so the advances below add up to exactly
    // 4900 and then 5000 ms after the failed set-up.
    CaptureMeta m = capture(c, h264(0));
    ASSERT_EQ(m.frames.size(), 1u);
    EXPECT_FALSE(c.has_duplication());
    EXPECT_TRUE(c.has_gdi());
    EXPECT_EQ(screen.set_ups, 1);

    clock.advance(4900ms);
    capture(c, h264(0));
    EXPECT_EQ(screen.set_ups, 1);  // not tried again before 5 seconds
    clock.advance(100ms);
    capture(c, h264(0));
    EXPECT_EQ(screen.set_ups, 2);

    screen.fail_set_up = false;
    // The failed second attempt started a new 5 second wait, so the third is due only now.
    clock.advance(5s);
    m = capture(c, h264(0));
    EXPECT_EQ(screen.set_ups, 3);
    EXPECT_TRUE(c.has_duplication());
    EXPECT_FALSE(c.has_gdi());  // released when duplication came back
    EXPECT_EQ(m.frames.size(), 1u);
}

TEST_F(CapturerMachine, ARecoverableLossSetsUpDuplicationAgainOnTheNextCall) {
    for (int code : {dxgi::kErrorAccessLost, dxgi::kErrorDeviceRemoved, dxgi::kErrorInvalidCall}) {
        Capturer c = make();
        capture(c, h264());
        // The backend is shared by all rounds of the loop, so set-ups are counted from this
        // round's own baseline.
        const int set_ups = screen.set_ups;
        screen.queue_error(code);
        CaptureMeta lost = capture(c, h264());
        // The lost call gives up its picture instead of falling back to a plain copy; the next
        // call sets duplication up and delivers it.
        EXPECT_TRUE(lost.frames.empty());
        EXPECT_FALSE(c.has_duplication());
        EXPECT_TRUE(c.take_display_lost());
        EXPECT_FALSE(c.take_display_lost());  // read and cleared
        EXPECT_EQ(screen.screen_copies, 0);

        CaptureMeta back = capture(c, h264());
        EXPECT_EQ(screen.set_ups, set_ups + 1);
        EXPECT_EQ(back.frames.size(), 1u);
    }
    // With `refresh` the lost call still sends a picture, through a plain copy.
    Capturer c = make();
    capture(c, h264());
    screen.queue_error(dxgi::kErrorAccessLost);
    CaptureRequest r = h264();
    r.refresh = true;
    EXPECT_EQ(capture(c, r).frames.size(), 1u);
    EXPECT_EQ(screen.screen_copies, 1);
}

TEST_F(CapturerMachine, OtherDuplicationFailuresCaptureThroughPlainCopiesInTheSameCall) {
    Capturer c = make();
    capture(c, h264());
    // A frame in a 16-bit pixel format, with a present time other than zero so that it counts as a
    // new picture. It is a failure but not a display loss: plain copies take over within the same
    // call, and the lost flag stays clear.
    testing::ScriptedFrame odd;
    odd.info.last_present_time = 1;
    odd.info.accumulated_frames = 1;
    odd.desc = dxgi::TextureDesc{64, 48, dxgi::kFormatB5G6R5};
    screen.frames.push_back(odd);
    CaptureMeta m = capture(c, h264());
    EXPECT_EQ(m.frames.size(), 1u);
    EXPECT_FALSE(c.has_duplication());
    EXPECT_TRUE(c.has_gdi());
    EXPECT_FALSE(c.take_display_lost());
    capture(c, h264());
    EXPECT_EQ(screen.set_ups, 1);  // the next attempt is 5 seconds away
}

TEST_F(CapturerMachine, AnUnreadableScreenIsUnavailable) {
    screen.fail_set_up = true;
    screen.screen_unreadable = true;
    Capturer c = make();
    auto m = c.capture(h264());
    ASSERT_FALSE(m);
    EXPECT_TRUE(is_unavailable(m.error()));
    screen.screen_unreadable = false;
    // The failed copy still counts for the pacing, so this call needs a wait long enough to reach
    // the next one.
    EXPECT_EQ(capture(c, h264(50)).frames.size(), 1u);  // usable afterwards, at the next paced copy
}

TEST_F(CapturerMachine, PlainCopyPacing) {
    struct Case {
        std::uint32_t fps;
        std::chrono::milliseconds early, late;  // intervals within and after 2 s of the last change
    };
    // Soon after a change the interval is the larger of 33 ms and the frame time; later it is the
    // larger of 100 ms and the frame time. At 5 frames a second both are 200 ms, so slowing down
    // has no effect there.
    for (const Case& k : {Case{60, 33ms, 100ms}, Case{30, 33ms, 100ms}, Case{5, 200ms, 200ms}, Case{1, 1000ms, 1000ms}}) {
        // A backend of its own for each rate keeps the copy times apart, while the clock runs on
        // across all of them.
        FakeBackend still(clock, 16, 16);
        still.fail_set_up = true;
        CaptureOptions o;
        o.clock = &clock;
        o.sleep = [this](std::chrono::microseconds d) { clock.advance(d); };
        Capturer c(still, {"Screen 1", 0, 0, 16, 16}, o);
        const auto start = clock.steady_now();
        // With a wait of 1000 ms even the slowest rate reaches its next copy within one call, so
        // six seconds give more than the four copies needed below.
        CaptureRequest r = h264(1000);
        r.fps = k.fps;
        while (clock.steady_now() - start < 6s) ASSERT_TRUE(c.capture(r));
        const auto& t = still.screen_copy_times;
        ASSERT_GT(t.size(), 4u);
        EXPECT_EQ(t[1] - t[0], k.early) << k.fps;
        EXPECT_EQ(t[t.size() - 1] - t[t.size() - 2], k.late) << k.fps;
        for (std::size_t i = 1; i < t.size(); ++i) {
            const auto gap = t[i] - t[i - 1];
            EXPECT_TRUE(gap == k.early || gap == k.late) << k.fps << " at " << i;
            // The screen never changes after the first copy, so the 2 seconds run from there. At
            // 60 frames a second the copy at 60 * 33 = 1980 ms is still followed by a 33 ms gap.
            // The one at 2013 ms is past the limit, and from there either interval is accepted.
            if (t[i - 1] - t[0] <= 2s) {
                EXPECT_EQ(gap, k.early) << k.fps << " at " << i;
            }
        }
    }
    // Without a wait, a capture that is not due returns at once without a copy.
    screen.fail_set_up = true;
    Capturer c = make();
    capture(c, h264(0));
    EXPECT_TRUE(capture(c, h264(0)).frames.empty());
    EXPECT_EQ(screen.screen_copies, 1);
}

TEST_F(CapturerMachine, H264FailureOnACpuPictureGivesJpegNowAndFromThenOn) {
    auto script = scripted_encoder(false);
    script->fail_input = true;
    ScopedVariable diagnostics(kDiagnosticsVariable);
    Capturer c = make();
    ::testing::internal::CaptureStderr();
    CaptureMeta m = capture(c, h264());
    const std::string said = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(m.frames.size(), 1u);
    EXPECT_TRUE(is_jpeg(m.frames[0]));
    EXPECT_TRUE(c.h264_off());
    // The picture was already in main memory, so the failure is put down to H.264 itself and not
    // to the GPU path.
    EXPECT_FALSE(c.gpu_off());
    EXPECT_EQ(m.info->encoder, "JPEG (libjpeg-turbo)");
    EXPECT_EQ(said, "H.264 disabled for this session: The scripted encoder failed\n");

    // The encoder would work again now, but the count of one activation shows that it is not given
    // a second chance.
    script->fail_input = false;
    screen.change(0, 10, 1, 2, 3);
    m = capture(c, h264());
    ASSERT_EQ(m.frames.size(), 1u);
    EXPECT_TRUE(is_jpeg(m.frames[0]));
    EXPECT_EQ(script->activations, 1);
}

TEST_F(CapturerMachine, H264FailureOnAGpuPictureSwitchesTheGpuPathOff) {
    screen.video = true;
    // The GPU path needs both a video device on the screen side and a hardware encoder that takes
    // textures.
    auto script = scripted_encoder(true, true);
    Capturer c = make();
    CaptureMeta m = capture(c, h264());
    ASSERT_EQ(m.frames.size(), 1u);
    EXPECT_TRUE(m.info->gpu);
    EXPECT_TRUE(m.info->hardware);
    EXPECT_EQ(m.info->encoder, "Scripted (hardware)");
    ASSERT_FALSE(script->inputs.empty());
    EXPECT_TRUE(script->inputs.back()->texture);  // the NV12 picture stayed on the adapter

    script->fail_input = true;
    screen.change(0, 10, 1, 2, 3);
    ::testing::internal::CaptureStderr();
    m = capture(c, h264());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // diagnostics are off
    // When a GPU picture fails, the call sends nothing and keeps nothing pending. H.264 stays on,
    // and only the way of delivering pictures to it changes.
    EXPECT_TRUE(m.frames.empty());
    EXPECT_TRUE(c.gpu_off());
    EXPECT_FALSE(c.h264_off());
    EXPECT_EQ(c.pending(), PendingPicture::none);

    script->fail_input = false;
    m = capture(c, h264());  // nothing new from duplication: a forced plain copy is encoded
    ASSERT_EQ(m.frames.size(), 1u);
    // A readable frame header shows that this is an H.264 picture and not the JPEG fallback.
    EXPECT_TRUE(video::FrameHeader::read(m.frames[0]));
    EXPECT_FALSE(m.info->gpu);
    EXPECT_FALSE(script->inputs.back()->texture);

    screen.change(0, 10, 9, 9, 9);
    m = capture(c, h264());  // and duplication pictures now go the staged way
    ASSERT_EQ(m.frames.size(), 1u);
    EXPECT_FALSE(m.info->gpu);
    EXPECT_GT(screen.staging_copies, 0);
}

TEST_F(CapturerMachine, AGpuConverterThatDisagreesWithTheCpuIsDropped) {
    screen.video = true;
    // Makes the converter's brightness wrong by 30, enough for the comparison with the CPU
    // conversion to reject it. The call still delivers its picture, converted on the CPU from a
    // staged copy.
    screen.video_device->luma_error = 30;
    scripted_encoder(true, true);
    Capturer c = make();
    CaptureMeta m = capture(c, h264());
    ASSERT_EQ(m.frames.size(), 1u);
    EXPECT_TRUE(c.gpu_off());
    EXPECT_FALSE(m.info->gpu);
    EXPECT_GT(screen.staging_copies, 0);
}

TEST_F(CapturerMachine, TheGpuPathIsNeverUsedWhenSwitchedOffOrForJpeg) {
    screen.video = true;
    {
        ScopedVariable off(kNoGpuConversionVariable);
        scripted_encoder(true, true);
        Capturer c = make();
        // The variable is read when the capturer is made, before any capture.
        EXPECT_TRUE(c.gpu_off());
        for (int i = 0; i < 3; ++i) {
            screen.change(0, 48, static_cast<std::uint8_t>(i), 0, 0);
            CaptureMeta m = capture(c, h264());
            ASSERT_TRUE(m.info);
            EXPECT_FALSE(m.info->gpu);
        }
    }
    // The scope above has ended and unset the variable, so here it is the choice of JPEG alone
    // that keeps textures from being made. The count at the end covers both halves.
    Capturer c = make();
    capture(c, jpeg());
    screen.change(0, 48, 7, 7, 7);
    capture(c, jpeg());
    EXPECT_EQ(screen.video_device->textures_made, 0);
}

TEST_F(CapturerMachine, StillPicturesAreSharpenedOnceAndShownAtFullScale) {
    record_jpeg();
    Capturer c = make();
    const CaptureRequest r = refined_half();
    std::vector<std::tuple<std::uint32_t, std::uint32_t, int>>& log = jpeg_log->pictures;
    capture(c, r);  // t = 0: the first picture
    ASSERT_EQ(log.size(), 1u);
    // Half of 64 by 48, at the ordinary quality of 75.
    EXPECT_EQ(log.back(), std::make_tuple(32u, 24u, 75));

    // Each call waits 100 ms for a change that does not come.
    std::vector<std::size_t> produced_at;
    for (int step = 1; step <= 12; ++step)
        if (!capture(c, r).frames.empty()) produced_at.push_back(static_cast<std::size_t>(step));
    // Step n ends at n * 100 ms, so the pictures come at 300, 700 and 800 ms. Steps 9 to 12 give
    // nothing: once the full-scale picture is sharpened, a still screen costs no more bits.
    EXPECT_EQ(produced_at, (std::vector<std::size_t>{3, 7, 8}));
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[1], std::make_tuple(32u, 24u, 90));  // sharpened at 300 ms
    EXPECT_EQ(log[2], std::make_tuple(64u, 48u, 75));  // full scale at 700 ms
    EXPECT_EQ(log[3], std::make_tuple(64u, 48u, 90));  // and sharpened once more
    EXPECT_TRUE(c.full_scale());

    // Changes keep going out at full scale while they fit the bitrate.
    screen.change(0, 10, 1, 1, 1);
    capture(c, r);
    EXPECT_EQ(log.back(), std::make_tuple(64u, 48u, 75));
    EXPECT_TRUE(c.full_scale());
}

TEST_F(CapturerMachine, FullScaleStopsOverBudgetAndHoldsOffTenSeconds) {
    record_jpeg();
    Capturer c = make();
    CaptureRequest r = refined_half();
    // Pictures of 100 bytes are 800 bits and fit easily, which lets the loop below reach full
    // scale.
    r.bitrate = 100'000;
    capture(c, r);
    while (!c.full_scale()) capture(c, r);
    jpeg_log->size = 20'000;  // 160,000 bits in one second: over the bitrate
    screen.change(0, 10, 1, 1, 1);
    capture(c, r);
    // The expensive picture itself still goes out at full scale; its size is known only once it is
    // encoded, so the next one is the first to shrink.
    EXPECT_EQ(std::get<0>(jpeg_log->pictures.back()), 64u);
    EXPECT_FALSE(c.full_scale());

    jpeg_log->size = 100;
    screen.change(0, 10, 2, 2, 2);
    capture(c, r);
    EXPECT_EQ(std::get<0>(jpeg_log->pictures.back()), 32u);
    // Without the hold-off, full scale would return after about 700 ms of stillness, as in the
    // test before.
    for (int i = 0; i < 20; ++i) capture(c, r);  // 2 seconds still: sharpened, but no full scale yet
    EXPECT_FALSE(c.full_scale());
    EXPECT_EQ(std::get<2>(jpeg_log->pictures.back()), 90);
    // Together with the 20 calls above this allows 100 waits of 100 ms, the whole ten seconds. The
    // flag ends the loop early, and the limit keeps a failure from looping forever.
    for (int i = 0; i < 80 && !c.full_scale(); ++i) capture(c, r);
    EXPECT_TRUE(c.full_scale());
    EXPECT_EQ(std::get<0>(jpeg_log->pictures.back()), 64u);
}

TEST_F(CapturerMachine, FullScaleNeverStartsAtFullScaleAlready) {
    record_jpeg();
    Capturer c = make();
    // The 100 here is the wait in milliseconds. The scale keeps its default, so the picture is at
    // the screen's full size from the start.
    CaptureRequest r = jpeg(100);
    r.refine = true;
    capture(c, r);
    for (int i = 0; i < 20; ++i) capture(c, r);
    EXPECT_FALSE(c.full_scale());
    ASSERT_EQ(jpeg_log->pictures.size(), 2u);  // the picture and one sharpened copy
}

TEST_F(CapturerMachine, H264SharpeningRepeatsThePictureWithACappedQuantiser) {
    auto script = scripted_encoder(false);
    Capturer c = make();
    CaptureRequest r = h264(100);
    r.refine = true;
    capture(c, r);
    ASSERT_EQ(script->inputs.size(), 1u);
    // Three waits of 100 ms reach the 300 ms at which a still picture is sharpened.
    for (int i = 0; i < 3; ++i) capture(c, r);
    ASSERT_EQ(script->inputs.size(), 2u);
    EXPECT_EQ(script->inputs[1], script->inputs[0]);  // the same picture, not converted again
    // The limit drops to 20 for the sharpened picture, forcing finer detail, and then returns to
    // 51, the highest H.264 quantiser, which limits nothing.
    EXPECT_EQ(script->values(encoder::CodecProperty::max_qp), (std::vector<std::uint32_t>{20, 51}));
}

TEST_F(CapturerMachine, AKeyframeOfAnUnchangedScreenRepeatsThePreviousPicture) {
    auto script = scripted_encoder(false);
    Capturer c = make();
    capture(c, h264());
    screen.change(0, 10, 5, 5, 5);
    capture(c, h264());
    const int copies = screen.staging_copies;
    CaptureRequest r = h264();
    r.keyframe = true;
    CaptureMeta m = capture(c, r);
    ASSERT_EQ(m.frames.size(), 1u);
    EXPECT_TRUE(video::FrameHeader::read(m.frames[0])->keyframe());
    ASSERT_EQ(script->inputs.size(), 3u);
    EXPECT_EQ(script->inputs[2], script->inputs[1]);
    // No further staging copy means that the keyframe was made from the picture already held,
    // without reading the screen again.
    EXPECT_EQ(screen.staging_copies, copies);
}

// A picture captured after the encoder's last input must be encoded, not the encoder's older one.
TEST_F(CapturerMachine, APictureTheEncoderHasNotSeenIsEncodedNotItsOldOne) {
    testing::H264Decoder decoder;
    ASSERT_TRUE(decoder.ok());
    // Decodes the frames and returns the first brightness byte of the last picture, or -1 if none
    // came out. The frame header is cut off first because the decoder takes the bare H.264 stream.
    // Callers compare against bounds, since lossy coding does not return exact values.
    auto luma = [&](const CaptureMeta& m) {
        int value = -1;
        for (const Frame& f : m.frames)
            for (const auto& p : decoder.decode(std::span(f).subspan(video::kFrameHeaderSize))) value = p.nv12[0];
        return value;
    };
    {
        // After a reset with plain copies not yet due, the forced copy is the picture to send.
        screen.fail_set_up = true;
        Capturer c = make();
        EXPECT_LT(luma(capture(c, h264(0))), 30);  // black
        // The clock has not moved since the first copy, so by pacing alone no new copy would be
        // due.
        c.reset();
        screen.fill(0, 48, 255, 255, 255);
        CaptureMeta m = capture(c, h264(0));
        ASSERT_EQ(m.frames.size(), 1u);
        EXPECT_GT(luma(m), 220);  // white
    }
    {
        // A change that a JPEG picture took (a snapshot) is still owed to the H.264 stream.
        screen.fail_set_up = false;
        screen.fill(0, 48, 0, 0, 0);
        Capturer c = make();
        EXPECT_LT(luma(capture(c, h264())), 30);
        screen.change(0, 48, 255, 255, 255);
        CaptureRequest still = jpeg();
        still.refresh = true;
        ASSERT_EQ(capture(c, still).frames.size(), 1u);
        CaptureRequest key = h264();
        key.keyframe = true;
        // The screen has not changed since the snapshot. Repeating the encoder's last input would
        // give black here, so white proves that the newer picture was kept for H.264.
        EXPECT_GT(luma(capture(c, key)), 220);
    }
}

TEST_F(CapturerMachine, ThePointerGoesWithTheFramesWhenAsked) {
    screen.fail_set_up = true;
    testing::FakeCursor arrow;
    arrow.icon = {8, 8, true, 0, 0};
    arrow.width = arrow.height = 8;
    arrow.argb.assign(64, 0xFF000000u);
    screen.cursors[3] = arrow;
    // The pointer uses shape 3, registered just above, and stands in column 63, the last of 64.
    // Positions are scaled so that the last column becomes 65535.
    screen.cursor = SystemCursor{true, 3, 63, 0};
    Capturer c = make();
    EXPECT_FALSE(capture(c, h264(0)).cursor);
    CaptureRequest r = h264(0);
    r.cursor = true;
    // Makes the next call produce a picture although no time has passed, so the pointer has a
    // frame to go with.
    c.reset();
    CaptureMeta m = capture(c, r);
    ASSERT_TRUE(m.cursor);
    EXPECT_EQ(m.cursor->position.x, 65535);
    EXPECT_TRUE(m.cursor->position.visible);
    EXPECT_TRUE(m.cursor->shape);
    EXPECT_FALSE(capture(c, r).cursor);  // unchanged
}

TEST_F(CapturerMachine, AJpegPictureInBetweenDoesNotRenameTheH264Encoder) {
    Capturer c = make();
    EXPECT_EQ(capture(c, h264()).info->encoder, "x264 (software)");
    screen.change(0, 10, 1, 1, 1);
    CaptureRequest still = jpeg();
    still.refresh = true;
    EXPECT_EQ(capture(c, still).info->encoder, "JPEG (libjpeg-turbo)");
    screen.change(0, 10, 2, 2, 2);
    // Returning to H.264 must report that encoder's own name again, not the one left by the JPEG
    // picture.
    CaptureMeta m = capture(c, h264());
    ASSERT_TRUE(m.info);
    EXPECT_EQ(m.info->encoder, "x264 (software)");
    EXPECT_FALSE(m.info->hardware);
}

TEST_F(CapturerMachine, ANewTargetResetsTheCapturer) {
    Capturer c = make();
    capture(c, h264());
    c.set_target({"Screen 1", 0, 0, 64, 48});
    EXPECT_TRUE(c.has_duplication());  // the same target: nothing happens
    // The name is part of the comparison: the rectangle is the same, yet the target counts as new,
    // and the next capture has to set duplication up again.
    c.set_target({"Screen 1 (renamed)", 0, 0, 64, 48});
    EXPECT_FALSE(c.has_duplication());
    EXPECT_EQ(c.pending(), PendingPicture::none);
    EXPECT_EQ(capture(c, h264()).frames.size(), 1u);
    EXPECT_EQ(screen.set_ups, 2);
}

}  // namespace
}  // namespace velmora::capture
