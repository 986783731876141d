#include "engine/dxgi/staged.hpp"

#include <cstring>

namespace velmora::dxgi {
namespace {

constexpr std::uint32_t kMaxSide = 16384;

bool side_ok(std::uint32_t v) { return v >= 1 && v <= kMaxSide; }

Result<encoder::Frames> encode_mapped(const gpu::MappedSurface& mapped, std::uint32_t w, std::uint32_t h,
                                      const StagedEncode& a) {
    if (mapped.data == nullptr || mapped.row_pitch < std::size_t{w} * 4) return fail("Invalid mapped surface");
    if (!side_ok(w) || !side_ok(h)) return fail("Invalid BGRA image");
    const video::BgraFrame frame{mapped.data, std::size_t{w} * 4 + mapped.row_pitch * (h - 1), w, h,
                                 mapped.row_pitch};
    const std::size_t n = a.encoder.input_size();
    std::shared_ptr<encoder::Sample> sample;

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
        if (!side_ok(tw) || !side_ok(th) || a.rotation_buffer.size() < std::size_t{tw} * 4 * th)
            return fail("Invalid BGRA image");
        auto entry = a.encoder.next_input_sample();
        if (!entry) return std::unexpected(entry.error());
        sample = *entry;
        if (sample->bytes.size() < n) return fail("Encoder input buffer is too small");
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

Result<encoder::Frames> encode_staged(StagedSurface* staged, const StagedEncode& args) {
    if (staged == nullptr) return fail("No staged frame");
    const std::uint32_t w = staged->width(), h = staged->height();
    auto mapped = staged->map();
    if (!mapped) return std::unexpected(mapped.error());
    auto frames = encode_mapped(*mapped, w, h, args);
    staged->unmap();
    return frames;
}

}  // namespace velmora::dxgi
