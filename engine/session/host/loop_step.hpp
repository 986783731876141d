#pragma once
// What one command does to a receive loop (the primary Viewer's and a
// watcher's): go on reading, or end it; an error ends it with that error.

#include "engine/session/host/session_record.hpp"

namespace velmora::session::host {

enum class Next { go_on, finished };
using Step = Result<Next>;

inline Step go_on() { return Next::go_on; }

// Runs `change` on the locked video state.
template <class F>
Step with_video(HostSession& s, F&& change) {
    auto video = lock_video_state(s.video);
    if (!video) return fail(std::move(video.error()));
    change(**video);
    return go_on();
}

}  // namespace velmora::session::host
