#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdio>
#include <jpeglib.h>

#include <vector>

#include "engine/jpeg/jpeg_encoder.hpp"

namespace velmora::jpeg {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Decoded {
    bool ok = false;
    int width = 0, height = 0;
    std::vector<std::pair<int, int>> sampling;  // per component
    Bytes rgb;
};

struct ErrorManager {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
};

Decoded decode(const Bytes& jpeg) {
    Decoded d;
    jpeg_decompress_struct info;
    ErrorManager err;
    info.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = [](j_common_ptr c) { std::longjmp(reinterpret_cast<ErrorManager*>(c->err)->jump, 1); };
    if (setjmp(err.jump) != 0) {
        jpeg_destroy_decompress(&info);
        return Decoded{};
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, jpeg.data(), jpeg.size());
    jpeg_read_header(&info, TRUE);
    for (int c = 0; c < info.num_components; ++c)
        d.sampling.emplace_back(info.comp_info[c].h_samp_factor, info.comp_info[c].v_samp_factor);
    info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&info);
    d.width = static_cast<int>(info.output_width);
    d.height = static_cast<int>(info.output_height);
    d.rgb.resize(static_cast<std::size_t>(d.width) * d.height * 3);
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = d.rgb.data() + static_cast<std::size_t>(info.output_scanline) * d.width * 3;
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    d.ok = true;
    return d;
}

Bytes blue(std::uint32_t w, std::uint32_t h) {
    Bytes px(std::size_t{w} * h * 4, 0);
    for (std::size_t i = 0; i < px.size(); i += 4) px[i] = 255, px[i + 3] = 7;
    return px;
}

// An imaging codec whose answers the test chooses.
class ScriptedCodec final : public ImagingCodec {
public:
    enum Mode { fails, short_stream, not_jpeg, works };
    ScriptedCodec(Mode mode, int* calls, float* quality) : mode_(mode), calls_(calls), quality_(quality) {}
    std::string name() const override { return "JPEG (scripted)"; }
    std::size_t stream_size(std::uint32_t, std::uint32_t) const override { return 0; }
    Result<std::size_t> encode(std::span<const std::uint8_t>, std::uint32_t, std::uint32_t, float q,
                               std::span<std::uint8_t> stream) override {
        ++*calls_;
        *quality_ = q;
        switch (mode_) {
            case fails: return fail("codec broke");
            case short_stream: return std::size_t{4};
            case not_jpeg: stream[0] = 0x89; return std::size_t{100};
            case works: stream[0] = 0xFF, stream[1] = 0xD8; return std::size_t{10};
        }
        return fail("unreachable");
    }

private:
    Mode mode_;
    int* calls_;
    float* quality_;
};

TEST(JpegEncoder, FirstPathIsFourTwoZeroAndDecodesBlue) {
    JpegEncoder e;
    ASSERT_TRUE(e.has_imaging_codec());
    EXPECT_EQ(e.name(), "JPEG (libjpeg-turbo)");
    for (auto [w, h] : {std::pair{2u, 2u}, {64u, 48u}, {1920u, 1080u}}) {
        auto jpeg = e.encode(blue(w, h), w, h, 75);
        ASSERT_TRUE(jpeg) << jpeg.error().message();
        ASSERT_GE(jpeg->size(), 2u);
        EXPECT_EQ((*jpeg)[0], 0xFF);
        EXPECT_EQ((*jpeg)[1], 0xD8);
        const Decoded d = decode(*jpeg);
        ASSERT_TRUE(d.ok);
        EXPECT_EQ(d.width, int(w));
        EXPECT_EQ(d.height, int(h));
        EXPECT_EQ(d.sampling, (std::vector<std::pair<int, int>>{{2, 2}, {1, 1}, {1, 1}}));
        EXPECT_LE(d.rgb[0], 8);
        EXPECT_LE(d.rgb[1], 8);
        EXPECT_GE(d.rgb[2], 247);
    }
    EXPECT_TRUE(e.has_imaging_codec());
}

TEST(JpegEncoder, SoftwarePathIsFourFourFourWithChannelsInOrder) {
    JpegEncoder e(nullptr);
    EXPECT_EQ(e.name(), "JPEG (software)");
    for (auto [w, h] : {std::pair{2u, 2u}, {33u, 17u}}) {
        auto jpeg = e.encode(blue(w, h), w, h, 90);
        ASSERT_TRUE(jpeg) << jpeg.error().message();
        const Decoded d = decode(*jpeg);
        ASSERT_TRUE(d.ok);
        EXPECT_EQ(d.sampling, (std::vector<std::pair<int, int>>{{1, 1}, {1, 1}, {1, 1}}));
        EXPECT_LE(d.rgb[0], 8);
        EXPECT_GE(d.rgb[2], 247);
    }
}

TEST(JpegEncoder, QualityIsClamped) {
    // The first path is handed quality / 100.
    int calls = 0;
    float q = 0;
    JpegEncoder e(std::make_unique<ScriptedCodec>(ScriptedCodec::works, &calls, &q));
    ASSERT_TRUE(e.encode(blue(2, 2), 2, 2, 10));
    EXPECT_FLOAT_EQ(q, 0.2f);
    ASSERT_TRUE(e.encode(blue(2, 2), 2, 2, 100));
    EXPECT_FLOAT_EQ(q, 0.95f);
    // The software path: quality 10 gives the same file as 20, and 100 the same as 95.
    JpegEncoder s(nullptr);
    const Bytes px = blue(16, 16);
    EXPECT_EQ(*s.encode(px, 16, 16, 10), *s.encode(px, 16, 16, 20));
    EXPECT_EQ(*s.encode(px, 16, 16, 100), *s.encode(px, 16, 16, 95));
    EXPECT_NE(*s.encode(px, 16, 16, 20), *s.encode(px, 16, 16, 95));
}

// Noise, the hardest picture to compress.
Bytes noise(std::uint32_t w, std::uint32_t h) {
    Bytes px(std::size_t{w} * h * 4);
    std::uint32_t state = 12345;
    for (auto& b : px) b = static_cast<std::uint8_t>((state = state * 1664525u + 1013904223u) >> 24);
    return px;
}

// A picture that would pass the frame limit at its quality is encoded again at lower ones until
// it fits, on both paths; one that cannot fit even at the lowest is refused.
TEST(JpegEncoder, AFrameNeverPassesItsLimit) {
    const std::uint32_t w = 3840, h = 3840;  // noise at 95 is larger than the 16 MiB frame
    const Bytes px = noise(w, h);
    for (bool software : {false, true}) {
        JpegEncoder e = software ? JpegEncoder(nullptr) : JpegEncoder();
        auto jpeg = e.encode(px, w, h, 95);
        ASSERT_TRUE(jpeg) << jpeg.error().message();
        EXPECT_LE(jpeg->size(), video::kMaxFramePayload) << e.name();
        const Decoded d = decode(*jpeg);
        EXPECT_TRUE(d.ok);
        EXPECT_EQ(d.width, int(w));
    }
    JpegEncoder e;
    const Bytes small = noise(256, 256);
    const auto full = e.encode(small, 256, 256, 95);
    ASSERT_TRUE(full);
    const auto fitted = e.encode(small, 256, 256, 95, full->size() / 2);
    ASSERT_TRUE(fitted);
    EXPECT_LE(fitted->size(), full->size() / 2);
    const auto refused = e.encode(small, 256, 256, 95, 1000);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "JPEG frame too large");
}

TEST(JpegEncoder, OneFailureMovesToSoftwareForGood) {
    for (auto mode : {ScriptedCodec::fails, ScriptedCodec::short_stream, ScriptedCodec::not_jpeg}) {
        int calls = 0;
        float q = 0;
        JpegEncoder e(std::make_unique<ScriptedCodec>(mode, &calls, &q));
        EXPECT_EQ(e.name(), "JPEG (scripted)");
        auto first = e.encode(blue(8, 8), 8, 8, 75);
        ASSERT_TRUE(first) << first.error().message();  // the same picture went the software way
        EXPECT_EQ(decode(*first).sampling, (std::vector<std::pair<int, int>>{{1, 1}, {1, 1}, {1, 1}}));
        EXPECT_EQ(e.name(), "JPEG (software)");
        EXPECT_FALSE(e.has_imaging_codec());
        ASSERT_TRUE(e.encode(blue(8, 8), 8, 8, 75));
        EXPECT_EQ(calls, 1);
    }
}

TEST(JpegEncoder, InvalidInput) {
    JpegEncoder e;
    EXPECT_EQ(e.encode(Bytes(1920 * 1080 * 4 - 1), 1920, 1080, 75).error().message(), "Invalid JPEG input");
    EXPECT_EQ(e.encode(Bytes(16), 0, 4, 75).error().message(), "Invalid JPEG input");
    EXPECT_EQ(e.encode(Bytes(16), 4, 0, 75).error().message(), "Invalid JPEG input");
    EXPECT_TRUE(e.has_imaging_codec());  // bad input is no failure of the codec
}

}  // namespace
}  // namespace velmora::jpeg
