/*
 * Finds the output at a display's corner, duplicates it, and turns each acquired frame into
 * pointer news, a picture and a range of changed rows. A picture can be copied to the staged
 * texture while its frame is held; the next acquisition lets that frame go first. Source carries
 * what must outlast one call: the held-frame flag, the reusable pointer buffer, the staged texture
 * and the flag that distrusts the next picture's rows. Failed duplicate and acquire calls keep
 * their cause, so a system code can still be found in the chain.
 */
#include "engine/dxgi/duplication.hpp"

#include <algorithm>

namespace velmora::dxgi {
namespace {

// A call that succeeds without an object becomes an error carrying kErrorNoInterface, so set_up
// can dereference the pointer of any successful result.
Result<std::pair<std::unique_ptr<Duplication>, DuplicationDesc>> duplicate(DuplicationApi& api, std::size_t index,
                                                                           gpu::DeviceSet& devices) {
    auto made = api.duplicate(index, devices);
    if (!made) return fail(kUnavailable, made.error());
    if (!made->first) return fail(kUnavailable, Error::platform("No duplication", kErrorNoInterface));
    return made;
}

}  // namespace

// The held frame goes back through the old duplication before that is replaced, and the old
// converter is replaced while its devices still exist. Clearing the other side's flag leaves this
// object as the sole holder of the frame.
Source& Source::operator=(Source&& other) noexcept {
    if (this != &other) {
        release_frame(*this);
        changed = other.changed;
        pointer_shape = std::move(other.pointer_shape);
        duplication = std::move(other.duplication);
        desktop_width = other.desktop_width;
        desktop_height = other.desktop_height;
        staged = std::move(other.staged);
        frame_held = std::exchange(other.frame_held, false);
        full_picture_next = other.full_picture_next;
        rotation = other.rotation;
        converter = std::move(other.converter);
        devices = std::move(other.devices);
    }
    return *this;
}

// Members are destroyed in reverse order of declaration, which would take devices first, so the
// dependent ones are reset by hand here. The frame is released before that because it needs the
// duplication.
Source::~Source() {
    release_frame(*this);
    // The converter goes before the devices it was made on, and the duplication with them.
    converter.reset();
    staged.reset();
    duplication.reset();
}

// Identity and unknown values both give 0, so an unexpected report is treated as an unturned
// display.
std::uint8_t quarter_turns(std::uint32_t rotation) noexcept {
    switch (rotation) {
        case kRotation90: return 1;
        case kRotation180: return 2;
        case kRotation270: return 3;
        default: return 0;
    }
}

Result<Source> set_up(DuplicationApi& api, std::int32_t x, std::int32_t y) {
    auto outputs = api.outputs();
    if (!outputs) return std::unexpected(outputs.error());
    std::optional<std::size_t> match;
    for (std::size_t i = 0; i < outputs->size() && !match; ++i) {
        const OutputDesc& o = (*outputs)[i];
        // Only an exact corner match counts, and the loop stops at the first one. The index found
        // is the one the api's other calls expect.
        if (o.attached_to_desktop && o.desktop_coordinates.left == x && o.desktop_coordinates.top == y) match = i;
    }
    if (!match) return fail(kNoOutput);

    auto devices = api.create_devices(*match, true);
    if (!devices) return std::unexpected(devices.error());
    auto made = duplicate(api, *match, *devices);
    // A device set with video support may be refused for duplication, so a plain one gets a second
    // try. When the first set had no video support, a retry would change nothing and is skipped.
    if (!made && devices->video) {
        auto plain = api.create_devices(*match, false);
        if (!plain) return std::unexpected(plain.error());
        devices = std::move(plain);
        made = duplicate(api, *match, *devices);
    }
    if (!made) return std::unexpected(made.error());

    Source s;
    s.changed = video::ChangedRows::unknown();
    s.duplication = std::move(made->first);
    s.desktop_width = made->second.width;
    s.desktop_height = made->second.height;
    s.rotation = quarter_turns((*outputs)[*match].rotation);
    s.devices = std::move(*devices);
    return s;
}

void release_frame(Source& source) noexcept {
    // A source that was move-constructed from keeps its flag but has lost its duplication, hence
    // both tests. The flag is cleared even when the call fails, so one frame is not released
    // twice.
    if (source.frame_held && source.duplication) (void)source.duplication->release_frame();
    source.frame_held = false;
}

Result<Acquisition> acquire(Source& source, std::uint32_t wait_ms) {
    release_frame(source);
    Duplication& d = *source.duplication;
    auto frame = d.acquire_next_frame(wait_ms);
    if (!frame) return fail(kNoFrame, frame.error());
    Acquisition out;
    if (!*frame) return out;  // time-out: no picture, the pointer unknown
    const FrameInfo& info = **frame;
    // Set before anything below can fail, so that a frame abandoned by an early return is still
    // released later.
    source.frame_held = true;
    if (info.last_mouse_update_time != 0) out.pointer.position = info.pointer;

    // A shape that is oversized or cannot be read is skipped without failing the acquisition. The
    // buffer only grows, so the length passed on is the smaller of the bytes reported and the
    // bytes available.
    if (info.pointer_shape_buffer_size >= 1 && info.pointer_shape_buffer_size <= kMaxPointerShapeBytes) {
        if (source.pointer_shape.size() < info.pointer_shape_buffer_size)
            source.pointer_shape.resize(info.pointer_shape_buffer_size, 0);
        if (auto shape = d.pointer_shape(source.pointer_shape)) {
            const auto& [s, required] = *shape;
            const std::size_t n = std::min<std::size_t>(required, source.pointer_shape.size());
            out.pointer.shape = cursor::shape_from_pointer(s.type, s.width, s.height, s.pitch, s.hotspot_x,
                                                           s.hotspot_y, std::span(source.pointer_shape.data(), n));
        }
    }

    // No new picture here, but the pointer report is still returned. If frames were accumulated
    // without a present time, their rows go unrecorded, so the next picture must count as wholly
    // unknown.
    if (info.last_present_time == 0 || info.accumulated_frames == 0) {
        if (info.accumulated_frames != 0) source.full_picture_next = true;
        return out;
    }

    auto resource = d.desktop_resource();
    if (!resource) return std::unexpected(resource.error());
    if (!*resource) return fail(kMissingSurface);
    const TextureDesc desc = (*resource)->desc();
    // The product is taken in 64 bits; 65536 x 65536 would wrap to 0 in 32 bits and pass the
    // bound.
    if (desc.width == 0 || desc.height == 0 || std::uint64_t{desc.width} * desc.height > kMaxPixels)
        return fail(kExceedsBounds);
    if (desc.format != kFormatB8G8R8A8) return fail(kUnsupportedFormat);
    source.desktop_width = desc.width;
    source.desktop_height = desc.height;
    if (source.full_picture_next) {
        source.full_picture_next = false;
        source.changed = video::ChangedRows::unknown();
    } else if (auto rows = changed_rows_from_metadata(d, info.total_metadata_buffer_size, desc.height)) {
        source.changed = video::ChangedRows::range(rows->first, rows->second);
    } else {
        source.changed = video::ChangedRows::unknown();
    }
    out.picture = std::move(*resource);
    return out;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> changed_rows_from_metadata(Duplication& d, std::uint32_t m,
                                                                                   std::uint32_t h) {
    if (m == 0 || m > kMaxMetadataBytes) return std::nullopt;
    // The metadata size covers both kinds together, so each buffer is sized as if all of it were
    // that kind, plus one. With m = 40, that is room for 2 moves and 3 dirty rectangles; if 24 and
    // 16 bytes come back, one of each is kept.
    std::vector<MoveRect> moves(m / kMoveRectBytes + 1);
    auto move_bytes = d.move_rects(moves);
    if (!move_bytes) return std::nullopt;
    moves.resize(std::min<std::size_t>(moves.size(), *move_bytes / kMoveRectBytes));
    std::vector<Rect> dirty(m / kDirtyRectBytes + 1);
    auto dirty_bytes = d.dirty_rects(dirty);
    if (!dirty_bytes) return std::nullopt;
    dirty.resize(std::min<std::size_t>(dirty.size(), *dirty_bytes / kDirtyRectBytes));

    std::optional<std::pair<std::uint64_t, std::uint64_t>> rows;
    // Merges everything into one covering range: rows 10..20 and 50..60 become 10..60. A rectangle
    // from -5 to 8 is clamped to 0..8, and one left empty by clamping adds nothing. With no
    // rectangle at all the result stays empty, which acquire treats as unknown.
    auto add = [&](const Rect& r) {
        const std::int64_t top = std::max<std::int64_t>(r.top, 0);
        const std::int64_t bottom = std::min<std::int64_t>(r.bottom, h);
        if (top >= bottom) return;
        const auto t = static_cast<std::uint64_t>(top), b = static_cast<std::uint64_t>(bottom);
        rows = rows ? std::pair{std::min(rows->first, t), std::max(rows->second, b)} : std::pair{t, b};
    };
    for (const MoveRect& r : moves) add(r.destination);
    for (const Rect& r : dirty) add(r);
    return rows;
}

Status copy_to_staged(Source& source, const DesktopResource& picture) {
    const TextureDesc desc = picture.desc();
    Duplication& d = *source.duplication;
    if (!source.staged || source.staged->width() != desc.width || source.staged->height() != desc.height) {
        // The old texture is dropped first, so a failed creation leaves none staged rather than
        // one of the wrong size.
        source.staged.reset();
        auto made = d.create_staging(desc);
        if (!made) return std::unexpected(made.error());
        if (!*made) return fail(kNoStagingTexture);
        source.staged = std::move(*made);
    }
    return d.copy_resource(picture, *source.staged);
}

bool has_code(const Error& error, int code) noexcept {
    for (const Error* e = &error; e != nullptr; e = e->cause())
        if (e->code() == code) return true;
    return false;
}

}  // namespace velmora::dxgi
