/*
 * Maps a staged picture, converts it to NV12 and submits it to the encoder. Unturned pictures go
 * through the persistent NV12 buffer, which can use the changed rows; turned ones are converted
 * whole, straight into the encoder's input sample.
 */
#include "engine/dxgi/staged.hpp"

#include <cstring>

namespace velmora::dxgi {
namespace {

Result<encoder::Frames> encode_mapped(const video::BgraFrame& frame, const StagedEncode& a) {
    const std::size_t n = a.encoder.input_size();
    std::shared_ptr<encoder::Sample> sample;

    // Four quarter turns count as none. Both sizes are checked before the copy, since it reads and
    // writes exactly n bytes.
    if (a.rotation % 4 == 0) {
        auto converted = a.nv12.convert(frame, a.width, a.height, a.threads, a.changed);
        if (!converted) return std::unexpected(converted.error());
        auto entry = a.encoder.next_input_sample();
        if (!entry) return std::unexpected(entry.error());
        sample = *entry;
        if (sample->bytes.size() < n) return fail("Encoder input buffer is too small");
        if (converted->size() != n) return fail("NV12 picture size mismatch");
        std::memcpy(sample->bytes.data(), converted->data(), n);
    } else {
        // A turned picture is converted whole, so the buffer no longer holds the unturned one.
        a.nv12.invalidate();
        const auto [tw, th] = frame.rotate(a.rotation, a.rotation_buffer);
        auto entry = a.encoder.next_input_sample();
        if (!entry) return std::unexpected(entry.error());
        sample = *entry;
        if (sample->bytes.size() < n) return fail("Encoder input buffer is too small");
        // NV12 takes one and a half bytes per pixel, so 1920 x 1080 needs 3110400.
        if (std::size_t{a.width} * a.height * 3 / 2 != n) return fail("NV12 picture size mismatch");
        const auto turned = video::BgraFrame::packed(a.rotation_buffer, tw, th);
        if (auto s = turned.to_nv12(std::span(sample->bytes.data(), n), a.width, a.height, a.threads,
                                    video::ChangedRows::unknown());
            !s)
            return std::unexpected(s.error());
    }
    sample->length = n;
    return a.encoder.submit(sample, a.time_us);
}

}  // namespace

Result<video::BgraFrame> mapped_frame(const gpu::MappedSurface& m, std::uint32_t w, std::uint32_t h) {
    if (m.data == nullptr || m.row_pitch < std::size_t{w} * 4) return fail("Invalid mapped surface");
    if (w < 1 || w > video::kMaxBgraSide || h < 1 || h > video::kMaxBgraSide) return fail("Invalid BGRA image");
    // The last row is counted without its padding: w = 100, h = 3 and a pitch of 512 give 400 +
    // 1024 = 1424 bytes. The check above keeps h - 1 from wrapping.
    return video::BgraFrame{m.data, std::size_t{w} * 4 + m.row_pitch * (h - 1), w, h, m.row_pitch};
}

Result<encoder::Frames> encode_staged(StagedSurface* staged, const StagedEncode& args) {
    if (staged == nullptr) return fail("No staged frame");
    const std::uint32_t w = staged->width(), h = staged->height();
    auto mapped = staged->map();
    if (!mapped) return std::unexpected(mapped.error());
    auto frame = mapped_frame(*mapped, w, h);
    // The frame points into the mapped memory, so encoding has to finish before the unmap. Errors
    // are held in the result instead of returned at once, so they reach the unmap too.
    Result<encoder::Frames> frames = frame ? encode_mapped(*frame, args) : std::unexpected(frame.error());
    staged->unmap();
    return frames;
}

}  // namespace velmora::dxgi
