#pragma once
// A scripted capture backend: one desktop picture that tests paint on,
// duplication frames queued by the test (or made by `change`), plain copies
// of the picture, and a system pointer set by the test. Waits advance the
// test's manual clock instead of sleeping.

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "engine/capture/backend.hpp"
#include "engine/capture/unavailable.hpp"
#include "engine/core/clock.hpp"
#include "tests/engine/gpu/fake_video_device.hpp"

namespace velmora::testing {

// One acquisition outcome.
struct ScriptedFrame {
    std::optional<int> error;  // a failed acquisition with this code (0: without one)
    dxgi::FrameInfo info;
    std::vector<dxgi::Rect> dirty;
    std::vector<dxgi::MoveRect> moves;
    std::optional<std::pair<dxgi::PointerShapeInfo, std::vector<std::uint8_t>>> shape;
    std::optional<dxgi::TextureDesc> desc;  // the picture's description; the output's by default
    bool no_resource = false;
};

// A pointer picture as the system draws it: premultiplied 0xAARRGGBB.
struct FakeCursor {
    capture::CursorIcon icon;
    std::uint32_t width = 0, height = 0;  // of `argb`
    std::vector<std::uint32_t> argb;
};

class FakeBackend final : public capture::CaptureBackend {
public:
    FakeBackend(ManualClock& clock, std::uint32_t width, std::uint32_t height)
        : clock_(clock), width_(width), height_(height), pixels_(std::size_t{width} * height * 4, 0) {
        output_list.push_back({"screen", {0, 0, static_cast<std::int32_t>(width), static_cast<std::int32_t>(height)}, true,
                           dxgi::kRotationIdentity});
    }

    // Script and switches.
    std::vector<dxgi::OutputDesc> output_list;
    std::deque<ScriptedFrame> frames;
    bool fail_set_up = false;           // every duplication fails
    int fail_duplicate_with_video = 0;  // duplications with a video device still to fail
    bool video = false;                 // device sets carry the fake video processor
    std::shared_ptr<FakeVideoDevice> video_device = std::make_shared<FakeVideoDevice>();
    bool screen_unreadable = false;
    bool fail_staging_copy = false;
    std::optional<capture::SystemCursor> cursor;
    std::map<std::uint64_t, FakeCursor> cursors;

    // What happened.
    int set_ups = 0, acquisitions = 0, screen_copies = 0, staging_copies = 0, stagings_made = 0, shapes_read = 0;
    std::vector<std::chrono::steady_clock::time_point> screen_copy_times;
    std::vector<std::pair<std::size_t, bool>> device_requests;  // (output, video)
    std::vector<std::pair<std::uint32_t, std::uint32_t>> cursor_draws;

    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    std::vector<std::uint8_t>& pixels() { return pixels_; }

    // Paints rows [first, end) in one colour and queues the duplication frame that reports them.
    void change(std::uint32_t first, std::uint32_t end, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
        fill(first, end, b, g, r);
        ScriptedFrame f;
        f.info.last_present_time = 1;
        f.info.accumulated_frames = 1;
        f.dirty.push_back({0, static_cast<std::int32_t>(first), static_cast<std::int32_t>(width_),
                           static_cast<std::int32_t>(end)});
        f.info.total_metadata_buffer_size = dxgi::kDirtyRectBytes;
        frames.push_back(f);
    }
    // Paints rows [first, end) without telling duplication.
    void fill(std::uint32_t first, std::uint32_t end, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
        for (std::size_t y = first; y < end; ++y)
            for (std::size_t x = 0; x < width_; ++x) {
                std::uint8_t* p = pixels_.data() + (y * width_ + x) * 4;
                p[0] = b, p[1] = g, p[2] = r, p[3] = 255;
            }
    }
    void queue_error(int code) {
        ScriptedFrame f;
        f.error = code;
        frames.push_back(f);
    }

    // DuplicationApi.
    Result<std::vector<dxgi::OutputDesc>> outputs() override { return output_list; }
    Result<gpu::DeviceSet> create_devices(std::size_t index, bool with_video) override {
        device_requests.emplace_back(index, with_video);
        gpu::DeviceSet set;
        if (video && with_video) set.video = video_device;
        return set;
    }
    Result<std::pair<std::unique_ptr<dxgi::Duplication>, dxgi::DuplicationDesc>> duplicate(
        std::size_t index, gpu::DeviceSet& devices) override;

    // ScreenReader.
    Status copy_screen(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h,
                       std::span<std::uint8_t> out) override {
        ++screen_copies;
        screen_copy_times.push_back(clock_.steady_now());
        if (screen_unreadable || x < 0 || y < 0 || x + w > width_ || y + h > height_) return fail(capture::unavailable());
        for (std::uint32_t row = 0; row < h; ++row)
            std::memcpy(out.data() + std::size_t{row} * w * 4,
                        pixels_.data() + ((static_cast<std::size_t>(y) + row) * width_ + static_cast<std::size_t>(x)) * 4,
                        std::size_t{w} * 4);
        return {};
    }
    std::optional<capture::SystemCursor> cursor_info() override { return cursor; }
    std::optional<capture::CursorIcon> icon_info(std::uint64_t handle) override {
        auto it = cursors.find(handle);
        if (it == cursors.end()) return std::nullopt;
        return it->second.icon;
    }
    bool draw_cursor(std::uint64_t handle, std::uint32_t w, std::uint32_t h, std::span<std::uint8_t> canvas) override {
        cursor_draws.emplace_back(w, h);
        auto it = cursors.find(handle);
        if (it == cursors.end()) return false;
        const FakeCursor& c = it->second;
        for (std::uint32_t y = 0; y < h && y < c.height; ++y)
            for (std::uint32_t x = 0; x < w && x < c.width; ++x) {
                const std::uint32_t p = c.argb[std::size_t{y} * c.width + x];
                std::uint8_t* o = canvas.data() + (std::size_t{y} * w + x) * 4;
                for (int k = 0; k < 3; ++k)
                    o[k] = static_cast<std::uint8_t>(((p >> (8 * k)) & 0xff) + o[k] * (255 - (p >> 24)) / 255);
            }
        return true;
    }

    ManualClock& clock() { return clock_; }

private:
    ManualClock& clock_;
    std::uint32_t width_, height_;
    std::vector<std::uint8_t> pixels_;
};

class FakeStaged final : public dxgi::StagedSurface {
public:
    FakeStaged(std::uint32_t w, std::uint32_t h) : w_(w), h_(h), bytes(std::size_t{w} * h * 4) {}
    std::uint32_t width() const override { return w_; }
    std::uint32_t height() const override { return h_; }
    Result<gpu::MappedSurface> map() override { return gpu::MappedSurface{bytes.data(), std::size_t{w_} * 4}; }
    void unmap() override {}

private:
    std::uint32_t w_, h_;

public:
    std::vector<std::uint8_t> bytes;
};

class FakeResource final : public dxgi::DesktopResource {
public:
    FakeResource(dxgi::TextureDesc d, const std::vector<std::uint8_t>& pixels)
        : desc_(d), texture_(gpu::TextureFormat::bgra, d.width, d.height) {
        if (pixels.size() == texture_.bytes.size()) texture_.bytes = pixels;
    }
    dxgi::TextureDesc desc() const override { return desc_; }
    const gpu::Texture* texture() const override { return &texture_; }

private:
    dxgi::TextureDesc desc_;
    FakeTexture texture_;
};

class FakeDuplication final : public dxgi::Duplication {
public:
    FakeDuplication(FakeBackend& b, dxgi::OutputDesc o) : b_(b), o_(std::move(o)) {}

    Result<std::optional<dxgi::FrameInfo>> acquire_next_frame(std::uint32_t timeout_ms) override {
        ++b_.acquisitions;
        if (first_) {  // a new duplication starts with the whole picture
            first_ = false;
            current_ = ScriptedFrame{};
            current_.info.last_present_time = 1;
            current_.info.accumulated_frames = 1;
            return std::optional<dxgi::FrameInfo>{current_.info};
        }
        if (b_.frames.empty()) {
            b_.clock().advance(std::chrono::milliseconds(timeout_ms));
            return std::optional<dxgi::FrameInfo>{};
        }
        current_ = b_.frames.front();
        b_.frames.pop_front();
        if (current_.error) return fail(Error::platform("Scripted duplication failure", *current_.error));
        return std::optional<dxgi::FrameInfo>{current_.info};
    }
    Status release_frame() override { return {}; }
    Result<std::uint32_t> move_rects(std::span<dxgi::MoveRect> buffer) override {
        std::copy_n(current_.moves.begin(), std::min(buffer.size(), current_.moves.size()), buffer.begin());
        return static_cast<std::uint32_t>(current_.moves.size() * dxgi::kMoveRectBytes);
    }
    Result<std::uint32_t> dirty_rects(std::span<dxgi::Rect> buffer) override {
        std::copy_n(current_.dirty.begin(), std::min(buffer.size(), current_.dirty.size()), buffer.begin());
        return static_cast<std::uint32_t>(current_.dirty.size() * dxgi::kDirtyRectBytes);
    }
    Result<std::pair<dxgi::PointerShapeInfo, std::uint32_t>> pointer_shape(std::span<std::uint8_t> buffer) override {
        ++b_.shapes_read;
        if (!current_.shape) return fail("No pointer shape");
        const auto& bytes = current_.shape->second;
        std::copy_n(bytes.begin(), std::min(buffer.size(), bytes.size()), buffer.begin());
        return std::pair{current_.shape->first, static_cast<std::uint32_t>(bytes.size())};
    }
    Result<std::shared_ptr<dxgi::DesktopResource>> desktop_resource() override {
        if (current_.no_resource) return std::shared_ptr<dxgi::DesktopResource>();
        const dxgi::TextureDesc d = current_.desc.value_or(dxgi::TextureDesc{b_.width(), b_.height(), dxgi::kFormatB8G8R8A8});
        return std::shared_ptr<dxgi::DesktopResource>(std::make_shared<FakeResource>(d, b_.pixels()));
    }
    Result<std::unique_ptr<dxgi::StagedSurface>> create_staging(const dxgi::TextureDesc& d) override {
        ++b_.stagings_made;
        return std::unique_ptr<dxgi::StagedSurface>(std::make_unique<FakeStaged>(d.width, d.height));
    }
    Status copy_resource(const dxgi::DesktopResource& from, dxgi::StagedSurface& to) override {
        ++b_.staging_copies;
        if (b_.fail_staging_copy) return fail("Scripted copy failure");
        auto& staged = static_cast<FakeStaged&>(to);
        const auto& texture = static_cast<const FakeTexture&>(*from.texture());
        if (staged.bytes.size() == texture.bytes.size()) staged.bytes = texture.bytes;
        return {};
    }

private:
    FakeBackend& b_;
    dxgi::OutputDesc o_;
    bool first_ = true;
    ScriptedFrame current_;
};

inline Result<std::pair<std::unique_ptr<dxgi::Duplication>, dxgi::DuplicationDesc>> FakeBackend::duplicate(
    std::size_t index, gpu::DeviceSet& devices) {
    ++set_ups;
    if (fail_set_up) return fail(Error::platform("Scripted duplication refusal", 5));
    if (devices.video && fail_duplicate_with_video > 0) {
        --fail_duplicate_with_video;
        return fail("Scripted refusal with video support");
    }
    const dxgi::OutputDesc& o = output_list.at(index);
    const auto w = static_cast<std::uint32_t>(o.desktop_coordinates.right - o.desktop_coordinates.left);
    const auto h = static_cast<std::uint32_t>(o.desktop_coordinates.bottom - o.desktop_coordinates.top);
    return std::pair{std::unique_ptr<dxgi::Duplication>(std::make_unique<FakeDuplication>(*this, o)),
                     dxgi::DuplicationDesc{w, h}};
}

}  // namespace velmora::testing
