#pragma once
// What the media pump hands the primary Viewer's writer: one frame of a
// capture, and on the last frame of a capture the permit of the stream's
// capture gate. The writer lets the permit go once it has taken the frame up,
// and only then may the next capture of that screen begin, so each screen has
// at most one captured frame that the writer has not reached.

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "engine/direct/channel.hpp"
#include "engine/rate/rate_controller.hpp"
#include "engine/session/video_state.hpp"

namespace velmora::session::host {

// The permit of one stream's capture gate, given back when dropped. Dropping
// wakes the captures that wait for a permit of any stream; each looks again.
class CapturePermit {
public:
    CapturePermit(std::shared_ptr<CaptureSlot> slot, std::shared_ptr<direct::Readable> returned)
        : slot_(std::move(slot)), returned_(std::move(returned)) {}
    CapturePermit(CapturePermit&& other) noexcept = default;
    CapturePermit& operator=(CapturePermit&& other) noexcept {
        if (this != &other) {
            release();
            slot_ = std::move(other.slot_);
            returned_ = std::move(other.returned_);
        }
        return *this;
    }
    CapturePermit(const CapturePermit&) = delete;
    CapturePermit& operator=(const CapturePermit&) = delete;
    ~CapturePermit() { release(); }

    // Takes the gate's permit when it is free.
    static std::optional<CapturePermit> try_take(const std::shared_ptr<CaptureSlot>& slot,
                                                 const std::shared_ptr<direct::Readable>& returned) {
        if (!slot || !slot->permit.try_acquire()) return std::nullopt;
        return CapturePermit(slot, returned);
    }

    void release() noexcept {
        if (!slot_) return;
        std::exchange(slot_, nullptr)->permit.release();
        if (returned_) std::exchange(returned_, nullptr)->notify();
    }

private:
    std::shared_ptr<CaptureSlot> slot_;
    std::shared_ptr<direct::Readable> returned_;
};

struct VideoItem {
    std::vector<std::uint8_t> frame;  // one encoded frame or one layout marker frame
    rate::Instant captured_at{};
    std::optional<CapturePermit> permit;  // on the last item of a capture only
    bool multi_screen = false;
    std::uint8_t screen = 0;
};

}  // namespace velmora::session::host
