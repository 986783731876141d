// Writes `count` video frames of the engine's H.264 encoder, headers and all, each
// behind its length as 4 little-endian bytes: a grey page with a red square that
// moves one step a frame and turns green halfway, so a reader can tell frames apart.
//
//   velmora-h264-frames WIDTH HEIGHT COUNT FPS OUT

#include <charconv>
#include <cstdio>
#include <fstream>
#include <string_view>
#include <vector>

#include "engine/encoder/h264_encoder.hpp"
#include "engine/video/convert.hpp"

namespace {

// Succeeds only when the whole text is a decimal number that fits 32 bits: "12x", "-1", an empty
// text and an overflowing value all fail, since from_chars stops early or reports an error.
bool number(const char* text, std::uint32_t& out) {
    const std::string_view s(text);
    auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), out);
    return error == std::errc{} && end == s.data() + s.size();
}

// Repaints every pixel, so one buffer serves all frames; `bgra` must already hold w * h * 4 bytes.
void picture(std::vector<std::uint8_t>& bgra, std::uint32_t w, std::uint32_t h, std::uint32_t i, std::uint32_t count) {
    const std::uint32_t side = std::max<std::uint32_t>(2, h / 4);
    // The square moves 8 pixels a frame and starts again at the left before it would cross the
    // right edge. At 640x480 the side is 120 and the range 520, so frame 64 stands at 512 and
    // frame 65 at 0.
    const std::uint32_t left = (i * 8) % std::max<std::uint32_t>(1, w - side), top = h / 3;
    // The half rounds down: of 5 frames, 2, 3 and 4 are green, and a single frame is green at
    // once.
    const bool green = i >= count / 2;
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = bgra.data() + (std::size_t{y} * w + x) * 4;
            const bool inside = x >= left && x < left + side && y >= top && y < top + side;
            p[0] = inside ? 0 : 128;
            p[1] = inside ? (green ? 255 : 0) : 128;
            p[2] = inside ? (green ? 0 : 255) : 128;
            p[3] = 255;
        }
}

}  // namespace

int main(int argc, char** argv) {
    using namespace velmora;
    static constexpr const char* kUsage =
        "usage: velmora-h264-frames WIDTH HEIGHT COUNT FPS OUT\n"
        "Writes COUNT frames of the engine's H.264 encoder to OUT, each behind its length (4 bytes, little-endian).\n";
    if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    std::uint32_t w = 0, h = 0, count = 0, fps = 0;
    // The count of arguments is tested first, so no missing one is read. A zero rate is refused
    // because the timestamps divide by it.
    if (argc != 6 || !number(argv[1], w) || !number(argv[2], h) || !number(argv[3], count) || !number(argv[4], fps) ||
        fps == 0) {
        if (argc > 1 && argv[1][0] == '-') std::fprintf(stderr, "velmora-h264-frames: unknown option %s\n", argv[1]);
        std::fputs(kUsage, stderr);
        return 2;
    }
    // Declared before the encoder made from it, so it is destroyed after it.
    auto session = encoder::MediaFoundation::start();
    if (!session) {
        std::fprintf(stderr, "%s\n", session.error().message().c_str());
        return 1;
    }
    encoder::EncoderConfig config;
    config.width = w;
    config.height = h;
    config.frame_rate = fps;
    config.hardware_allowed = false;
    auto e = encoder::H264Encoder::create(*session, config);
    if (!e) {
        std::fprintf(stderr, "%s\n", e.error().message().c_str());
        return 1;
    }
    std::ofstream out(argv[5], std::ios::binary);
    std::vector<std::uint8_t> bgra(std::size_t{w} * h * 4), nv12(e->input_size());
    std::uint32_t written = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        picture(bgra, w, h, i, count);
        if (auto s = video::BgraFrame::packed(bgra, w, h).to_nv12(nv12, w, h, 1, video::ChangedRows::unknown()); !s) {
            std::fprintf(stderr, "%s\n", s.error().message().c_str());
            return 1;
        }
        // Microseconds, starting at one second. Multiplying before dividing keeps rounding from
        // adding up: at 30 a second the offsets are 0, 33333, 66666, 100000.
        auto frames = e->encode_nv12(nv12, 1'000'000 + std::uint64_t{i} * 1'000'000 / fps);
        if (!frames) {
            std::fprintf(stderr, "%s\n", frames.error().message().c_str());
            return 1;
        }
        // One picture can give no frame or several, so `written` counts what came out.
        for (const auto& f : *frames) {
            const std::uint32_t n = static_cast<std::uint32_t>(f.size());
            // Shifts fix the byte order whatever the machine's: 70000 becomes 70 11 01 00 in hex.
            const char length[4] = {char(n & 0xFF), char((n >> 8) & 0xFF), char((n >> 16) & 0xFF), char(n >> 24)};
            out.write(length, 4);
            out.write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size()));
            ++written;
        }
    }
    // Closing flushes what is still buffered, and stream errors stick, so the one check below
    // covers opening, every write and the flush.
    out.close();
    if (!out) {
        std::fprintf(stderr, "could not write %s\n", argv[5]);
        return 1;
    }
    std::printf("%u\n", written);
    return 0;
}
