#pragma once
// The mouse pointer of one display as capture reports it: a normalised
// position, whether it shows, the key of its shape, and the shape itself
// once per shape. The position and shape come from the duplication frame
// while duplication serves, otherwise from the system pointer.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/capture/request.hpp"
#include "engine/capture/screen_reader.hpp"
#include "engine/cursor/shape.hpp"
#include "engine/dxgi/duplication.hpp"

namespace velmora::capture {

// Draws the pointer of `handle` at width × height over a uniform `background`
// byte; the bytes, or nothing when it could not be drawn.
std::optional<std::vector<std::uint8_t>> render_cursor(ScreenReader& reader, std::uint64_t handle,
                                                       std::uint32_t width, std::uint32_t height,
                                                       std::uint8_t background);

// x × 65535 div max(size − 1, 1), at most 65535; only for 0 ≤ x < size.
std::uint16_t normalise(std::int64_t x, std::uint32_t size) noexcept;

class PointerState {
public:
    // One capture's update: from the duplication report when a source serves
    // (`report` given), otherwise from the system pointer. `width` × `height`
    // is the desktop size the position is normalised against. Nothing when no
    // position is known yet or nothing changed.
    std::optional<PointerUpdate> update(ScreenReader& reader, const dxgi::PointerReport* report,
                                        const DisplayTarget& target, std::uint32_t width, std::uint32_t height);

    // Forgets everything, so that the next update goes out with its shape.
    void forget();

    // What has gone out so far. An update is only sent when the call that carries it returns;
    // when that call fails after the update was made, `unsend` puts this back, so that the next
    // update carries the position and the shape again. What was learnt of the pointer stays.
    struct Sent {
        std::optional<Position> last;
        std::string key;  // of the shape cached then
        bool shape_sent = false;
    };
    Sent sent() const { return {last_, key_, shape_sent_}; }
    void unsend(Sent before);

    const std::optional<cursor::Shape>& shape() const noexcept { return shape_; }

private:
    enum class Visibility { unknown, shown, hidden };
    void take_shape(cursor::Shape shape);
    void read_system_shape(ScreenReader& reader, std::uint64_t handle);

    std::optional<Position> last_;  // the last position sent
    std::optional<cursor::Shape> shape_;
    std::string key_;  // of the cached shape
    std::uint64_t last_handle_ = 0;
    std::int32_t x_ = 0, y_ = 0;
    Visibility visibility_ = Visibility::unknown;
    bool shape_sent_ = false;
};

}  // namespace velmora::capture
