// The capturer's state machine under arbitrary sequences of requests (in and
// out of bounds), screen changes, duplication failures and losses, pointer
// shapes, resets, new targets and time, on a scripted backend: it never
// faults, refuses exactly the requests out of bounds, and every frame it
// sends agrees with its report.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "engine/capture/capturer.hpp"
#include "engine/video/frame_header.hpp"
#include "tests/engine/capture/fake_backend.hpp"

namespace {

using namespace velmora;

// Hands out the fuzz input from the front through a view that owns nothing, so the input must
// outlive it. Once it runs dry, reads give 0 instead of failing, and a step begun on the last byte
// still completes.
class Bytes {
public:
    explicit Bytes(std::span<const std::uint8_t> data) : data_(data) {}
    bool empty() const { return data_.empty(); }
    std::uint8_t byte() {
        if (data_.empty()) return 0;
        const std::uint8_t b = data_.front();
        data_ = data_.subspan(1);
        return b;
    }
    std::uint32_t u32() { return byte() | byte() << 8 | byte() << 16 | static_cast<std::uint32_t>(byte()) << 24; }
    // Gives fewer than n bytes when fewer are left, so callers must use the size of the result and
    // not the size they asked for.
    std::span<const std::uint8_t> take(std::size_t n) {
        n = std::min(n, data_.size());
        auto out = data_.first(n);
        data_ = data_.subspan(n);
        return out;
    }

private:
    std::span<const std::uint8_t> data_;
};

// Builds a request from one flag byte and the bytes after it. Without the wild bit the fields stay
// in fixed ranges: fps 1 to 60, bitrate 100,000 to 100,000,000, scale 25 to 100, quality 20 to 95,
// wait 0 to 119 ms. The wild bit drops these, so both accepted and refused requests turn up.
capture::CaptureRequest request(Bytes& in) {
    capture::CaptureRequest r;
    const std::uint8_t flags = in.byte();
    r.codec = (flags & 1) ? capture::Codec::h264 : capture::Codec::jpeg;
    const bool wild = (flags & 2) != 0;  // fields anywhere, not only in bounds
    r.fps = wild ? in.byte() : 1 + in.byte() % 60;
    r.bitrate = wild ? in.u32() : 100'000 + in.u32() % 99'900'001;
    r.scale = wild ? in.byte() : 25 + in.byte() % 76;
    // Without this flag max_width keeps its default. With it, the tame range is 320 to 3840 and
    // the wild one 0 to 4999.
    if (flags & 4) r.max_width = wild ? in.u32() % 5000 : 320 + in.u32() % 3521;
    r.quality = wild ? in.byte() : static_cast<std::uint8_t>(20 + in.byte() % 76);
    r.keyframe = flags & 8;
    r.refresh = flags & 16;
    r.cursor = flags & 32;
    r.refine = flags & 64;
    r.wait_ms = wild ? in.u32() % 2000 : in.byte() % 120;
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Bytes in({data, size});
    ManualClock clock;
    testing::FakeBackend screen(clock, 32, 24);
    capture::CaptureOptions options;
    options.clock = &clock;
    // Sleeping only moves the manual clock on, so waits take no real time and a given input
    // replays the same way. The clock is held by reference and is declared before the capturer, so
    // it outlives it.
    options.sleep = [&clock](std::chrono::microseconds d) { clock.advance(d); };
    capture::Capturer capturer(screen, {"Screen 1", 0, 0, 32, 24}, options);
    testing::FakeCursor cursor;
    cursor.icon = {4, 4, true, 1, 1};
    cursor.width = cursor.height = 4;
    // One value for each of the 4 by 4 pixels; the count has to follow the icon's size.
    cursor.argb.assign(16, 0x80402010u);
    screen.cursors[1] = cursor;

    // The cap of 64 steps bounds the time a long input can take.
    for (int step = 0; step < 64 && !in.empty(); ++step) {
        // Capture owns two of the ten values, so it runs about twice as often as any other action.
        switch (in.byte() % 10) {
            case 0: {
                // Picks a range of rows that is never empty and stays within the 24 of the screen:
                // a first of 20 leaves an end of 21 to 24.
                const std::uint32_t first = in.byte() % 24, end = first + 1 + in.byte() % (24 - first);
                screen.change(first, end, in.byte(), in.byte(), in.byte());
                break;
            }
            case 1: {
                static constexpr int kCodes[] = {dxgi::kErrorAccessLost, dxgi::kErrorDeviceRemoved,
                                                 dxgi::kErrorInvalidCall, 5, 0};
                screen.queue_error(kCodes[in.byte() % 5]);
                break;
            }
            case 2:
            case 3: {
                const capture::CaptureRequest r = request(in);
                // The verdict is taken separately and the request is sent either way, so the
                // capturer itself has to turn down a bad one.
                const bool valid = capture::check_request(r).has_value();
                auto meta = capturer.capture(r);
                if (!valid && (meta || meta.error().message() != "Invalid capture request")) std::abort();
                // A valid request may fail as well, since the backend is scripted to fail, so its
                // error is not judged.
                if (!meta) break;
                // Frames and their info come together or not at all, which is what makes the info
                // reads in the loop below sound.
                if (meta->frames.empty() != !meta->info.has_value()) std::abort();
                if (meta->screens) std::abort();
                for (const auto& f : meta->frames) {
                    if (const auto h = video::FrameHeader::read(f)) {
                        if (h->width != meta->info->width || h->height != meta->info->height) std::abort();
                    } else if (f.size() < 2 || f[0] != 0xFF || f[1] != 0xD8) {
                        std::abort();
                    }
                }
                // Reported sizes must be even and at least 2 whatever the target, though case 5
                // can set one as small as 1 by 1.
                if (meta->info && (meta->info->width % 2 != 0 || meta->info->height % 2 != 0 ||
                                   meta->info->width < 2 || meta->info->height < 2))
                    std::abort();
                // A cursor shape carries four bytes per pixel, so a 4 by 4 one must hold 64.
                if (meta->cursor && meta->cursor->shape &&
                    meta->cursor->shape->rgba.size() !=
                        std::size_t{meta->cursor->shape->width} * meta->cursor->shape->height * 4)
                    std::abort();
                break;
            }
            case 4: capturer.reset(); break;
            case 5: {
                const std::uint8_t b = in.byte();
                // The target is 1 to 32 wide and 1 to 24 high, so from the origin it never reaches
                // past the 32 by 24 screen.
                capturer.set_target({b & 1 ? "Screen 1" : "Screen 2", 0, 0, 1 + (b >> 1) % 32, 1 + in.byte() % 24});
                break;
            }
            case 6: {
                const std::uint8_t b = in.byte();
                // These switches stay as set until another step of this kind, so a failure can
                // last over several captures.
                screen.fail_set_up = b & 1;
                screen.screen_unreadable = b & 2;
                screen.fail_staging_copy = b & 4;
                screen.video = b & 8;
                screen.video_device->luma_error = b & 16 ? 40 : 0;
                screen.cursor = b & 32 ? std::optional<capture::SystemCursor>{{true, 1u + (b >> 6), in.byte() % 40, 3}}
                                       : std::nullopt;
                break;
            }
            case 7: clock.advance(std::chrono::milliseconds(in.u32() % 20'000)); break;
            case 8: {
                // A pointer-only frame with a shape of any size and bytes.
                testing::ScriptedFrame f;
                f.info.last_mouse_update_time = 1;
                // The position runs from -100 to 155 across and 0 to 29 down, so the pointer may
                // lie off the screen.
                f.info.pointer = {static_cast<std::int32_t>(in.byte()) - 100, in.byte() % 30, (in.byte() & 1) != 0};
                // Pitch is drawn apart from width, so a row may claim fewer bytes than its pixels
                // need; the hot spot may be negative.
                dxgi::PointerShapeInfo s{1u + in.byte() % 4, 1u + in.byte() % 140, 1u + in.byte() % 140, in.byte(),
                                         static_cast<std::int8_t>(in.byte()), static_cast<std::int8_t>(in.byte())};
                const auto bytes = in.take(in.byte() * 8u);
                // The size reported is that of the bytes really taken, at most 2040, yet it may
                // not match what the shape's height and pitch call for.
                f.info.pointer_shape_buffer_size = static_cast<std::uint32_t>(bytes.size());
                f.shape = std::pair{s, std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
                screen.frames.push_back(f);
                break;
            }
            default: {
                // A new picture whose description or rectangles need not make sense.
                testing::ScriptedFrame f;
                f.info.last_present_time = in.byte();
                f.info.accumulated_frames = in.byte() % 3;
                // Only the format varies; the described size stays that of the screen.
                f.desc = dxgi::TextureDesc{32, 24, in.byte() & 1 ? dxgi::kFormatB8G8R8A8 : dxgi::kFormatB5G6R5};
                if (in.byte() & 1) f.no_resource = true;
                // Up to three full-width rectangles whose top and bottom run from -128 to 127, so
                // they may be upside down or outside the picture.
                for (int i = in.byte() % 4; i > 0; --i)
                    f.dirty.push_back({0, static_cast<std::int8_t>(in.byte()), 32, static_cast<std::int8_t>(in.byte())});
                // Drawn without regard to the rectangles above, so the announced metadata size may
                // disagree with them.
                f.info.total_metadata_buffer_size = in.u32() % 256;
                screen.frames.push_back(f);
                break;
            }
        }
    }
    return 0;
}
