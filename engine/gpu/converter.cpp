#include "engine/gpu/converter.hpp"

#include <cstdlib>
#include <cstring>

namespace velmora::gpu {

Result<std::shared_ptr<DeviceManager>> device_manager(DeviceSet& set) {
    if (set.manager) return set.manager;
    if (!set.video) return fail("Adapter has no video processor");
    auto manager = set.video->create_device_manager();
    if (!manager) return manager;
    if (!*manager) return fail("No DXGI device manager");
    set.manager = *manager;
    return set.manager;
}

Status check_conversion_size(std::uint32_t iw, std::uint32_t ih, std::uint32_t ow, std::uint32_t oh) {
    if (iw == 0 || ih == 0 || ow < 2 || oh < 2 || ow % 2 != 0 || oh % 2 != 0) return fail("Invalid conversion size");
    return {};
}

Status copy_pitched_nv12(const MappedSurface& mapped, std::uint32_t ow, std::uint32_t oh,
                         std::span<std::uint8_t> out) {
    if (out.size() < std::size_t{ow} * oh * 3 / 2) return fail("NV12 output too small");
    if (mapped.data == nullptr || mapped.row_pitch < ow) return fail("Invalid mapped NV12 surface");
    for (std::uint32_t y = 0; y < oh; ++y)
        std::memcpy(out.data() + std::size_t{y} * ow, mapped.data + y * mapped.row_pitch, ow);
    const std::uint8_t* chroma = mapped.data + mapped.row_pitch * oh;
    std::uint8_t* to = out.data() + std::size_t{ow} * oh;
    for (std::uint32_t y = 0; y < oh / 2; ++y)
        std::memcpy(to + std::size_t{y} * ow, chroma + y * mapped.row_pitch, ow);
    return {};
}

bool nv12_similar(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    if (a.size() != b.size() || a.empty()) return false;
    const std::size_t luma = 2 * a.size() / 3;
    std::uint64_t sum = 0;
    int largest = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const int d = std::abs(int{a[i]} - int{b[i]});
        sum += static_cast<std::uint64_t>(d);
        if (i < luma && d > largest) largest = d;
    }
    return sum <= 3 * static_cast<std::uint64_t>(a.size()) && largest < 25;
}

Result<Converter> Converter::create(DeviceSet& set, std::shared_ptr<Texture> input, std::uint32_t iw,
                                    std::uint32_t ih, std::uint32_t ow, std::uint32_t oh, std::uint8_t rotation) {
    if (!set.video) return fail("Adapter has no video processor");
    if (auto s = check_conversion_size(iw, ih, ow, oh); !s) return std::unexpected(s.error());
    VideoDevice& dev = *set.video;
    auto supported = dev.can_convert_bgra_to_nv12(iw, ih, ow, oh);
    if (!supported) return std::unexpected(supported.error());
    if (!*supported) return fail("Video processor cannot convert BGRA to NV12");
    auto processor = dev.create_processor(iw, ih, ow, oh, rotation);
    if (!processor) return std::unexpected(processor.error());

    Converter c;
    c.processor_ = std::move(*processor);
    if (!input) {
        auto made = dev.create_texture(TextureFormat::bgra, iw, ih);
        if (!made) return std::unexpected(made.error());
        input = std::move(*made);
        if (!input) return fail("No conversion input");
    }
    c.input_ = std::move(input);
    for (auto& entry : c.ring_) {
        auto texture = dev.create_texture(TextureFormat::nv12, ow, oh);
        if (!texture) return std::unexpected(texture.error());
        if (!*texture) return fail("No NV12 texture");
        entry = std::move(*texture);
    }
    c.iw_ = iw, c.ih_ = ih, c.ow_ = ow, c.oh_ = oh;
    c.rotation_ = rotation;
    return c;
}

Status Converter::resize(DeviceSet& set, std::uint32_t ow, std::uint32_t oh) {
    auto rebuilt = create(set, input_, iw_, ih_, ow, oh, rotation_);
    if (!rebuilt) return std::unexpected(rebuilt.error());
    const bool ready = input_ready_;
    *this = std::move(*rebuilt);
    input_ready_ = ready;  // the input texture is the same
    return {};
}

Status Converter::load_desktop(DeviceSet& set, const Texture& desktop) {
    if (!set.video) return fail("Adapter has no video processor");
    if (desktop.width() != iw_ || desktop.height() != ih_ || desktop.format() != TextureFormat::bgra)
        return fail("Desktop surface changed size or format");
    if (auto s = set.video->copy(desktop, *input_); !s) return s;
    input_ready_ = true;
    return {};
}

Result<std::shared_ptr<Texture>> Converter::convert(DeviceSet& set) {
    if (!input_ready_) return fail("No captured surface");
    if (!set.video) return fail("Adapter has no video processor");
    const std::shared_ptr<Texture>& out = ring_[counter_ % kRingSize];
    ++counter_;
    if (auto s = set.video->blt(*processor_, *input_, *out); !s) return std::unexpected(s.error());
    latest_ = out;
    return out;
}

Status Converter::read_back(DeviceSet& set, const Texture& texture, std::span<std::uint8_t> buffer) {
    if (buffer.size() < std::size_t{ow_} * oh_ * 3 / 2) return fail("NV12 output too small");
    if (!set.video) return fail("Adapter has no video processor");
    auto mapped = set.video->map_for_reading(texture);
    if (!mapped) return std::unexpected(mapped.error());
    const Status copied = copy_pitched_nv12(*mapped, ow_, oh_, buffer);
    set.video->unmap(texture);
    return copied;
}

Status Converter::read_back_latest(DeviceSet& set, std::span<std::uint8_t> buffer) {
    if (!latest_) return fail("No captured surface");
    return read_back(set, *latest_, buffer);
}

bool matches_cpu_conversion(DeviceSet& set, Converter& converter, const video::BgraFrame& staged) {
    const std::size_t n = std::size_t{converter.output_width()} * converter.output_height() * 3 / 2;
    auto texture = converter.convert(set);
    if (!texture) return false;
    std::vector<std::uint8_t> gpu(n, 0), cpu(n, 0);
    if (!converter.read_back(set, **texture, gpu)) return false;
    if (!staged.valid()) return false;
    video::BgraFrame picture = staged;
    std::vector<std::uint8_t> turned;
    if (converter.rotation() % 4 != 0) {
        const auto [w, h] = staged.rotate(converter.rotation(), turned);
        picture = video::BgraFrame::packed(turned, w, h);
    }
    if (!picture.to_nv12(cpu, converter.output_width(), converter.output_height(), 2, video::ChangedRows::unknown()))
        return false;
    return nv12_similar(gpu, cpu);
}

}  // namespace velmora::gpu
