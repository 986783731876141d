/*
 * Runs encode_staged on desktop copies held in memory and checks the encoded picture, the error
 * messages and the unmapping of the surface. The fixture makes one 1920x1080 encoder for each test
 * and passes it to every run with the same two buffers. State therefore carries over from one run
 * to the next, and the rotation test depends on the order of its runs.
 */
#include <gtest/gtest.h>

#include "engine/dxgi/staged.hpp"
#include "engine/video/frame_header.hpp"
#include "tests/engine/encoder/decode.hpp"
#include "tests/engine/encoder/test_picture.hpp"

namespace velmora::dxgi {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A staged desktop copy at a chosen row pitch.
class FakeStaged final : public StagedSurface {
public:
    // Rows start at y * pitch and the gaps hold 0xEE, so padding read as pixels would show: at
    // pitch 8192 a row is 7680 picture bytes and 512 of filler. A pitch below w * 4 makes rows
    // overlap, and allocating by the larger value keeps the last row inside the buffer.
    FakeStaged(std::uint32_t w, std::uint32_t h, std::size_t pitch, std::uint32_t seed = 0) : w_(w), h_(h), pitch_(pitch) {
        const Bytes packed = testing::screen_picture(w, h, seed);
        bytes.assign(std::max(pitch, std::size_t{w} * 4) * h, 0xEE);
        for (std::uint32_t y = 0; y < h; ++y)
            std::copy_n(packed.data() + std::size_t{y} * w * 4, std::size_t{w} * 4, bytes.data() + y * pitch);
        this->packed = packed;
    }
    std::uint32_t width() const override { return w_; }
    std::uint32_t height() const override { return h_; }
    Result<gpu::MappedSurface> map() override {
        // Counted before the failure check, so a failed map raises maps while unmaps stays as it
        // was.
        ++maps;
        if (fail_map) return fail("Map failed");
        return gpu::MappedSurface{bytes.data(), pitch_};
    }
    void unmap() override { ++unmaps; }

    Bytes bytes, packed;
    int maps = 0, unmaps = 0;
    bool fail_map = false;

private:
    std::uint32_t w_, h_;
    std::size_t pitch_;
};

class StagedTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto session = encoder::MediaFoundation::start();
        ASSERT_TRUE(session);
        encoder::EncoderConfig config;
        config.width = w;
        config.height = h;
        auto e = encoder::H264Encoder::create(*session, config);
        ASSERT_TRUE(e);
        enc.emplace(std::move(*e));
    }
    // A zero ow or oh stands for the encoder's own width or height.
    Result<encoder::Frames> run(StagedSurface* s, std::uint8_t rotation, video::ChangedRows changed,
                                std::uint32_t ow = 0, std::uint32_t oh = 0) {
        return encode_staged(s, {rotation, nv12, ow ? ow : w, oh ? oh : h, 4, changed, *enc, 1000, turned});
    }
    std::uint32_t w = 1920, h = 1080;
    std::optional<encoder::H264Encoder> enc;
    video::Nv12Buffer nv12;
    Bytes turned;
};

TEST_F(StagedTest, PitchedPictureEncodesAndDecodes) {
    FakeStaged staged(1920, 1080, 7680);
    auto frames = run(&staged, 0, video::ChangedRows::unknown());
    ASSERT_TRUE(frames) << frames.error().message();
    ASSERT_EQ(frames->size(), 1u);
    EXPECT_EQ(staged.unmaps, 1);
    testing::H264Decoder decoder;
    const auto pictures = decoder.decode(std::span(frames->front()).subspan(video::kFrameHeaderSize));
    ASSERT_EQ(pictures.size(), 1u);
    // The reference is the NV12 that the run left in the buffer, so the figure measures coding
    // loss without the colour conversion.
    EXPECT_GE(testing::psnr(pictures[0].nv12, nv12.bytes()), 35.0);

    // One pixel short of the 1920 * 4 = 7680 bytes a row needs. The pitch is known only after
    // mapping, so the refusal must still unmap.
    FakeStaged narrow(1920, 1080, 7676);
    EXPECT_EQ(run(&narrow, 0, video::ChangedRows::unknown()).error().message(), "Invalid mapped surface");
    EXPECT_EQ(narrow.unmaps, 1);
    FakeStaged padded(1920, 1080, 8192, 3);
    EXPECT_TRUE(run(&padded, 0, video::ChangedRows::unknown()));
}

TEST_F(StagedTest, ErrorsAndUnmapping) {
    EXPECT_EQ(run(nullptr, 0, {}).error().message(), "No staged frame");
    FakeStaged staged(1920, 1080, 7680);
    staged.fail_map = true;
    EXPECT_EQ(run(&staged, 0, {}).error().message(), "Map failed");
    EXPECT_EQ(staged.unmaps, 0);
    staged.fail_map = false;
    // An output size other than the encoder's.
    EXPECT_EQ(run(&staged, 0, {}, 1280, 720).error().message(), "NV12 picture size mismatch");
    EXPECT_EQ(run(&staged, 1, {}, 1280, 720).error().message(), "NV12 picture size mismatch");
    // Both mismatches came after a successful map, one unmap each; the failed map added none.
    EXPECT_EQ(staged.unmaps, 2);
}

TEST_F(StagedTest, RotatedPicturesConvertWholeAndInvalidateTheBuffer) {
    FakeStaged first(1920, 1080, 7680, 1);
    ASSERT_TRUE(run(&first, 0, video::ChangedRows::unknown()));
    EXPECT_TRUE(nv12.valid());

    // A display turned by half a turn keeps its size.
    FakeStaged turned_picture(1920, 1080, 7680, 2);
    ASSERT_TRUE(run(&turned_picture, 2, video::ChangedRows::none()));
    EXPECT_FALSE(nv12.valid());

    // The next unturned picture is converted whole, even with no changed rows reported.
    FakeStaged next(1920, 1080, 7680, 3);
    ASSERT_TRUE(run(&next, 0, video::ChangedRows::none()));
    Bytes full(1920 * 1080 * 3 / 2);
    // The reference comes from the unpadded pixels. The seeds differ between pictures, so rows
    // left over from an earlier one would break the byte comparison.
    ASSERT_TRUE(video::BgraFrame::packed(next.packed, 1920, 1080).to_nv12(full, 1920, 1080, 1, {}));
    EXPECT_EQ(Bytes(nv12.bytes().begin(), nv12.bytes().end()), full);
}

}  // namespace
}  // namespace velmora::dxgi
