#pragma once
// A test-only video processor: textures are byte arrays, a conversion is
// the CPU conversion (optionally spoilt), and mapped NV12 textures are laid
// out at a chosen row pitch.

#include <map>
#include <memory>
#include <vector>

#include "engine/gpu/converter.hpp"

namespace velmora::testing {

class FakeTexture final : public gpu::Texture {
public:
    FakeTexture(gpu::TextureFormat f, std::uint32_t w, std::uint32_t h)
        : format_(f), w_(w), h_(h), bytes(f == gpu::TextureFormat::bgra ? std::size_t{w} * h * 4 : std::size_t{w} * h * 3 / 2) {}
    std::uint32_t width() const override { return w_; }
    std::uint32_t height() const override { return h_; }
    gpu::TextureFormat format() const override { return format_; }

private:
    gpu::TextureFormat format_;
    std::uint32_t w_, h_;

public:
    std::vector<std::uint8_t> bytes;
};

struct FakeProcessor final : gpu::Processor {
    std::uint8_t rotation = 0;
};
struct FakeManager final : gpu::DeviceManager {};

class FakeVideoDevice final : public gpu::VideoDevice {
public:
    bool can_convert = true;
    int luma_error = 0;        // added to every converted luma byte
    std::size_t pitch_extra = 0;  // bytes after each row of a mapped NV12 texture
    bool fail_blt = false;
    int textures_made = 0, managers_made = 0, maps = 0, unmaps = 0;

    Result<bool> can_convert_bgra_to_nv12(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) override {
        return can_convert;
    }
    Result<std::shared_ptr<gpu::Processor>> create_processor(std::uint32_t, std::uint32_t, std::uint32_t,
                                                             std::uint32_t, std::uint8_t rotation) override {
        auto p = std::make_shared<FakeProcessor>();
        p->rotation = rotation;
        return std::shared_ptr<gpu::Processor>(p);
    }
    Result<std::shared_ptr<gpu::Texture>> create_texture(gpu::TextureFormat f, std::uint32_t w,
                                                         std::uint32_t h) override {
        ++textures_made;
        return std::shared_ptr<gpu::Texture>(std::make_shared<FakeTexture>(f, w, h));
    }
    Status copy(const gpu::Texture& from, gpu::Texture& to) override {
        static_cast<FakeTexture&>(to).bytes = static_cast<const FakeTexture&>(from).bytes;
        return {};
    }
    Status blt(gpu::Processor& p, gpu::Texture& input, gpu::Texture& output) override {
        if (fail_blt) return fail("The video processor failed");
        auto& in = static_cast<FakeTexture&>(input);
        auto& out = static_cast<FakeTexture&>(output);
        video::BgraFrame frame = video::BgraFrame::packed(in.bytes, in.width(), in.height());
        std::vector<std::uint8_t> turned;
        if (const auto r = static_cast<FakeProcessor&>(p).rotation; r != 0) {
            const auto [w, h] = frame.rotate(r, turned);
            frame = video::BgraFrame::packed(turned, w, h);
        }
        if (auto s = frame.to_nv12(out.bytes, out.width(), out.height(), 1, video::ChangedRows::unknown()); !s) return s;
        for (std::size_t i = 0; i < std::size_t{out.width()} * out.height(); ++i)
            out.bytes[i] = static_cast<std::uint8_t>(std::clamp(out.bytes[i] + luma_error, 0, 255));
        return {};
    }
    Result<gpu::MappedSurface> map_for_reading(const gpu::Texture& t) override {
        ++maps;
        const auto& tex = static_cast<const FakeTexture&>(t);
        const std::size_t pitch = tex.width() + pitch_extra;
        auto& staging = staging_[&t];
        staging.assign(pitch * tex.height() * 3 / 2, 0xCD);
        for (std::uint32_t y = 0; y < tex.height() * 3 / 2; ++y)
            std::copy_n(tex.bytes.data() + std::size_t{y} * tex.width(), tex.width(), staging.data() + y * pitch);
        return gpu::MappedSurface{staging.data(), pitch};
    }
    void unmap(const gpu::Texture&) override { ++unmaps; }
    Result<std::shared_ptr<gpu::DeviceManager>> create_device_manager() override {
        ++managers_made;
        return std::shared_ptr<gpu::DeviceManager>(std::make_shared<FakeManager>());
    }

private:
    std::map<const gpu::Texture*, std::vector<std::uint8_t>> staging_;
};

}  // namespace velmora::testing
