#pragma once
// What a Viewer session's windows need, one record per running session in
// `Runtime.viewer_sessions`: the window that shows it, its screens and their queues, the Host's
// features and last messages, and its frame and sound queues. Read and written under the map's
// lock; a queue's own lock may be taken under it, never the other way round.
//
// Other names of the same fields: `window` is `window_label`; `popped` is `screen_windows` (by
// screen); `last_*` are `saved_*`; `cursor_shapes` is `saved_cursor_shapes`; `started` is
// `connected_at`; `features` is `host_features`; `video` and `audio` are the `ViewerVideo` and
// `ViewerAudio` queues.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "desktop/session/audio_queue.hpp"
#include "desktop/session/frame_queue.hpp"
#include "engine/json/value.hpp"
#include "engine/session/features.hpp"

namespace velmora::desktop {

// What the pop-out and screen windows show about a session.
struct Details {
    std::string name;
    std::string reason;
    // Absent when the page gave none; present, possibly empty, when it did.
    std::optional<std::string> host_id;
};

struct ViewerSession {
    // "main", or "session-" and the session's own id while popped out.
    std::string window = "main";
    // Screens the session's window shows, in the order they were chosen.
    std::vector<std::uint8_t> screens;
    // The list last handed to the Host in a viewScreens command.
    std::optional<std::vector<std::uint8_t>> sent_screens;
    std::map<std::uint8_t, std::shared_ptr<FrameQueue>> screen_queues;
    // Screens shown in a screen window of their own, with that window's label.
    std::map<std::uint8_t, std::string> popped;
    // Popped screens whose window said it is not visible; always keys of `popped`.
    std::set<std::uint8_t> hidden;
    std::optional<Details> details;
    std::optional<json::Value> last_ready, last_control_state, last_transport, last_screens, last_desktop,
        last_cursor;
    std::map<std::string, json::Value> cursor_shapes;
    std::shared_ptr<FrameQueue> video = std::make_shared<FrameQueue>();
    std::shared_ptr<AudioQueue> audio = std::make_shared<AudioQueue>();
    std::uint64_t started = 0;  // milliseconds since 1970 when the Viewer connected
    session::HostFeatures features;
    // The screen the Host's input goes to; unset at first.
    std::optional<std::uint8_t> input_screen;
};

}  // namespace velmora::desktop
