/*
 * Drives the GPU converter from BGRA to NV12 on a fake video device and compares its output with
 * the conversion done on the CPU. A converter is created for an input size, an output size and a
 * rotation, then loaded with a desktop texture, and only then can it convert and be read back.
 * Tests change fields of the fake device to cause wider pitches, wrong colours or failures. The
 * last test sends a converted picture through the encoder and a decoder.
 */
#include <gtest/gtest.h>

#include <set>

#include "engine/encoder/h264_encoder.hpp"
#include "engine/gpu/converter.hpp"
#include "engine/video/frame_header.hpp"
#include "tests/engine/encoder/decode.hpp"
#include "tests/engine/encoder/test_picture.hpp"
#include "tests/engine/gpu/fake_video_device.hpp"

namespace velmora::gpu {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::FakeTexture;
using testing::FakeVideoDevice;

class GpuTest : public ::testing::Test {
protected:
    // Must stay above set, whose initialiser uses it: members are initialised in the order of
    // their declaration. Both then refer to the same fake, so a field changed through device also
    // affects calls made with set.
    std::shared_ptr<FakeVideoDevice> device = std::make_shared<FakeVideoDevice>();
    DeviceSet set{device, nullptr};

    // The seed becomes the shift of the test picture, which moves the glyphs and changes their
    // pattern; the same seed gives the same bytes.
    std::shared_ptr<FakeTexture> desktop(std::uint32_t w, std::uint32_t h, std::uint32_t seed = 1) {
        auto t = std::make_shared<FakeTexture>(TextureFormat::bgra, w, h);
        t->bytes = testing::screen_picture(w, h, seed);
        return t;
    }
};

TEST(Nv12Similar, Table) {
    // 600 bytes are 400 of luma and 200 of chroma, so index 10 is luma and index 500 is chroma.
    // One luma byte may be off by at most 24, but a chroma byte 30 off still passes.
    const Bytes a(600, 100);
    Bytes b = a;
    EXPECT_TRUE(nv12_similar(a, b));
    b[10] = 124;  // 24 off in one luma byte
    EXPECT_TRUE(nv12_similar(a, b));
    b[10] = 125;  // 25
    EXPECT_FALSE(nv12_similar(a, b));
    b = a;
    b[500] = 130;  // 30 off in one chroma byte
    EXPECT_TRUE(nv12_similar(a, b));
    Bytes c(600, 103);  // every byte 3 off: the total is exactly 3 × length
    EXPECT_TRUE(nv12_similar(a, c));
    // The total difference is now 1801, one above the limit of 3 x 600, though no single byte is
    // more than 4 off.
    c[599] = 104;
    EXPECT_FALSE(nv12_similar(a, c));
    // Two empty pictures do not count as similar, so a comparison without data cannot pass as a
    // match.
    EXPECT_FALSE(nv12_similar(Bytes{}, Bytes{}));
    EXPECT_FALSE(nv12_similar(a, Bytes(599, 100)));
    EXPECT_TRUE(nv12_similar(Bytes{0}, Bytes{3}));
}

TEST(PitchedReadBack, CopiesRowsAndTheChromaPlaneFromThePitch) {
    const std::uint32_t w = 1920, h = 4;
    const std::size_t pitch = 2048;
    Bytes mapped(pitch * h * 3 / 2);
    // Each byte holds the number of its row and the padding holds 0xEE, so a copy that ignores the
    // pitch shows up as a wrong value. Rows 0 to 3 are luma, rows 4 and 5 chroma; the chroma
    // starts at byte 8192 of the mapped surface but at byte 7680 of the packed output.
    for (std::size_t i = 0; i < mapped.size(); ++i) mapped[i] = static_cast<std::uint8_t>(i % pitch < w ? i / pitch : 0xEE);
    Bytes out(std::size_t{w} * h * 3 / 2);
    ASSERT_TRUE(copy_pitched_nv12({mapped.data(), pitch}, w, h, out));
    for (std::size_t row = 0; row < h * 3 / 2; ++row)
        for (std::size_t x = 0; x < w; x += 97) ASSERT_EQ(out[row * w + x], row) << row;
    // A pitch of 1919 is one byte shorter than a row, so rows would overlap.
    EXPECT_EQ(copy_pitched_nv12({mapped.data(), 1919}, w, h, out).error().message(), "Invalid mapped NV12 surface");
    EXPECT_EQ(copy_pitched_nv12({nullptr, pitch}, w, h, out).error().message(), "Invalid mapped NV12 surface");
    Bytes small(out.size() - 1);
    EXPECT_EQ(copy_pitched_nv12({mapped.data(), pitch}, w, h, small).error().message(), "NV12 output too small");
}

TEST_F(GpuTest, WithoutAVideoProcessorNothingIsMade) {
    DeviceSet none;
    EXPECT_EQ(Converter::create(none, nullptr, 1920, 1080, 1920, 1080, 0).error().message(),
              "Adapter has no video processor");
    EXPECT_EQ(device_manager(none).error().message(), "Adapter has no video processor");
}

TEST_F(GpuTest, ConversionSizes) {
    // The output sides must be even, because NV12 stores one chroma sample pair for each 2 x 2
    // block of pixels. 2 x 2 is accepted as an output below.
    EXPECT_EQ(Converter::create(set, nullptr, 1920, 1080, 1279, 720, 0).error().message(), "Invalid conversion size");
    EXPECT_EQ(Converter::create(set, nullptr, 0, 1080, 1280, 720, 0).error().message(), "Invalid conversion size");
    EXPECT_EQ(Converter::create(set, nullptr, 16, 16, 0, 2, 0).error().message(), "Invalid conversion size");
    EXPECT_TRUE(Converter::create(set, nullptr, 16, 16, 2, 2, 0));
    device->can_convert = false;
    EXPECT_EQ(Converter::create(set, nullptr, 16, 16, 2, 2, 0).error().message(),
              "Video processor cannot convert BGRA to NV12");
}

TEST_F(GpuTest, RingOfFourAndTheInputRules) {
    auto c = Converter::create(set, nullptr, 64, 32, 32, 16, 0);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->convert(set).error().message(), "No captured surface");
    EXPECT_EQ(c->load_desktop(set, *desktop(65, 32)).error().message(), "Desktop surface changed size or format");
    // The size is right here, so only the format can cause the refusal.
    FakeTexture nv12(TextureFormat::nv12, 64, 32);
    EXPECT_EQ(c->load_desktop(set, nv12).error().message(), "Desktop surface changed size or format");
    ASSERT_TRUE(c->load_desktop(set, *desktop(64, 32)));
    // The fifth conversion returns the first texture again. A caller can therefore keep a
    // converted texture over at most three further conversions before its contents are replaced.
    std::vector<const Texture*> seen;
    for (int i = 0; i < 5; ++i) seen.push_back(c->convert(set)->get());
    EXPECT_EQ(std::set<const Texture*>(seen.begin(), seen.begin() + 4).size(), 4u);
    EXPECT_EQ(seen[4], seen[0]);
    EXPECT_NE(seen[1], seen[0]);

    // A resize keeps the loaded input; a failed one keeps the converter as it was.
    ASSERT_TRUE(c->resize(set, 16, 8));
    EXPECT_TRUE(c->input_ready());
    EXPECT_EQ(c->output_width(), 16u);
    EXPECT_EQ(c->resize(set, 15, 8).error().message(), "Invalid conversion size");
    EXPECT_EQ(c->output_width(), 16u);
    EXPECT_TRUE(c->convert(set));
}

TEST_F(GpuTest, ReadBackAtAWiderPitch) {
    device->pitch_extra = 128;  // 1920-wide output mapped at 2048
    auto c = Converter::create(set, nullptr, 1920, 1080, 1920, 1080, 0);
    ASSERT_TRUE(c);
    const auto picture = desktop(1920, 1080);
    ASSERT_TRUE(c->load_desktop(set, *picture));
    auto texture = c->convert(set);
    ASSERT_TRUE(texture);
    Bytes gpu(1920 * 1080 * 3 / 2), cpu(gpu.size());
    ASSERT_TRUE(c->read_back(set, **texture, gpu));
    // Each mapping must be released again, or the surface would stay mapped after the read.
    EXPECT_EQ(device->maps, device->unmaps);
    ASSERT_TRUE(video::BgraFrame::packed(picture->bytes, 1920, 1080).to_nv12(cpu, 1920, 1080, 1, {}));
    // Equality is exact here, stricter than nv12_similar, so neither padding bytes nor a shifted
    // row can slip through.
    EXPECT_EQ(gpu, cpu);
    Bytes small(gpu.size() - 1);
    EXPECT_EQ(c->read_back(set, **texture, small).error().message(), "NV12 output too small");
}

TEST_F(GpuTest, ANewConverterIsCheckedAgainstTheCpu) {
    for (std::uint8_t rotation : {0, 1}) {
        const auto picture = desktop(96, 64);
        // A rotation of 1 swaps the output sides: 96 x 64 in gives 64 x 96 out.
        auto c = Converter::create(set, nullptr, 96, 64, rotation ? 64 : 96, rotation ? 96 : 64, rotation);
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->load_desktop(set, *picture));
        const auto staged = video::BgraFrame::packed(picture->bytes, 96, 64);
        device->luma_error = 0;
        EXPECT_TRUE(matches_cpu_conversion(set, *c, staged));
        device->luma_error = 2;  // small rounding differences pass
        EXPECT_TRUE(matches_cpu_conversion(set, *c, staged));
        device->luma_error = 30;  // a wrong colour matrix does not
        EXPECT_FALSE(matches_cpu_conversion(set, *c, staged));
        // The error is cleared first, so the mismatch below can only come from the failed blit. A
        // failed conversion thus counts as a mismatch. Both fields are back to normal before the
        // next rotation uses the same device.
        device->luma_error = 0;
        device->fail_blt = true;
        EXPECT_FALSE(matches_cpu_conversion(set, *c, staged));
        device->fail_blt = false;
    }
}

TEST_F(GpuTest, TheDeviceManagerIsMadeOnce) {
    auto a = device_manager(set);
    auto b = device_manager(set);
    ASSERT_TRUE(a && b);
    // Comparing the two managers and counting those made shows that the second call returned the
    // first one's object.
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(device->managers_made, 1);
}

// A GPU-converted picture read back into the encoder's input buffer decodes to the picture.
TEST_F(GpuTest, EncoderTakesAGpuFrame) {
    auto session = encoder::MediaFoundation::start();
    ASSERT_TRUE(session);
    encoder::EncoderConfig config;
    config.width = 640, config.height = 384;
    auto e = encoder::H264Encoder::create(*session, config);
    ASSERT_TRUE(e);
    auto c = Converter::create(set, nullptr, 640, 384, 640, 384, 0);
    ASSERT_TRUE(c);
    // The encoder passes on the converter's own refusal while no desktop has been loaded.
    EXPECT_EQ(e->encode_gpu_frame(set, *c, 0).error().message(), "No captured surface");
    const auto picture = desktop(640, 384);
    ASSERT_TRUE(c->load_desktop(set, *picture));
    // The returned texture is not handed on; the encoder gets the converter itself and takes the
    // picture from there.
    ASSERT_TRUE(c->convert(set));
    auto frames = e->encode_gpu_frame(set, *c, 1000);
    ASSERT_TRUE(frames) << frames.error().message();
    ASSERT_EQ(frames->size(), 1u);
    testing::H264Decoder decoder;
    const auto decoded = decoder.decode(std::span(frames->front()).subspan(video::kFrameHeaderSize));
    ASSERT_EQ(decoded.size(), 1u);
    // H.264 is lossy, so the decoded picture is compared by PSNR and not byte for byte. The
    // reference is the CPU conversion, so an error in the GPU conversion would lower the value
    // too.
    Bytes cpu(640 * 384 * 3 / 2);
    ASSERT_TRUE(video::BgraFrame::packed(picture->bytes, 640, 384).to_nv12(cpu, 640, 384, 1, {}));
    EXPECT_GE(testing::psnr(decoded[0].nv12, cpu), 35.0);
}

}  // namespace
}  // namespace velmora::gpu
