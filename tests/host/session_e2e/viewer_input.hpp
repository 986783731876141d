#pragma once
// The Viewer's input reaching a client window on the session's display: a pointer move to
// (100, 50) of a 640 × 480 display and the typed "hello", as the window received them.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <vector>

#include "support/test_viewer.hpp"
// The X headers come last: their macros would break ours.
#include "tests/platform/x11/client_window.hpp"

namespace velmora::e2e::test {

// The pointer command's 0..65535 for pixel `p` of `size` pixels.
inline std::int32_t to_input(int p, int size) { return (p * 65535 + size - 2) / (size - 1); }

struct InputSeen {
    std::vector<testing::ClientWindow::Event> pointer;
    std::vector<KeySym> typed;
};

inline boost::asio::awaitable<InputSeen> point_and_type(testing::TestViewer& v, testing::ClientWindow& window,
                                                        int width = 640, int height = 480) {
    InputSeen seen;
    const session::Command move = session::Command::Pointer{to_input(100, width), to_input(50, height), 0, false};
    auto moving = v.send(move);  // the send keeps a reference
    if (auto moved = co_await std::move(moving); moved) seen.pointer = window.take(1);
    const session::Command text = session::Command::Text{"hello", false};
    auto typing = v.send(text);
    if (auto typed = co_await std::move(typing); typed) seen.typed = window.typed(5);
    co_return seen;
}

}  // namespace velmora::e2e::test
