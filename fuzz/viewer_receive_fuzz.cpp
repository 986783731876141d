// Decrypted packets from a Host, each a 2-byte little-endian length and its bytes, through what
// the Viewer's session does with them: the kind dispatch, the frame assembler, file frames, sound
// packets and Host messages, then the frame and sound queues and the session's records. No
// crash; the first error ends the session as it would; nothing comes out twice; every queue and
// the cursor shapes stay at their bounds.

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "desktop/session/host_events.hpp"
#include "desktop/session/ticker.hpp"
#include "engine/session/viewer_loop.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmora;
    using namespace velmora::desktop;
    static const auto start = std::chrono::steady_clock::now();
    session::VideoAssembler assembler;
    runtime::Runtime rt;
    const std::string id(32, 'a');
    (*rt.viewer_sessions.lock())[id] = ViewerSession{};
    const auto own = rt.viewer_sessions.lock()->at(id).video;
    const auto sound = rt.viewer_sessions.lock()->at(id).audio;
    SessionControl control;
    control.permission_ceiling = control.current_permissions = 0x1FF;
    desktop::video::ScreenFrameOrder order;
    std::size_t packets = 0, outputs = 0;
    while (size >= 2) {
        const std::size_t n = std::min<std::size_t>(data[0] | (data[1] << 8), size - 2);
        transport::Packet packet(data + 2, data + 2 + n);
        data += 2 + n;
        size -= 2 + n;
        ++packets;
        auto read = session::read_host_packet(packet, assembler, start + std::chrono::milliseconds(packets));
        if (!read) break;
        outputs += (read->frame ? 1 : 0) + (read->sound ? 1 : 0) + (read->message ? 1 : 0);
        if (outputs > packets) std::abort();
        if (read->frame) {
            if (read->frame->bytes.empty() || read->frame->bytes.size() > (16u << 20)) std::abort();
            desktop::video::route_frame(rt, id, own, order,
                               QueuedFrame{std::move(read->frame->bytes), read->frame->arrival,
                                           read->frame->frame_number, read->frame->names_screen, read->frame->screen});
        }
        if (read->sound) {
            if (read->sound->bytes != packet) std::abort();
            desktop::audio::queue_sound(*sound, QueuedSound{std::move(read->sound->bytes), read->sound->arrival});
        }
        if (read->message) {
            if (read->file_reply && host_events::message_type(*read->message) != std::optional<std::string_view>("fileResult"))
                std::abort();
            host_events::apply_to_control(control, *read->message);
            auto sessions = rt.viewer_sessions.lock();
            ViewerSession& record = sessions->at(id);
            host_events::apply_to_session(record, *read->message);
            if (record.cursor_shapes.size() > host_events::kMaxCursorShapes) std::abort();
        }
        if ((control.current_permissions & ~control.permission_ceiling) != 0) std::abort();
        if (sound->with_entries([](auto& e) { return e.size(); }) > kQueuedSoundLimit) std::abort();
        std::vector<std::shared_ptr<FrameQueue>> queues{own};
        {
            auto sessions = rt.viewer_sessions.lock();
            for (const auto& entry : sessions->at(id).screen_queues) queues.push_back(entry.second);
        }
        // At most 8 layout frames, 8 coded frames and one plain picture wait in a queue.
        for (const auto& q : queues)
            if (q->with_state([](FrameQueueState& s) { return s.pending.size(); }) > 17) std::abort();
    }
    return 0;
}
